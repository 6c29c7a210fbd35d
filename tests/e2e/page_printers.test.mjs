// The printer card: rows with their target and status labels, Print test and Remove, USB
// discovery and the add and edit form. The page talks to a running agent: every call goes
// through the window's permission check and dispatcher, the registry is the agent's own, and a
// test receipt reaches a real TCP printer stand-in. A small script answers only what no agent
// ever answers (malformed lists, failures without a text, discovered queues).
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import { freePort, TEST_RECEIPT } from './lib/agent.mjs';
import { TcpSink } from './lib/client.mjs';
import {
  clearAgent,
  Holds,
  look,
  openSettingsPage,
  rows,
  T0,
  until,
  untilCalls,
  untilText,
  withAgentPage,
} from './lib/settings_page.mjs';

const DISCOVERY_ERROR =
  "Automatic printer discovery on Windows isn't implemented yet — enter the printer's exact Windows queue name manually.";
const BUTTONS = ['Edit', 'Print test', 'Remove'];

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

const ADD_MODE = {
  role: 'receipt',
  label: '',
  type: 'usb',
  queue: '',
  host: '',
  port: '9100',
  usbShown: true,
  tcpShown: false,
  button: 'Add printer',
};

async function message(page) {
  const { text, className } = await look(page, 'printer-form-msg');
  return [text, className === 'form-msg form-msg-error' ? 'error' : className === 'form-msg' ? 'info' : className];
}

// Types the form's fields as a person would, the connection type first so that its fields show.
async function fillForm(page, { role, label, type, host, port, queue }) {
  if (role !== undefined) await page.fill('#printer-role', role);
  if (label !== undefined) await page.fill('#printer-label', label);
  if (type !== undefined) await page.selectOption('#printer-target-type', type);
  if (host !== undefined) await page.fill('#tcp-host', host);
  if (port !== undefined) await page.fill('#tcp-port', port);
  if (queue !== undefined) await page.fill('#usb-queue-name', queue);
}

const rowButton = (page, row, text) =>
  page.locator(`#printers-list > :nth-child(${row}) button`, { hasText: text });

// One browser and one agent for the file.
const fx = withAgentPage();

describe('the printer card against the agent', () => {
  let sink;
  let holds;

  before(async () => {
    sink = await TcpSink.start();
  });
  after(async () => {
    await sink?.stop();
  });
  beforeEach(async () => {
    await clearAgent(fx.agent);
    holds = new Holds();
  });

  const open = () =>
    openSettingsPage(fx.browser, fx.server.url(), { time: Date.now(), agent: fx.agent, hold: holds.wait });
  const registry = async () => (await fx.agent.settings('list_printers')).ok;
  const register = async (role, label, target) => {
    const added = await fx.agent.settings('add_printer', { role, label, target });
    assert.ok(added.ok, JSON.stringify(added));
    return added.ok;
  };
  // Clicks "Refresh printers" and waits until the new list is on show.
  const refresh = async (page, bridge) => {
    const lists = (await bridge.of('list_printers')).length;
    await page.click('#refresh-printers-btn');
    await untilCalls(bridge, 'list_printers', lists + 1);
    await bridge.settled();
  };

  test('a printer added through the form is in the registry and listed with its label, target and status', async () => {
    const tcp = (role, label, host, port) => ({ role, label, type: 'tcp', host, port });
    const cases = [
      // [fields, target saved, row title, row details]
      [
        tcp(' kitchen ', ' Kitchen ', ' 192.0.2.60 ', ''),
        { type: 'tcp', host: '192.0.2.60', port: 9100 },
        'kitchen · Kitchen',
        'TCP: 192.0.2.60:9100 · unknown',
      ],
      [tcp('bar', 'Bar', 'bar.local', '9101'), { type: 'tcp', host: 'bar.local', port: 9101 }, 'bar · Bar', 'TCP: bar.local:9101 · unknown'],
      [
        tcp('terrace', 'Terrace', '192.0.2.61', '65535'),
        { type: 'tcp', host: '192.0.2.61', port: 65535 },
        'terrace · Terrace',
        'TCP: 192.0.2.61:65535 · unknown',
      ],
      // Markup in a name is shown as its text and never runs.
      [
        tcp('grill', '<img src=x onerror=alert(1)> Grill', '192.0.2.63', '9100'),
        { type: 'tcp', host: '192.0.2.63', port: 9100 },
        'grill · <img src=x onerror=alert(1)> Grill',
        'TCP: 192.0.2.63:9100 · unknown',
      ],
      // Roles are told apart by letter case.
      [
        tcp('Kitchen', 'Kitchen pass', '192.0.2.62', '9100'),
        { type: 'tcp', host: '192.0.2.62', port: 9100 },
        'Kitchen · Kitchen pass',
        'TCP: 192.0.2.62:9100 · unknown',
      ],
      [
        { role: 'receipt', label: 'Counter', type: 'usb', queue: ' EPSON_TM_T20 ' },
        { type: 'usb', queue_name: 'EPSON_TM_T20' },
        'receipt · Counter',
        'USB queue: EPSON_TM_T20 · unknown',
      ],
      // A port of 0 typed before switching to USB is out of sight and does not stop the save.
      [
        { role: 'office', label: 'Office', type: 'usb', queue: 'Office queue', hiddenPort: '0' },
        { type: 'usb', queue_name: 'Office queue' },
        'office · Office',
        'USB queue: Office queue · unknown',
      ],
    ];
    const { page, bridge, problems } = await open();
    await untilText(page, '#printers-empty', 'No printers registered yet.');
    for (const [index, [fields, target, title, details]] of cases.entries()) {
      const name = JSON.stringify(fields);
      if (fields.hiddenPort) await fillForm(page, { type: 'tcp', port: fields.hiddenPort });
      await fillForm(page, { role: fields.role, label: fields.label, type: fields.type });
      if (fields.type === 'tcp') await fillForm(page, { host: fields.host, port: fields.port });
      else await fillForm(page, { queue: fields.queue });
      const lists = (await bridge.of('list_printers')).length;
      holds.hold('add_printer');
      await page.click('#save-printer-btn');
      await untilText(page, '#printer-form-msg', 'Adding printer…');
      assert.equal((await look(page, 'save-printer-btn')).disabled, true, name);
      holds.release('add_printer');
      await untilText(page, '#printer-form-msg', 'Printer added.');
      await untilCalls(bridge, 'list_printers', lists + 1);
      await bridge.settled();

      const saved = (await registry())[index];
      assert.deepEqual([saved.role, saved.label, saved.target], [fields.role.trim(), fields.label.trim(), target], name);
      assert.deepEqual((await rows(page, 'printers-list'))[index], [title, details, BUTTONS], name);
      assert.deepEqual(await form(page), ADD_MODE, name);
      assert.equal((await look(page, 'save-printer-btn')).disabled, false, name);
    }
    assert.equal((await look(page, 'printers-empty')).shown, false);
    assert.deepEqual(
      await rows(page, 'printers-list'),
      cases.map(([, , title, details]) => [title, details, BUTTONS]),
    );
    assert.equal(await page.locator('#printers-list img').count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the form checks its fields in order, says only the first fault and sends nothing', async () => {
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
    const { page, bridge, problems } = await open();
    await untilCalls(bridge, 'list_printers', 1);
    for (const [fields, expected] of cases) {
      const { role = 'receipt', label = 'Counter', type = 'usb', host = '', port = '9100', queue = 'EPSON' } = fields;
      await fillForm(page, { role, label, type });
      if (type === 'tcp') await fillForm(page, { host, port });
      else await fillForm(page, { queue });
      await page.click('#save-printer-btn');
      await untilText(page, '#printer-form-msg', expected);
      assert.deepEqual(await message(page), [expected, 'error'], JSON.stringify(fields));
    }
    assert.deepEqual(await bridge.of('add_printer'), [], 'nothing was sent');
    assert.deepEqual(await registry(), []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the connection type shows its own fields', async () => {
    const { page, problems } = await open();
    await page.selectOption('#printer-target-type', 'tcp');
    let now = await form(page);
    assert.deepEqual([now.usbShown, now.tcpShown], [false, true]);
    await page.selectOption('#printer-target-type', 'usb');
    now = await form(page);
    assert.deepEqual([now.usbShown, now.tcpShown], [true, false]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a save the agent refuses shows its reason and keeps the fields and the mode', async () => {
    await register('receipt', 'Front counter', { type: 'usb', queue_name: 'EPSON_TM_T20' });
    const kitchen = await register('kitchen', 'Kitchen', { type: 'tcp', host: '192.0.2.60', port: 9101 });
    const { page, bridge, problems } = await open();
    await until(page, () => document.querySelectorAll('#printers-list > li').length, (n) => n === 2, 'the rows');

    // A second printer for a role that is taken.
    await fillForm(page, { label: 'Second counter', queue: 'EPSON' });
    await page.click('#save-printer-btn');
    await untilText(page, '#printer-form-msg', "role 'receipt' is already assigned to a printer");
    let kept = await form(page);
    assert.deepEqual([kept.role, kept.label, kept.queue, kept.button], ['receipt', 'Second counter', 'EPSON', 'Add printer']);
    assert.equal((await message(page))[1], 'error');
    assert.equal((await look(page, 'save-printer-btn')).disabled, false);
    assert.equal((await registry()).length, 2);

    // The printer being edited was removed meanwhile (another window, a hand-edited file).
    await rowButton(page, 2, 'Edit').click();
    assert.deepEqual(await fx.agent.settings('remove_printer', { id: kitchen.id }), { ok: null });
    await page.fill('#printer-label', 'Kitchen pass');
    await page.click('#save-printer-btn');
    await untilText(page, '#printer-form-msg', 'Unknown printer');
    kept = await form(page);
    assert.deepEqual([kept.label, kept.host, kept.button], ['Kitchen pass', '192.0.2.60', 'Save changes']);
    assert.equal((await message(page))[1], 'error');
    await bridge.settled();
    assert.equal((await bridge.of('list_printers')).length, 1, 'no refresh after a refused save');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('Edit fills the form from the printer; saving changes its label and target, never its role', async () => {
    const kitchen = await register('kitchen', 'Kitchen', { type: 'tcp', host: '192.0.2.60', port: 9101 });
    await register('receipt', 'Front counter', { type: 'usb', queue_name: 'EPSON_TM_T20' });
    const bare = await register('', '', { type: 'usb', queue_name: '' });
    const { page, bridge, problems } = await open();
    await until(page, () => document.querySelectorAll('#printers-list > li').length, (n) => n === 3, 'the rows');
    assert.deepEqual(await rows(page, 'printers-list'), [
      ['kitchen · Kitchen', 'TCP: 192.0.2.60:9101 · unknown', BUTTONS],
      ['receipt · Front counter', 'USB queue: EPSON_TM_T20 · unknown', BUTTONS],
      [`printer · ${bare.id}`, 'USB queue: Unknown queue · unknown', BUTTONS],
    ]);
    const edit = (row) => rowButton(page, row, 'Edit').click();

    await edit(1);
    assert.deepEqual(await form(page), {
      role: 'kitchen',
      label: 'Kitchen',
      type: 'tcp',
      queue: '',
      host: '192.0.2.60',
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
      ['receipt', 'Front counter', 'usb', 'EPSON_TM_T20', '192.0.2.60', '9101', true, false],
    );
    // A printer without role or label: the form's defaults, and its id names it.
    await edit(3);
    const shownBare = await form(page);
    assert.deepEqual([shownBare.role, shownBare.label, shownBare.type, shownBare.queue], ['receipt', '', 'usb', '']);
    assert.deepEqual(await message(page), [`Editing printer "${bare.id}"`, 'info']);

    // Editing, changing the role and saving: the agent changes label and target only.
    await edit(1);
    await fillForm(page, { role: 'bar', label: ' Kitchen pass ', port: '9102' });
    holds.hold('update_printer');
    await page.click('#save-printer-btn');
    await untilText(page, '#printer-form-msg', 'Saving changes…');
    assert.equal((await look(page, 'save-printer-btn')).disabled, true);
    holds.release('update_printer');
    await untilText(page, '#printer-form-msg', 'Printer updated.');
    await untilCalls(bridge, 'list_printers', 2);
    await bridge.settled();
    assert.deepEqual(await bridge.of('update_printer'), [
      { id: kitchen.id, label: 'Kitchen pass', target: { type: 'tcp', host: '192.0.2.60', port: 9102 } },
    ]);
    const [changed] = await registry();
    assert.deepEqual(
      [changed.id, changed.role, changed.label, changed.target],
      [kitchen.id, 'kitchen', 'Kitchen pass', { type: 'tcp', host: '192.0.2.60', port: 9102 }],
    );
    assert.deepEqual((await rows(page, 'printers-list'))[0], ['kitchen · Kitchen pass', 'TCP: 192.0.2.60:9102 · unknown', BUTTONS]);
    assert.deepEqual(await form(page), ADD_MODE);
    assert.equal((await look(page, 'save-printer-btn')).disabled, false);

    // The printer without a role showed "receipt" in the form; saving it leaves it without one.
    await edit(3);
    await fillForm(page, { label: 'Spare', queue: 'Spare queue' });
    await page.click('#save-printer-btn');
    await untilText(page, '#printer-form-msg', 'Printer updated.');
    const spare = (await registry())[2];
    assert.deepEqual([spare.role, spare.label, spare.target], ['', 'Spare', { type: 'usb', queue_name: 'Spare queue' }]);
    await untilText(page, '#printers-list > :nth-child(3) .printer-label', 'printer · Spare');

    // An empty role is refused in edit mode too.
    await edit(1);
    await page.fill('#printer-role', '');
    await page.click('#save-printer-btn');
    await untilText(page, '#printer-form-msg', 'Enter a printer role.');
    assert.equal((await bridge.of('update_printer')).length, 2);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('Print test checks the printer, then prints the test receipt for its role, or says why not', async () => {
    const closedPort = await freePort();
    const printer = { type: 'tcp', host: '127.0.0.1', port: sink.port };
    const unreachable = { type: 'tcp', host: '127.0.0.1', port: closedPort };
    const sent = (name) => [`Test receipt sent to "${name}".`, 'info'];
    const failed = (why) => [`Could not print test receipt: ${why}`, 'error'];
    const cases = [
      // [name, printers registered [role, label, target], message (a function of the registry
      // after the test), the printer that printed (its place in the list), details of row 1]
      ['online', [['receipt', 'Front', printer]], () => sent('Front'), 0, 'online'],
      ['without a label: named by its role', [['bar', '', printer]], () => sent('bar'), 0, 'online'],
      [
        'without a role: printed for the role receipt',
        [['', 'Spare', printer], ['receipt', 'Front', printer]],
        () => sent('Spare'),
        1,
        'online',
      ],
      [
        'without a role and no printer for receipt',
        [['', 'Spare', printer]],
        () => failed("no printer is registered for role 'receipt'"),
        null,
        'online',
      ],
      [
        'unreachable: the status reason, nothing printed',
        [['receipt', 'Front', unreachable]],
        (listed) => failed(listed[0].status.reason),
        null,
        (listed) => `offline · ${listed[0].status.reason}`,
      ],
    ];
    const { page, bridge, problems } = await open();
    const history = async () => (await fx.agent.settings('list_job_history')).ok;
    for (const [name, printers, expected, printedBy, details] of cases) {
      await clearAgent(fx.agent);
      const ids = [];
      for (const [role, label, target] of printers) ids.push((await register(role, label, target)).id);
      await refresh(page, bridge);
      const before = {
        checks: (await bridge.of('check_printer_now')).length,
        prints: (await bridge.of('print_test_receipt')).length,
        lists: (await bridge.of('list_printers')).length,
        jobs: (await history()).length,
        received: sink.received.length,
      };
      const testButton = rowButton(page, 1, 'Print test');
      holds.hold('check_printer_now');
      await testButton.click();
      await untilCalls(bridge, 'check_printer_now', before.checks + 1);
      assert.equal(await testButton.isDisabled(), true, `${name}: disabled while it runs`);
      holds.release('check_printer_now');
      await untilCalls(bridge, 'list_printers', before.lists + 1);
      await bridge.settled();

      assert.deepEqual((await bridge.of('check_printer_now')).slice(before.checks), [{ id: ids[0] }], name);
      const listed = await registry();
      assert.deepEqual(await message(page), expected(listed), name);
      const meta = (await rows(page, 'printers-list'))[0][1];
      assert.equal(meta, `TCP: 127.0.0.1:${listed[0].target.port} · ${typeof details === 'function' ? details(listed) : details}`, name);
      assert.equal(await testButton.isDisabled(), false, name);
      const jobs = await history();
      if (printedBy === null) {
        assert.equal(jobs.length, before.jobs, `${name}: nothing queued`);
      } else {
        assert.equal(jobs.length, before.jobs + 1, name);
        assert.deepEqual([jobs[0].printerId, jobs[0].jobKind], [ids[printedBy], 'test_receipt'], name);
        const delivered = await sink.waitFor(before.received + 1);
        assert.equal(delivered.length, before.received + 1, name);
        assert.deepEqual(delivered.at(-1), TEST_RECEIPT, `${name}: the test receipt's 120 bytes`);
      }
      if (printers.some(([role]) => role === '')) {
        assert.deepEqual((await bridge.of('print_test_receipt')).slice(before.prints), [{ printerRole: 'receipt' }], name);
      }
      await bridge.settled();
    }
    assert.match((await registry())[0].status.reason, /Connection refused/);

    // A printer removed meanwhile: the check finds none, and the list drops its row.
    await clearAgent(fx.agent);
    const gone = await register('receipt', 'Front', printer);
    await refresh(page, bridge);
    await fx.agent.settings('remove_printer', { id: gone.id });
    const checks = (await bridge.of('check_printer_now')).length;
    await rowButton(page, 1, 'Print test').click();
    await untilText(page, '#printer-form-msg', 'Could not print test receipt: Unknown printer');
    await untilText(page, '#printers-empty', 'No printers registered yet.');
    assert.deepEqual((await bridge.of('check_printer_now')).slice(checks), [{ id: gone.id }]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('Remove takes the printer off the agent, resets the form that edits it, and says what happened', async () => {
    const kitchen = await register('kitchen', 'Kitchen', { type: 'tcp', host: '192.0.2.60', port: 9101 });
    const counter = await register('receipt', 'Front counter', { type: 'usb', queue_name: 'EPSON_TM_T20' });
    const { page, bridge, problems } = await open();
    await until(page, () => document.querySelectorAll('#printers-list > li').length, (n) => n === 2, 'the rows');

    // Removing a printer that the form does not edit leaves the form alone.
    await rowButton(page, 2, 'Edit').click();
    await rowButton(page, 1, 'Remove').click();
    await untilText(page, '#printer-form-msg', 'Removed "Kitchen"');
    await bridge.settled();
    assert.deepEqual(await bridge.of('remove_printer'), [{ id: kitchen.id }]);
    assert.deepEqual((await registry()).map(({ id }) => id), [counter.id]);
    assert.deepEqual(await rows(page, 'printers-list'), [['receipt · Front counter', 'USB queue: EPSON_TM_T20 · unknown', BUTTONS]]);
    assert.equal((await form(page)).button, 'Save changes');

    // Removing the printer being edited returns the form to add mode.
    await rowButton(page, 1, 'Edit').click();
    await fillForm(page, { type: 'tcp', port: '1234' });
    await rowButton(page, 1, 'Remove').click();
    await untilText(page, '#printers-empty', 'No printers registered yet.');
    await bridge.settled();
    assert.deepEqual(await form(page), ADD_MODE);
    assert.deepEqual(await message(page), ['Removed "Front counter"', 'info']);
    assert.deepEqual(await registry(), []);

    // A printer already removed meanwhile: the agent's reason, and the list drops its row.
    const gone = await register('bar', 'Bar', { type: 'tcp', host: '192.0.2.61', port: 9100 });
    await refresh(page, bridge);
    await fx.agent.settings('remove_printer', { id: gone.id });
    await rowButton(page, 1, 'Remove').click();
    await untilText(page, '#printer-form-msg', 'Could not remove printer: Unknown printer');
    assert.equal((await message(page))[1], 'error');
    await untilText(page, '#printers-empty', 'No printers registered yet.');
    assert.deepEqual(await rows(page, 'printers-list'), []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the agent discovers no USB queues: the selection offers none and the name is typed', async () => {
    const { page, bridge, problems } = await open();
    const options = () => page.evaluate(() => [...document.getElementById('usb-queue-select').options].map((o) => [o.value, o.text]));
    await untilText(page, '#usb-queue-select', 'No USB printers discovered');
    assert.deepEqual(await options(), [['', 'No USB printers discovered']]);
    await page.fill('#usb-queue-name', 'EPSON_TM_T20');
    await page.click('#discover-printers-btn');
    await untilCalls(bridge, 'discover_usb_printers', 2);
    await bridge.settled();
    assert.deepEqual(await bridge.replies('discover_usb_printers'), [{ error: DISCOVERY_ERROR }, { error: DISCOVERY_ERROR }]);
    assert.deepEqual(await options(), [['', 'No USB printers discovered']]);
    assert.equal(await page.inputValue('#usb-queue-name'), 'EPSON_TM_T20');
    assert.deepEqual(problems, []);
    await page.close();
  });
});

// What no agent answers: printer lists of shapes it never writes, a failed list, failures
// without a text, and a discovery that finds queues.
describe('the printer card with answers no agent gives', () => {

  const KITCHEN = {
    id: 'p-kitchen',
    role: 'kitchen',
    label: 'Kitchen',
    target: { type: 'tcp', host: '192.168.1.60', port: 9101 },
    status: { state: 'online' },
  };

  test('rows of printers the agent never lists this way', async () => {
    const offline = (reason) => ({ state: 'offline', reason });
    const table = [
      // [printer, title, details]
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
      [{ id: 'p-8', role: 'z', label: 'Bare' }, 'z · Bare', 'Unknown target · unknown'],
    ];
    const { page, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: { list_paired_devices: { ok: [] }, list_printers: { ok: table.map(([printer]) => printer) } },
    });
    const count = () => document.querySelectorAll('#printers-list > li').length;
    await until(page, count, (n) => n === table.length, 'the rows');
    assert.deepEqual(
      await rows(page, 'printers-list'),
      table.map(([, title, meta]) => [title, meta, BUTTONS]),
    );
    assert.equal((await look(page, 'printers-empty')).shown, false);

    // Edit of a printer without a target object keeps the connection type as it was.
    await page.selectOption('#printer-target-type', 'tcp');
    for (const row of [4, 5]) {
      await rowButton(page, row, 'Edit').click();
      const now = await form(page);
      assert.deepEqual([now.type, now.tcpShown, now.button], ['tcp', true, 'Save changes'], `row ${row}`);
    }
    assert.deepEqual(await message(page), ['Editing printer "Bare"', 'info']);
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
    printers = { ok: [KITCHEN, { ...KITCHEN, id: 'p-2', role: 'bar' }] };
    await page.clock.runFor(5000);
    await bridge.settled();
    assert.equal((await rows(page, 'printers-list')).length, 2);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('checks and failures the agent never answers: no reason, an unknown state, no text', async () => {
    const failed = (why) => [`Could not print test receipt: ${why}`, 'error'];
    let replies = {};
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: {
        list_paired_devices: { ok: [] },
        list_printers: { ok: [KITCHEN] },
        check_printer_now: () => replies.check,
        print_test_receipt: () => replies.print,
        remove_printer: () => replies.remove,
        add_printer: () => replies.add,
      },
    });
    await untilCalls(bridge, 'list_printers', 1);
    await bridge.settled();
    const cases = [
      // [name, replies, button, message, test prints asked for]
      ['offline without a reason', { check: { ok: { state: 'offline' } } }, 'Print test', failed('printer is offline'), 0],
      [
        'a state other than offline prints',
        { check: { ok: { state: 'unknown' } }, print: { ok: {} } },
        'Print test',
        ['Test receipt sent to "Kitchen".', 'info'],
        1,
      ],
      ['a check that fails without a text', { check: { error: '' } }, 'Print test', failed('unknown error'), 0],
      [
        'a print that fails without a text',
        { check: { ok: { state: 'online' } }, print: { error: '' } },
        'Print test',
        failed('unknown error'),
        1,
      ],
      ['a remove that fails without a text', { remove: { error: '' } }, 'Remove', ['Could not remove printer: unknown error', 'error'], 0],
    ];
    for (const [name, next, buttonText, expected, prints] of cases) {
      replies = next;
      const before = {
        lists: (await bridge.of('list_printers')).length,
        prints: (await bridge.of('print_test_receipt')).length,
      };
      await rowButton(page, 1, buttonText).click();
      await untilCalls(bridge, 'list_printers', before.lists + 1);
      await bridge.settled();
      assert.deepEqual(await message(page), expected, name);
      assert.equal((await bridge.of('print_test_receipt')).length - before.prints, prints, name);
    }

    replies = { add: { error: '' } };
    await fillForm(page, { label: 'Counter', queue: 'EPSON' });
    await page.click('#save-printer-btn');
    await untilText(page, '#printer-form-msg', 'Could not save printer.');
    assert.equal(await page.inputValue('#printer-label'), 'Counter');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('discovered USB queues fill the selection; a discovery that is not a list offers none', async () => {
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

    for (const reply of [{ ok: { queueName: 'EPSON' } }, { ok: null }]) {
      discovery = reply;
      await discover();
      assert.deepEqual((await selection()).options, [['', 'No USB printers discovered']], JSON.stringify(reply));
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
});
