// Pairing in the settings page: the code with its countdown, the box closing when the web app
// has paired, the QR code, and copying the code, with the command bridge answered by a small
// script per test and the page's timers on Playwright's clock.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { standInQrDataUrl } from './lib/png.mjs';
import {
  deferred,
  look,
  openSettingsPage,
  T0,
  until,
  untilCalls,
  untilText,
  withPageServer,
} from './lib/settings_page.mjs';

const CODE = 'K7QM-4XRT';
const QR = standInQrDataUrl();

const device = (deviceId) => ({
  deviceId,
  label: `Till ${deviceId}`,
  cafeId: null,
  shopId: null,
  createdAtMs: T0,
  lastUsedAtMs: T0,
});

// The pairing card as a person sees it.
async function pairingCard(page) {
  const [box, code, countdown, start, error, qr, show] = await Promise.all(
    ['pairing-code-box', 'pairing-code', 'pairing-countdown', 'start-pairing-btn', 'pairing-error', 'qr-box', 'show-qr-btn'].map(
      (id) => look(page, id),
    ),
  );
  return {
    box: box.shown,
    code: code.text,
    countdown: countdown.text,
    startEnabled: !start.disabled,
    error: error.shown ? error.text : null,
    qr: qr.shown,
    qrButton: show.text,
  };
}

describe('pairing in the settings page', () => {
  const fx = withPageServer();
  // A second page of the same origin that reads the clipboard after the settings page copied.
  let reader;

  before(async () => {
    await fx.browser.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: fx.server.origin });
    reader = await fx.browser.newPage();
    await reader.goto(`${fx.server.origin}/styles.css`);
  });

  test('the code counts down to 0:00, closes, and a new code shows its full time at once', async () => {
    let expiresAtMs = T0 + 600_000;
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: {
        list_paired_devices: { ok: [] },
        list_printers: { ok: [] },
        start_pairing: () => ({ ok: { pairingCode: CODE, expiresAtMs } }),
        generate_pairing_qr: { ok: QR },
      },
    });
    await page.click('#start-pairing-btn');
    await untilText(page, '#pairing-code', CODE);
    assert.deepEqual(await pairingCard(page), {
      box: true,
      code: CODE,
      countdown: '10:00',
      startEnabled: false,
      error: null,
      qr: false,
      qrButton: 'Show QR code',
    });

    const countdown = async (ms) => {
      await page.clock.runFor(ms);
      return (await pairingCard(page)).countdown;
    };
    assert.equal(await countdown(1000), '9:59');
    // Long stretches jump ahead: each tick reads the clock, so one tick shows the time left.
    const jump = async (ms) => {
      await page.clock.fastForward(ms);
      return (await pairingCard(page)).countdown;
    };
    assert.equal(await jump(600_000 - 65_000 - 1000), '1:05');
    assert.equal(await jump(63_000), '0:02');
    assert.equal(await countdown(1000), '0:01');

    // A QR code on show goes with the box.
    await page.click('#show-qr-btn');
    await untilText(page, '#show-qr-btn', 'Hide QR code');
    await page.clock.runFor(1000);
    assert.deepEqual(await pairingCard(page), {
      box: false,
      code: CODE,
      countdown: '0:01',
      startEnabled: true,
      error: null,
      qr: false,
      qrButton: 'Show QR code',
    });
    assert.equal(await page.getAttribute('#qr-image', 'src'), null);

    // The next code has 999 ms more than ten minutes: it shows 10:00 at once, 0:00 for its last
    // second, and closes when its time is up.
    const now = await page.evaluate(() => Date.now());
    expiresAtMs = now + 600_999;
    await page.click('#start-pairing-btn');
    await untilCalls(bridge, 'start_pairing', 2);
    await until(page, () => document.getElementById('pairing-countdown').textContent, (text) => text === '10:00');
    assert.equal((await pairingCard(page)).box, true);
    assert.equal(await jump(599_000), '0:01');
    assert.equal(await countdown(1000), '0:00');
    assert.equal((await pairingCard(page)).box, true);
    await page.clock.runFor(1000);
    assert.deepEqual(await pairingCard(page), {
      box: false,
      code: CODE,
      countdown: '0:00',
      startEnabled: true,
      error: null,
      qr: false,
      qrButton: 'Show QR code',
    });
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a device paired while the code is shown closes the box at the next poll; a revoke does not', async () => {
    let devices = [device('a')];
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: {
        list_paired_devices: () => ({ ok: devices }),
        list_printers: { ok: [] },
        start_pairing: { ok: { pairingCode: CODE, expiresAtMs: T0 + 600_000 } },
        revoke_device: ({ deviceId }) => {
          devices = devices.filter((entry) => entry.deviceId !== deviceId);
          return { ok: null };
        },
      },
    });
    await untilText(page, '#status-pill', 'Paired');
    await page.click('#start-pairing-btn');
    await untilText(page, '#pairing-code', CODE);

    // The web app completes pairing over its own connection; the page learns of it by polling.
    devices = [device('a'), device('b')];
    await page.clock.runFor(2000);
    await untilText(page, '#status-pill', 'Paired (2)');
    await bridge.settled();
    let card = await pairingCard(page);
    assert.equal(card.box, false);
    assert.equal(card.startEnabled, true);

    // With a code shown again, a device revoked makes the list shorter: the code stays.
    await page.click('#start-pairing-btn');
    await until(page, () => !document.getElementById('pairing-code-box').hidden, Boolean, 'the code box');
    await page.locator('#devices-list > :nth-child(2) .btn-revoke').click();
    await untilText(page, '#status-pill', 'Paired');
    await page.clock.runFor(4000);
    await bridge.settled();
    card = await pairingCard(page);
    assert.equal(card.box, true);
    assert.equal(card.startEnabled, false);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('failures to start pairing or draw the QR code are said in the card', async () => {
    let startReply = { error: 'anything' };
    let qrReply = { error: 'data too long' };
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: {
        list_paired_devices: { ok: [] },
        list_printers: { ok: [] },
        start_pairing: () => startReply,
        generate_pairing_qr: () => qrReply,
      },
    });
    await page.click('#start-pairing-btn');
    await untilText(page, '#pairing-error', 'Could not start pairing — is the agent running correctly?');
    let card = await pairingCard(page);
    assert.equal(card.box, false);
    assert.equal(card.startEnabled, true);

    startReply = { ok: { pairingCode: CODE, expiresAtMs: T0 + 600_000 } };
    await page.click('#start-pairing-btn');
    await untilText(page, '#pairing-code', CODE);
    assert.equal((await pairingCard(page)).error, null, 'a new start clears the error');

    await page.click('#show-qr-btn');
    await untilText(page, '#pairing-error', 'Could not generate a QR code for this pairing code.');
    card = await pairingCard(page);
    assert.equal(card.qr, false);
    assert.equal((await look(page, 'show-qr-btn')).disabled, false);

    // The error stays while the QR code is shown and after the box has closed, until the next
    // start.
    qrReply = { ok: QR };
    await page.click('#show-qr-btn');
    await untilText(page, '#show-qr-btn', 'Hide QR code');
    assert.equal((await pairingCard(page)).error, 'Could not generate a QR code for this pairing code.');
    await page.clock.fastForward(600_000);
    card = await pairingCard(page);
    assert.equal(card.box, false);
    assert.equal(card.error, 'Could not generate a QR code for this pairing code.');
    await page.click('#start-pairing-btn');
    await untilCalls(bridge, 'start_pairing', 3);
    await bridge.settled();
    assert.equal((await pairingCard(page)).error, null);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the QR code shows the code as received and toggles; a late image for a replaced code is dropped', async () => {
    let qrReply = () => ({ ok: QR });
    let expiresAtMs = T0 + 600_000;
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: {
        list_paired_devices: { ok: [] },
        list_printers: { ok: [] },
        start_pairing: () => ({ ok: { pairingCode: CODE, expiresAtMs } }),
        generate_pairing_qr: (args) => qrReply(args),
      },
    });
    await page.click('#start-pairing-btn');
    await untilText(page, '#pairing-code', CODE);

    const gate = deferred();
    qrReply = () => gate.promise;
    await page.click('#show-qr-btn');
    await untilCalls(bridge, 'generate_pairing_qr', 1);
    assert.equal((await look(page, 'show-qr-btn')).disabled, true, 'no second request while one is out');
    gate.resolve({ ok: QR });
    await untilText(page, '#show-qr-btn', 'Hide QR code');
    assert.deepEqual(await bridge.of('generate_pairing_qr'), [{ pairingCode: CODE, expiresAtMs: T0 + 600_000 }]);
    assert.equal(await page.getAttribute('#qr-image', 'src'), QR);
    assert.ok(await page.evaluate(() => document.getElementById('qr-image').naturalWidth > 0), 'the image is drawn');
    assert.equal((await pairingCard(page)).qr, true);

    await page.click('#show-qr-btn');
    let card = await pairingCard(page);
    assert.equal(card.qr, false);
    assert.equal(card.qrButton, 'Show QR code');
    assert.equal(await page.getAttribute('#qr-image', 'src'), null);
    assert.equal((await bridge.of('generate_pairing_qr')).length, 1, 'hiding asks for nothing');

    // The image for this code arrives only after the code ran out and a new one is shown.
    const late = deferred();
    qrReply = () => late.promise;
    await page.click('#show-qr-btn');
    await untilCalls(bridge, 'generate_pairing_qr', 2);
    await page.clock.fastForward(600_000);
    expiresAtMs = T0 + 1_300_000;
    await page.click('#start-pairing-btn');
    await until(page, () => !document.getElementById('pairing-code-box').hidden, Boolean, 'the new code');
    late.resolve({ ok: QR });
    await bridge.settled();
    card = await pairingCard(page);
    assert.equal(card.qr, false, 'the old code’s picture is not shown for the new code');
    assert.equal(card.qrButton, 'Show QR code');
    assert.equal((await look(page, 'show-qr-btn')).disabled, false);
    assert.equal(await page.getAttribute('#qr-image', 'src'), null);
    assert.deepEqual(problems, []);
    await page.close();
  });

  // How the page can copy: the asynchronous clipboard, or the document's copy command when
  // the page has no asynchronous clipboard.
  const NO_ASYNC_CLIPBOARD = `Object.defineProperty(Navigator.prototype, 'clipboard', { configurable: true, get: () => undefined });`;
  const RECORD_COPIES = `window.copies = [];
    document.addEventListener('copy', (event) => {
      const area = event.target;
      window.copies.push(area.value.slice(area.selectionStart, area.selectionEnd));
    });`;
  const COPIES = [
    { name: 'through the asynchronous clipboard', initScript: '', copied: true },
    { name: 'through a text area without the asynchronous clipboard', initScript: NO_ASYNC_CLIPBOARD + RECORD_COPIES, copied: true, area: true },
    {
      name: 'with a clipboard that refuses',
      initScript: `Object.defineProperty(Navigator.prototype, 'clipboard', { configurable: true,
        get: () => ({ writeText: () => Promise.reject(new DOMException('denied', 'NotAllowedError')) }) });`,
      copied: false,
    },
    {
      name: 'with a copy command that refuses',
      initScript: NO_ASYNC_CLIPBOARD + 'document.execCommand = () => false;',
      copied: false,
    },
    {
      name: 'with a copy command that throws',
      initScript: NO_ASYNC_CLIPBOARD + "document.execCommand = () => { throw new Error('no'); };",
      copied: false,
    },
  ];

  for (const variant of COPIES) {
    test(`Copy ${variant.name}`, async () => {
      const { page, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
        time: T0,
        initScript: variant.initScript,
        answers: {
          list_paired_devices: { ok: [] },
          list_printers: { ok: [] },
          start_pairing: { ok: { pairingCode: CODE, expiresAtMs: T0 + 600_000 } },
        },
      });
      // Whatever the clipboard held before.
      await reader.evaluate(() => navigator.clipboard.writeText('before'));

      await page.click('#start-pairing-btn');
      await untilText(page, '#pairing-code', CODE);
      await page.click('#copy-code-btn');

      const expected = variant.copied ? 'Copied!' : 'Copy failed';
      await untilText(page, '#copy-code-btn', expected);
      const copyButton = await look(page, 'copy-code-btn');
      assert.equal(copyButton.className, variant.copied ? 'btn-secondary copied' : 'btn-secondary');
      const colour = await page.evaluate(() => getComputedStyle(document.getElementById('copy-code-btn')).color);
      assert.equal(colour, variant.copied ? 'rgb(22, 163, 74)' : 'rgb(29, 78, 216)');
      assert.equal(await reader.evaluate(() => navigator.clipboard.readText()), variant.copied ? CODE : 'before');
      if (variant.area) {
        assert.deepEqual(await page.evaluate(() => window.copies), [CODE]);
        assert.equal(await page.locator('textarea').count(), 0, 'the text area is gone again');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'copy-code-btn');
      }

      // The confirmation lasts 1,500 ms; a second copy meanwhile starts it afresh and the
      // button still comes back as "Copy".
      await page.clock.runFor(1000);
      assert.equal((await look(page, 'copy-code-btn')).text, expected);
      await reader.evaluate(() => navigator.clipboard.writeText('before'));
      await page.click('#copy-code-btn');
      if (variant.copied) {
        // The button's text does not change; the clipboard says when the copy is done.
        await until(reader, () => navigator.clipboard.readText(), (text) => text === CODE, 'the second copy');
      }
      await untilText(page, '#copy-code-btn', expected);
      await page.clock.runFor(1499);
      assert.equal((await look(page, 'copy-code-btn')).text, expected);
      await page.clock.runFor(1);
      const back = await look(page, 'copy-code-btn');
      assert.deepEqual([back.text, back.className], ['Copy', 'btn-secondary']);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
});
