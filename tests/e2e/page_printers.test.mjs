// The printer card: rows with their target and status labels, Print test and Remove, USB
// discovery and the add and edit form, with the command bridge answered by a small script per
// test (the page's own logic only: what it sends, what it shows for each answer).
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  deferred,
  look,
  openSettingsPage,
  rows,
  T0,
  until,
  untilCalls,
  untilText,
  withPageServer,
} from './lib/settings_page.mjs';

const DISCOVERY_ERROR =
  "Automatic printer discovery on Windows isn't implemented yet — enter the printer's exact Windows queue name manually.";

const KITCHEN = {
  id: 'p-kitchen',
  role: 'kitchen',
  label: 'Kitchen',
  target: { type: 'tcp', host: '192.168.1.60', port: 9101 },
  status: { state: 'online' },
};
const COUNTER = {
  id: 'p-counter',
  role: 'receipt',
  label: 'Front counter',
  target: { type: 'usb', queue_name: 'EPSON_TM_T20' },
  status: { state: 'unknown' },
};

async function form(page) {
  return page.evaluate(() => {
    const value = (id) => document.getElementById(id).value;
    const shown = (id) => document.getElementById(id).getClientRects().length > 0;
    return {
      role: value('printer-role'),
      label: value('printer-label'),
      type: value('printer-target-type'),
      queue: value('usb-queue-name'),
      host: value('tcp-host'),
      port: value('tcp-port'),
      usbShown: shown('usb-target-fields'),
      tcpShown: shown('tcp-target-fields'),
      button: document.getElementById('save-printer-btn').textContent,
    };
  });
}

async function message(page) {
  const { text, className } = await look(page, 'printer-form-msg');
  return [text, className === 'form-msg form-msg-error' ? 'error' : className === 'form-msg' ? 'info' : className];
}

describe('the printer card', () => {
  const fx = withPageServer();

  test('each printer row names its role, label, target and status', async () => {
    const offline = (reason) => ({ state: 'offline', reason });
    const table = [
      // [printer, title, details]
      [KITCHEN, 'kitchen · Kitchen', 'TCP: 192.168.1.60:9101 · online'],
      [COUNTER, 'receipt · Front counter', 'USB queue: EPSON_TM_T20 · unknown'],
      [
        { id: 'p-3', role: '', label: '', target: { type: 'usb', queue_name: '' } },
        'printer · p-3',
        'USB queue: Unknown queue · unknown',
      ],
      [
        { id: 'p-4', role: 'bar', label: 'Bar', target: { type: 'tcp', host: '', port: 0 }, status: offline('') },
        'bar · Bar',
        'TCP: unknown host:0 · offline · unreachable',
      ],
      [
        { id: 'p-5', role: 'bar2', label: 'Bar 2', target: { type: 'tcp' }, status: offline('connection refused') },
        'bar2 · Bar 2',
        'TCP: unknown host:unknown port · offline · connection refused',
      ],
      [
        { id: 'p-6', role: 'x', label: 'Serial', target: { type: 'serial' }, status: { state: 'sleeping' } },
        'x · Serial',
        'Unknown target · unknown',
      ],
      [{ id: 'p-7', role: 'y', label: 'Odd', target: 'tcp', status: 'online' }, 'y · Odd', 'Unknown target · unknown'],
    ];
    const { page, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: { list_paired_devices: { ok: [] }, list_printers: { ok: table.map(([printer]) => printer) } },
    });
    const count = () => document.querySelectorAll('#printers-list > li').length;
    await until(page, count, (n) => n === table.length, 'the rows');
    assert.deepEqual(
      await rows(page, 'printers-list'),
      table.map(([, title, meta]) => [title, meta, ['Edit', 'Print test', 'Remove']]),
    );
    assert.equal((await look(page, 'printers-empty')).shown, false);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('an empty list, a failed list and a list again: the hint and the rows on show', async () => {
    let printers = { ok: [] };
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: { list_paired_devices: { ok: [] }, list_printers: () => printers },
    });
    const hint = async () => {
      const { shown, text } = await look(page, 'printers-empty');
      return shown ? text : null;
    };
    const refresh = async () => {
      await page.click('#refresh-printers-btn');
      await bridge.settled();
    };
    await untilText(page, '#printers-empty', 'No printers registered yet.');
    assert.equal(await hint(), 'No printers registered yet.');

    printers = { ok: [KITCHEN] };
    await refresh();
    assert.equal(await hint(), null);
    assert.equal((await rows(page, 'printers-list')).length, 1);

    printers = { error: 'anything' };
    await refresh();
    assert.equal(await hint(), 'Could not load printers right now.');
    assert.equal((await rows(page, 'printers-list')).length, 1, 'the rows on show stay');

    // Failed once, then an empty list: the page says there are none.
    printers = { ok: [] };
    await refresh();
    assert.equal(await hint(), 'No printers registered yet.');
    assert.deepEqual(await rows(page, 'printers-list'), []);

    // The printer poll draws the list every 5 s.
    printers = { ok: [KITCHEN, COUNTER] };
    await page.clock.runFor(5000);
    await bridge.settled();
    assert.equal((await rows(page, 'printers-list')).length, 2);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('Print test checks the printer first and prints for its role, or says why not', async () => {
    const online = { ok: { state: 'online' } };
    const sent = (name) => [`Test receipt sent to "${name}".`, 'info'];
    const failed = (why) => [`Could not print test receipt: ${why}`, 'error'];
    const cases = [
      // [name, printer, check reply, print reply, message, role printed for]
      ['online', KITCHEN, online, { ok: { id: 'job-1' } }, sent('Kitchen'), 'kitchen'],
      ['unknown status', COUNTER, { ok: { state: 'unknown' } }, { ok: {} }, sent('Front counter'), 'receipt'],
      ['no role and no label', { id: 'p-9', role: '', label: '' }, online, { ok: {} }, sent('p-9'), 'receipt'],
      ['no label', { id: 'p-8', role: 'bar', label: '' }, online, { ok: {} }, sent('bar'), 'bar'],
      ['offline without a reason', KITCHEN, { ok: { state: 'offline' } }, null, failed('printer is offline'), null],
      [
        'offline with a reason',
        KITCHEN,
        { ok: { state: 'offline', reason: 'timed out after 3 s' } },
        null,
        failed('timed out after 3 s'),
        null,
      ],
      ['an unknown printer', KITCHEN, { error: 'Unknown printer' }, null, failed('Unknown printer'), null],
      [
        'a role nobody has',
        KITCHEN,
        online,
        { error: "no printer is registered for role 'kitchen'" },
        failed("no printer is registered for role 'kitchen'"),
        'kitchen',
      ],
      ['an empty error', KITCHEN, online, { error: '' }, failed('unknown error'), 'kitchen'],
    ];
    let current = null;
    let gate = null;
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: {
        list_paired_devices: { ok: [] },
        list_printers: () => ({ ok: current ? [current.printer] : [] }),
        check_printer_now: async () => {
          await gate.promise;
          return current.checkReply;
        },
        print_test_receipt: () => current.printReply,
      },
    });
    for (const [name, printer, checkReply, printReply, expected, printedRole] of cases) {
      current = { printer, checkReply, printReply };
      gate = deferred();
      await page.click('#refresh-printers-btn');
      await bridge.settled();
      const before = {
        checks: (await bridge.of('check_printer_now')).length,
        prints: (await bridge.of('print_test_receipt')).length,
        lists: (await bridge.of('list_printers')).length,
      };
      const testButton = page.locator('#printers-list .printer-actions button', { hasText: 'Print test' });
      await testButton.click();
      await untilCalls(bridge, 'check_printer_now', before.checks + 1);
      assert.equal(await testButton.isDisabled(), true, `${name}: disabled while it runs`);
      gate.resolve();
      await untilCalls(bridge, 'list_printers', before.lists + 1);
      await bridge.settled();
      assert.deepEqual(await message(page), expected, name);
      assert.deepEqual((await bridge.of('check_printer_now')).slice(before.checks), [{ id: printer.id }], name);
      assert.deepEqual(
        (await bridge.of('print_test_receipt')).slice(before.prints),
        printedRole === null ? [] : [{ printerRole: printedRole }],
        name,
      );
      assert.equal(await testButton.isDisabled(), false, name);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('Remove removes that printer, resets the form that edits it, and says what happened', async () => {
    let removeReply = { ok: null };
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: {
        list_paired_devices: { ok: [] },
        list_printers: { ok: [KITCHEN, COUNTER] },
        remove_printer: () => removeReply,
      },
    });
    await untilCalls(bridge, 'list_printers', 1);
    await bridge.settled();
    const rowButton = (row, text) => page.locator(`#printers-list > :nth-child(${row}) button`, { hasText: text });

    // Removing a printer that the form does not edit leaves the form alone.
    await rowButton(2, 'Edit').click();
    await rowButton(1, 'Remove').click();
    await untilText(page, '#printer-form-msg', 'Removed "Kitchen"');
    assert.deepEqual(await bridge.of('remove_printer'), [{ id: 'p-kitchen' }]);
    assert.equal((await form(page)).button, 'Save changes');

    // Removing the printer being edited returns the form to add mode.
    await rowButton(1, 'Edit').click();
    await page.fill('#tcp-port', '1234');
    await rowButton(1, 'Remove').click();
    await untilText(page, '#printer-form-msg', 'Removed "Kitchen"');
    await bridge.settled();
    const reset = await form(page);
    assert.deepEqual(reset, {
      role: 'receipt',
      label: '',
      type: 'usb',
      queue: '',
      host: '',
      port: '9100',
      usbShown: true,
      tcpShown: false,
      button: 'Add printer',
    });
    assert.deepEqual(await message(page), ['Removed "Kitchen"', 'info']);

    for (const [reply, text] of [
      [{ error: 'Unknown printer' }, 'Could not remove printer: Unknown printer'],
      [{ error: '' }, 'Could not remove printer: unknown error'],
    ]) {
      removeReply = reply;
      const before = (await bridge.of('list_printers')).length;
      await rowButton(2, 'Remove').click();
      await untilText(page, '#printer-form-msg', text);
      await untilCalls(bridge, 'list_printers', before + 1);
      assert.equal((await message(page))[1], 'error');
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('discovered USB queues fill the selection; a failed discovery offers none', async () => {
    let discovery = {
      ok: [
        { queueName: 'EPSON_TM_T20', isDefault: false },
        { queueName: 'Star_TSP100', isDefault: true },
      ],
    };
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: {
        list_paired_devices: { ok: [] },
        list_printers: { ok: [] },
        discover_usb_printers: () => discovery,
        add_printer: { ok: {} },
      },
    });
    const selection = () =>
      page.evaluate(() => {
        const select = document.getElementById('usb-queue-select');
        return {
          options: [...select.options].map((option) => [option.value, option.text]),
          selected: select.value,
          typed: document.getElementById('usb-queue-name').value,
        };
      });
    const discover = async () => {
      await page.click('#discover-printers-btn');
      await bridge.settled();
    };
    await untilCalls(bridge, 'discover_usb_printers', 1);
    await bridge.settled();
    // The first queue is chosen and, with nothing typed, copied into the name.
    assert.deepEqual(await selection(), {
      options: [
        ['', 'Choose a discovered queue'],
        ['EPSON_TM_T20', 'EPSON_TM_T20'],
        ['Star_TSP100', 'Star_TSP100 (default)'],
      ],
      selected: 'EPSON_TM_T20',
      typed: 'EPSON_TM_T20',
    });

    // A typed name that is on the list is chosen and stays as typed.
    await page.fill('#usb-queue-name', 'Star_TSP100');
    await discover();
    assert.deepEqual((await selection()).selected, 'Star_TSP100');
    // A typed name that is not on the list stays; the first queue is chosen.
    await page.fill('#usb-queue-name', 'Other');
    await discover();
    assert.deepEqual(await selection().then(({ selected, typed }) => [selected, typed]), ['EPSON_TM_T20', 'Other']);

    // Choosing a queue copies it into the name.
    await page.selectOption('#usb-queue-select', 'Star_TSP100');
    assert.equal((await selection()).typed, 'Star_TSP100');

    // With the name emptied, the chosen queue is saved.
    await page.fill('#usb-queue-name', '');
    await page.fill('#printer-label', 'Counter');
    await page.click('#save-printer-btn');
    await untilCalls(bridge, 'add_printer', 1);
    assert.deepEqual((await bridge.of('add_printer'))[0].target, { type: 'usb', queue_name: 'Star_TSP100' });

    for (const reply of [{ error: DISCOVERY_ERROR }, { ok: { queueName: 'EPSON' } }, { ok: null }]) {
      discovery = reply;
      await discover();
      assert.deepEqual((await selection()).options, [['', 'No USB printers discovered']], JSON.stringify(reply));
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the form checks its fields in order and says only the first fault', async () => {
    const cases = [
      // [fields, message]
      [{ role: '', label: '' }, 'Enter a printer role.'],
      [{ role: ' \u00a0\u2003', label: 'Bar' }, 'Enter a printer role.'],
      [{ role: 'bar', label: '   ' }, 'Enter a printer label.'],
      [{ role: '', label: '', type: 'tcp', host: '', port: '0' }, 'Enter a printer role.'],
      [{ type: 'tcp', host: '', port: '0' }, 'Enter the printer host.'],
      [{ type: 'tcp', host: '  ', port: '9100' }, 'Enter the printer host.'],
      [{ type: 'tcp', host: '10.0.0.5', port: '0' }, 'Enter a valid port number.'],
      [{ type: 'tcp', host: '10.0.0.5', port: '65536' }, 'Enter a valid port number.'],
      [{ type: 'tcp', host: '10.0.0.5', port: '-1' }, 'Enter a valid port number.'],
      [{ type: 'usb', queue: '' }, 'Choose or type a USB queue name.'],
      [{ type: 'usb', queue: '   ' }, 'Choose or type a USB queue name.'],
    ];
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: { list_paired_devices: { ok: [] }, list_printers: { ok: [] }, add_printer: { ok: {} } },
    });
    await untilCalls(bridge, 'list_printers', 1);
    for (const [fields, expected] of cases) {
      const { role = 'receipt', label = 'Counter', type = 'usb', host = '', port = '9100', queue = 'EPSON' } = fields;
      await page.fill('#printer-role', role);
      await page.fill('#printer-label', label);
      await page.selectOption('#printer-target-type', type);
      if (type === 'tcp') {
        await page.fill('#tcp-host', host);
        await page.fill('#tcp-port', port);
      } else {
        await page.fill('#usb-queue-name', queue);
      }
      await page.click('#save-printer-btn');
      await untilText(page, '#printer-form-msg', expected);
      assert.deepEqual(await message(page), [expected, 'error'], JSON.stringify(fields));
    }
    assert.deepEqual(await bridge.of('add_printer'), [], 'nothing was sent');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('adding a printer sends the trimmed fields and its target, then resets the form', async () => {
    const tcp = (role, label, host, port) => ({ role, label, type: 'tcp', host, port });
    const cases = [
      // [fields, target sent]
      [tcp(' kitchen ', ' Kitchen ', ' 192.168.1.60 ', ''), { type: 'tcp', host: '192.168.1.60', port: 9100 }],
      [tcp('bar', 'Bar', 'bar.local', '9101'), { type: 'tcp', host: 'bar.local', port: 9101 }],
      [tcp('bar', 'Bar', 'bar.local', '65535'), { type: 'tcp', host: 'bar.local', port: 65535 }],
      [{ role: 'receipt', label: 'Counter', type: 'usb', queue: ' EPSON_TM_T20 ' }, { type: 'usb', queue_name: 'EPSON_TM_T20' }],
      // A port of 0 typed before switching to USB is out of sight and does not stop the save.
      [{ role: 'receipt', label: 'Counter', type: 'usb', queue: 'EPSON', hiddenPort: '0' }, { type: 'usb', queue_name: 'EPSON' }],
    ];
    const gate = { current: null };
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: {
        list_paired_devices: { ok: [] },
        list_printers: { ok: [] },
        add_printer: async () => {
          await gate.current?.promise;
          return { ok: {} };
        },
      },
    });
    await untilCalls(bridge, 'list_printers', 1);
    for (const [index, [fields, target]] of cases.entries()) {
      await page.fill('#printer-role', fields.role);
      await page.fill('#printer-label', fields.label);
      if (fields.hiddenPort) {
        await page.selectOption('#printer-target-type', 'tcp');
        await page.fill('#tcp-port', fields.hiddenPort);
      }
      await page.selectOption('#printer-target-type', fields.type);
      if (fields.type === 'tcp') {
        await page.fill('#tcp-host', fields.host);
        await page.fill('#tcp-port', fields.port);
      } else {
        await page.fill('#usb-queue-name', fields.queue);
      }
      const lists = (await bridge.of('list_printers')).length;
      gate.current = deferred();
      await page.click('#save-printer-btn');
      await untilText(page, '#printer-form-msg', 'Adding printer…');
      assert.equal((await look(page, 'save-printer-btn')).disabled, true);
      gate.current.resolve();
      await untilText(page, '#printer-form-msg', 'Printer added.');
      await untilCalls(bridge, 'list_printers', lists + 1);
      await bridge.settled();
      assert.deepEqual((await bridge.of('add_printer'))[index], {
        role: fields.role.trim(),
        label: fields.label.trim(),
        target,
      });
      const after = await form(page);
      assert.deepEqual(
        [after.role, after.label, after.type, after.queue, after.host, after.port, after.button],
        ['receipt', '', 'usb', '', '', '9100', 'Add printer'],
      );
      assert.equal((await look(page, 'save-printer-btn')).disabled, false);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a refused save says why and keeps the fields and the mode', async () => {
    let reply = { error: "role 'receipt' is already assigned to a printer" };
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: {
        list_paired_devices: { ok: [] },
        list_printers: { ok: [KITCHEN] },
        add_printer: () => reply,
        update_printer: () => reply,
      },
    });
    await untilCalls(bridge, 'list_printers', 1);
    await page.fill('#printer-label', 'Second counter');
    await page.fill('#usb-queue-name', 'EPSON');
    await page.click('#save-printer-btn');
    await untilText(page, '#printer-form-msg', "role 'receipt' is already assigned to a printer");
    let kept = await form(page);
    assert.deepEqual([kept.role, kept.label, kept.queue, kept.button], ['receipt', 'Second counter', 'EPSON', 'Add printer']);
    assert.equal((await message(page))[1], 'error');
    assert.equal((await look(page, 'save-printer-btn')).disabled, false);

    reply = { error: '' };
    await page.click('#save-printer-btn');
    await untilText(page, '#printer-form-msg', 'Could not save printer.');

    reply = { error: 'Unknown printer' };
    await page.locator('#printers-list button', { hasText: 'Edit' }).click();
    await page.fill('#printer-label', 'Kitchen pass');
    await page.click('#save-printer-btn');
    await untilText(page, '#printer-form-msg', 'Unknown printer');
    kept = await form(page);
    assert.deepEqual([kept.label, kept.host, kept.button], ['Kitchen pass', '192.168.1.60', 'Save changes']);
    assert.equal((await bridge.of('list_printers')).length, 1, 'no refresh after a refused save');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('Edit fills the form from the printer; saving sends its label and target, never its role', async () => {
    const gate = { current: null };
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: {
        list_paired_devices: { ok: [] },
        list_printers: { ok: [KITCHEN, COUNTER, { id: 'p-bare', role: '', label: '' }] },
        update_printer: async () => {
          await gate.current?.promise;
          return { ok: {} };
        },
      },
    });
    await untilCalls(bridge, 'list_printers', 1);
    await bridge.settled();
    const edit = (row) => page.locator(`#printers-list > :nth-child(${row}) button`, { hasText: 'Edit' }).click();

    await edit(1);
    assert.deepEqual(await form(page), {
      role: 'kitchen',
      label: 'Kitchen',
      type: 'tcp',
      queue: '',
      host: '192.168.1.60',
      port: '9101',
      usbShown: false,
      tcpShown: true,
      button: 'Save changes',
    });
    assert.deepEqual(await message(page), ['Editing printer "Kitchen"', 'info']);

    // A USB printer next: its queue is filled, the TCP fields keep what they held.
    await edit(2);
    const usb = await form(page);
    assert.deepEqual(
      [usb.role, usb.label, usb.type, usb.queue, usb.host, usb.port, usb.usbShown, usb.tcpShown],
      ['receipt', 'Front counter', 'usb', 'EPSON_TM_T20', '192.168.1.60', '9101', true, false],
    );
    // A printer without role, label or target: the defaults, the type as it was.
    await edit(3);
    const bare = await form(page);
    assert.deepEqual([bare.role, bare.label, bare.type, bare.button], ['receipt', '', 'usb', 'Save changes']);
    assert.deepEqual(await message(page), ['Editing printer "p-bare"', 'info']);

    // Editing, changing the role and saving: the update carries no role.
    await edit(1);
    await page.fill('#printer-role', 'bar');
    await page.fill('#printer-label', ' Kitchen pass ');
    await page.fill('#tcp-port', '9102');
    gate.current = deferred();
    await page.click('#save-printer-btn');
    await untilText(page, '#printer-form-msg', 'Saving changes…');
    assert.equal((await look(page, 'save-printer-btn')).disabled, true);
    gate.current.resolve();
    await untilText(page, '#printer-form-msg', 'Printer updated.');
    await untilCalls(bridge, 'list_printers', 2);
    assert.deepEqual(await bridge.of('update_printer'), [
      { id: 'p-kitchen', label: 'Kitchen pass', target: { type: 'tcp', host: '192.168.1.60', port: 9102 } },
    ]);
    const after = await form(page);
    assert.deepEqual([after.role, after.label, after.type, after.port, after.button], ['receipt', '', 'usb', '9100', 'Add printer']);
    assert.equal((await look(page, 'save-printer-btn')).disabled, false);

    // An empty role is refused in edit mode too.
    await edit(1);
    await page.fill('#printer-role', '');
    await page.click('#save-printer-btn');
    await untilText(page, '#printer-form-msg', 'Enter a printer role.');
    assert.equal((await bridge.of('update_printer')).length, 1);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the connection type shows its own fields', async () => {
    const { page, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: { list_paired_devices: { ok: [] }, list_printers: { ok: [] } },
    });
    await page.selectOption('#printer-target-type', 'tcp');
    let now = await form(page);
    assert.deepEqual([now.usbShown, now.tcpShown], [false, true]);
    await page.selectOption('#printer-target-type', 'usb');
    now = await form(page);
    assert.deepEqual([now.usbShown, now.tcpShown], [true, false]);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
