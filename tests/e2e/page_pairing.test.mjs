// Pairing in the settings page: the code with its countdown, the box closing when the web app
// has paired, the QR code, and copying the code. The page talks to a running agent, and the web
// app pairs over the agent's WebSocket with the code on show; the page's timers run on
// Playwright's clock, put where the agent's clock is before each code. A small script answers
// only the failures that no agent gives.
import assert from 'node:assert/strict';
import { before, beforeEach, describe, test } from 'node:test';

import { completePairing } from './lib/client.mjs';
import { scanQr, standInQrDataUrl } from './lib/png.mjs';
import {
  clearAgent,
  deferred,
  Holds,
  look,
  openSettingsPage,
  rows,
  setVisibility,
  startPairing,
  T0,
  until,
  untilCalls,
  untilReplies,
  untilText,
  WEB_APP_ORIGIN,
  withAgentPage,
} from './lib/settings_page.mjs';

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

// One browser and one agent for the file.
const fx = withAgentPage();

describe('pairing in the settings page against the agent', () => {
  let holds;
  // A second page of the same origin that reads the clipboard after the settings page copied.
  let reader;

  before(async () => {
    await fx.browser.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: fx.server.origin });
    reader = await fx.browser.newPage();
    await reader.goto(`${fx.server.origin}/styles.css`);
  });
  beforeEach(async () => {
    await clearAgent(fx.agent);
    holds = new Holds();
  });

  const open = (options = {}) =>
    openSettingsPage(fx.browser, fx.server.url(), { time: Date.now(), agent: fx.agent, hold: holds.wait, ...options });

  test('Start Pairing shows the agent’s code counting down to 0:00; a new code shows its full time at once', async () => {
    const { page, bridge, problems } = await open();
    const first = await startPairing(page, bridge);
    assert.deepEqual(await pairingCard(page), {
      box: true,
      code: first.pairingCode,
      countdown: '10:00',
      startEnabled: false,
      error: null,
      qr: false,
      qrButton: 'Show QR code',
    });

    // From here the page's clock runs from ten minutes before the code's expiry.
    await page.clock.setSystemTime(first.expiresAtMs - 600_000);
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
      code: first.pairingCode,
      countdown: '0:01',
      startEnabled: true,
      error: null,
      qr: false,
      qrButton: 'Show QR code',
    });
    assert.equal(await page.getAttribute('#qr-image', 'src'), null);

    // The next code shows its ten minutes at once, 0:00 for its last second, and closes when
    // its time is up.
    const second = await startPairing(page, bridge);
    assert.notEqual(second.pairingCode, first.pairingCode);
    let card = await pairingCard(page);
    assert.deepEqual([card.box, card.code, card.countdown, card.startEnabled], [true, second.pairingCode, '10:00', false]);
    await page.clock.setSystemTime(second.expiresAtMs - 1500);
    assert.equal(await countdown(1000), '0:00');
    assert.equal((await pairingCard(page)).box, true);
    await page.clock.runFor(1000);
    card = await pairingCard(page);
    assert.deepEqual([card.box, card.countdown, card.startEnabled, card.qr], [false, '0:00', true, false]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the web app pairing with the code on show closes the box at the next poll; Revoke removes the device', async () => {
    const { page, bridge, problems } = await open();
    await untilText(page, '#status-pill', 'Not paired');
    await startPairing(page, bridge);

    // Someone reads the code off the page and types it into the web app, which pairs over its
    // own connection; nothing tells the page, which learns of it from its next device poll.
    const code = await page.textContent('#pairing-code');
    const front = await completePairing(fx.agent, WEB_APP_ORIGIN, { code, label: 'Front till' });
    assert.equal((await pairingCard(page)).box, true);
    await page.clock.runFor(2000);
    await untilText(page, '#status-pill', 'Paired');
    await bridge.settled();
    let card = await pairingCard(page);
    assert.deepEqual([card.box, card.startEnabled], [false, true]);
    assert.deepEqual(await rows(page, 'devices-list'), [['Front till', 'Last used just now', ['Revoke']]]);
    assert.equal((await look(page, 'devices-empty')).shown, false);

    // A second device; then, with a code shown, a revoke makes the list shorter: the code stays.
    const second = await startPairing(page, bridge);
    const bar = await completePairing(fx.agent, WEB_APP_ORIGIN, { code: second.pairingCode, label: 'Bar' });
    await page.clock.runFor(2000);
    await untilText(page, '#status-pill', 'Paired (2)');
    await startPairing(page, bridge);
    await page.locator('#devices-list > :nth-child(2) .btn-revoke').click();
    await untilText(page, '#status-pill', 'Paired');
    await page.clock.runFor(4000);
    await bridge.settled();
    card = await pairingCard(page);
    assert.deepEqual([card.box, card.startEnabled], [true, false]);
    assert.deepEqual(
      (await fx.agent.settings('list_paired_devices')).ok.map(({ deviceId }) => deviceId),
      [front.deviceId],
    );

    // Revoking the last device: the agent has none, the page says so.
    await page.locator('#devices-list .btn-revoke').click();
    await untilText(page, '#status-pill', 'Not paired');
    assert.deepEqual(await bridge.of('revoke_device'), [{ deviceId: bar.deviceId }, { deviceId: front.deviceId }]);
    assert.deepEqual((await fx.agent.settings('list_paired_devices')).ok, []);
    assert.equal((await look(page, 'devices-empty')).shown, true);
    assert.deepEqual(await rows(page, 'devices-list'), []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the QR code holds the code on show; it toggles, and a late picture for a replaced code is dropped', async () => {
    const { page, bridge, problems } = await open();
    const view = await startPairing(page, bridge);

    holds.hold('generate_pairing_qr');
    await page.click('#show-qr-btn');
    await untilCalls(bridge, 'generate_pairing_qr', 1);
    assert.equal((await look(page, 'show-qr-btn')).disabled, true, 'no second request while one is out');
    holds.release('generate_pairing_qr');
    await untilText(page, '#show-qr-btn', 'Hide QR code');
    assert.deepEqual(await bridge.of('generate_pairing_qr'), [
      { pairingCode: view.pairingCode, expiresAtMs: view.expiresAtMs },
    ]);
    const src = await page.getAttribute('#qr-image', 'src');
    assert.match(src, /^data:image\/png;base64,/);
    assert.ok(await page.evaluate(() => document.getElementById('qr-image').naturalWidth > 0), 'the image is drawn');
    assert.equal((await pairingCard(page)).qr, true);
    // Scanned off the screen, the picture carries the code shown as text and its expiry.
    const scanned = JSON.parse(scanQr(await page.locator('#qr-image').screenshot()));
    assert.deepEqual(scanned, {
      kind: 'dovrel-print-agent-pairing',
      version: 1,
      pairingCode: await page.textContent('#pairing-code'),
      expiresAtMs: view.expiresAtMs,
    });

    await page.click('#show-qr-btn');
    let card = await pairingCard(page);
    assert.deepEqual([card.qr, card.qrButton], [false, 'Show QR code']);
    assert.equal(await page.getAttribute('#qr-image', 'src'), null);
    assert.equal((await bridge.of('generate_pairing_qr')).length, 1, 'hiding asks for nothing');

    // The picture for this code arrives only after the code ran out and a new one is shown.
    holds.hold('generate_pairing_qr');
    await page.click('#show-qr-btn');
    await untilCalls(bridge, 'generate_pairing_qr', 2);
    // The agent issued the code a moment after the page's clock was set: a second more.
    await page.clock.fastForward(601_000);
    assert.equal((await pairingCard(page)).box, false);
    await startPairing(page, bridge);
    holds.release('generate_pairing_qr');
    await untilCalls(bridge, 'generate_pairing_qr', 2);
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
      name: 'with a clipboard that refuses once, then copies',
      initScript: `{
        const write = Clipboard.prototype.writeText;
        let refusals = 1;
        Clipboard.prototype.writeText = function (text) {
          if (refusals-- > 0) return Promise.reject(new DOMException('denied', 'NotAllowedError'));
          return write.call(this, text);
        };
      }`,
      copied: false,
      secondCopied: true,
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
      const { page, bridge, problems } = await open({ initScript: variant.initScript });
      // Whatever the clipboard held before.
      await reader.evaluate(() => navigator.clipboard.writeText('before'));

      const { pairingCode: code } = await startPairing(page, bridge);
      await page.click('#copy-code-btn');

      const expected = variant.copied ? 'Copied!' : 'Copy failed';
      await untilText(page, '#copy-code-btn', expected);
      const copyButton = await look(page, 'copy-code-btn');
      assert.equal(copyButton.className, variant.copied ? 'btn-secondary copied' : 'btn-secondary');
      const colour = await page.evaluate(() => getComputedStyle(document.getElementById('copy-code-btn')).color);
      assert.equal(colour, variant.copied ? 'rgb(22, 163, 74)' : 'rgb(29, 78, 216)');
      assert.equal(await reader.evaluate(() => navigator.clipboard.readText()), variant.copied ? code : 'before');
      if (variant.area) {
        assert.deepEqual(await page.evaluate(() => window.copies), [code]);
        assert.equal(await page.locator('textarea').count(), 0, 'the text area is gone again');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'copy-code-btn');
      }

      // The confirmation lasts 1,500 ms; a second copy meanwhile, with the same outcome or
      // not, starts it afresh and the button still comes back as "Copy".
      await page.clock.runFor(1000);
      assert.equal((await look(page, 'copy-code-btn')).text, expected);
      await reader.evaluate(() => navigator.clipboard.writeText('before'));
      await page.click('#copy-code-btn');
      const secondCopied = variant.secondCopied ?? variant.copied;
      const second = secondCopied ? 'Copied!' : 'Copy failed';
      if (secondCopied) {
        // The clipboard says when the copy is done: the button's text may not change.
        await until(reader, () => navigator.clipboard.readText(), (text) => text === code, 'the second copy');
      }
      await untilText(page, '#copy-code-btn', second);
      await page.clock.runFor(1499);
      assert.equal((await look(page, 'copy-code-btn')).text, second);
      await page.clock.runFor(1);
      const back = await look(page, 'copy-code-btn');
      assert.deepEqual([back.text, back.className], ['Copy', 'btn-secondary']);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  test('a device paired while the window is hidden closes the box when the window is shown again', async () => {
    const { page, bridge, problems } = await open();
    await untilText(page, '#status-pill', 'Not paired');
    const { pairingCode: code } = await startPairing(page, bridge);

    // The window is closed to the tray while the code is typed into the web app: no poll runs
    // until the window is brought back, and the refresh on showing is the first to see the device.
    await setVisibility(page, 'hidden');
    await completePairing(fx.agent, WEB_APP_ORIGIN, { code, label: 'Front till' });
    await setVisibility(page, 'visible');
    await untilText(page, '#status-pill', 'Paired');
    await bridge.settled();
    const card = await pairingCard(page);
    assert.deepEqual([card.box, card.startEnabled, card.qr], [false, true, false]);
    assert.deepEqual(await rows(page, 'devices-list'), [['Front till', 'Last used just now', ['Revoke']]]);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

// The agent always starts pairing and draws the code it is given: its failures come from a
// script.
describe('pairing failures that no agent gives', () => {
  test('failures to start pairing or draw the QR code are said in the card', async () => {
    const CODE = 'K7QM-4XRT';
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
    qrReply = { ok: standInQrDataUrl() };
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

  test('a QR failure that arrives after a new code is shown is dropped', async () => {
    const codes = ['K7QM-4XRT', 'P2WD-9HNC'];
    // The QR answers wait for the test, which lets each go with its reply.
    const qrAnswers = [];
    let issued = 0;
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: {
        list_paired_devices: { ok: [] },
        list_printers: { ok: [] },
        start_pairing: () => {
          issued += 1;
          return { ok: { pairingCode: codes[issued - 1], expiresAtMs: T0 + 600_000 * issued } };
        },
        generate_pairing_qr: () => {
          const answer = deferred();
          qrAnswers.push(answer);
          return answer.promise;
        },
      },
    });
    await page.click('#start-pairing-btn');
    await untilText(page, '#pairing-code', codes[0]);
    await page.click('#show-qr-btn');
    await untilCalls(bridge, 'generate_pairing_qr', 1);

    // The first code runs out while its picture is being drawn; a second code is shown and its
    // own picture asked for.
    await page.clock.fastForward(600_000);
    assert.equal((await pairingCard(page)).box, false);
    await page.click('#start-pairing-btn');
    await untilText(page, '#pairing-code', codes[1]);
    await page.click('#show-qr-btn');
    await untilCalls(bridge, 'generate_pairing_qr', 2);

    qrAnswers[0].resolve({ error: 'data too long' });
    await untilReplies(bridge, 'generate_pairing_qr', 1);
    let card = await pairingCard(page);
    assert.equal(card.error, null, 'the old code’s failure is not said under the new code');
    assert.equal((await look(page, 'show-qr-btn')).disabled, true, 'the new code’s request is still out');

    qrAnswers[1].resolve({ ok: standInQrDataUrl() });
    await bridge.settled();
    card = await pairingCard(page);
    assert.deepEqual([card.code, card.error, card.qr, card.qrButton], [codes[1], null, true, 'Hide QR code']);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
