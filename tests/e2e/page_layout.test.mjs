// The settings page's look, read through computed styles in both colour schemes, and at the
// window's narrowest a name far wider than the card, with a running agent's printers, devices,
// status reasons and QR code on show. Screenshots of each state are kept.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { completePairing, TcpSink } from './lib/client.mjs';
import {
  clearAgent,
  look,
  openSettingsPage,
  saveArtifact,
  startPairing,
  untilText,
  WEB_APP_ORIGIN,
  withAgentPage,
} from './lib/settings_page.mjs';

// A café's agent: two tills paired (one named, in a shop; one that gave no name), a LAN printer
// at the counter that answers and a queue in the kitchen that does not.
async function furnishCafe(agent, sink, { deviceLabel = 'Front till', printerLabel = 'Front counter' } = {}) {
  await clearAgent(agent);
  const counter = await agent.settings('add_printer', {
    role: 'receipt',
    label: printerLabel,
    target: { type: 'tcp', host: '127.0.0.1', port: sink.port },
  });
  const kitchen = await agent.settings('add_printer', {
    role: 'kitchen',
    label: 'Kitchen',
    target: { type: 'usb', queue_name: 'EPSON_TM_T20' },
  });
  await agent.settings('check_printer_now', { id: counter.ok.id });
  await agent.settings('check_printer_now', { id: kitchen.ok.id });
  for (const details of [{ label: deviceLabel, cafeId: 'cafe-3', shopId: 'shop-12' }, { label: '' }]) {
    await completePairing(agent, WEB_APP_ORIGIN, { code: await agent.pairingCode(), ...details });
  }
}

// Opens the page on the café's agent, with a code and its QR code on show and a form error.
async function openFilledPage(fx, options, names) {
  await furnishCafe(fx.agent, fx.sink, names);
  const opened = await openSettingsPage(fx.browser, fx.server.url(), { time: Date.now(), agent: fx.agent, ...options });
  const { page, bridge } = opened;
  await untilText(page, '#status-pill', 'Paired (2)');
  await untilText(page, '#printers-list .printer-label', 'receipt · ' + (names?.printerLabel ?? 'Front counter'));
  await startPairing(page, bridge);
  await page.click('#show-qr-btn');
  await untilText(page, '#show-qr-btn', 'Hide QR code');
  await page.click('#save-printer-btn');
  await untilText(page, '#printer-form-msg', 'Enter a printer label.');
  return opened;
}

const hex = (value) => {
  const n = Number.parseInt(value.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

// [selector, property, light, dark]; colours as #rrggbb, anything else as computed. A single
// value stands for both schemes.
const STYLES = [
  ['body', 'color', '#1e293b', '#f1f5f9'],
  ['body', 'background-color', '#f8fafc', '#18181b'],
  ['body', 'margin-top', '0px'],
  ['.container', 'padding', '20px 24px 28px'],
  ['.container', 'max-width', '480px'],
  ['.hdr', 'justify-content', 'space-between'],
  ['.hdr', 'margin-bottom', '16px'],
  ['h1', 'font-size', '16px'],
  ['h1', 'margin', '0px'],
  ['h2', 'font-size', '13px'],
  ['h2', 'color', '#334155', '#cbd5e1'],
  ['h2', 'margin', '0px 0px 10px'],
  ['#status-pill', 'color', '#16a34a'],
  ['#status-pill', 'background-color', '#dcfce7'],
  ['#status-pill', 'border-radius', '999px'],
  ['#status-pill', 'padding', '4px 10px'],
  ['.card', 'background-color', '#ffffff', '#232326'],
  ['.card', 'border-top-color', '#e2e8f0', '#333338'],
  ['.card', 'border-radius', '10px'],
  ['.card', 'padding', '14px 16px'],
  ['.card', 'margin-bottom', '14px'],
  ['.hint', 'color', '#64748b'],
  ['.hint', 'font-size', '12px'],
  ['.devices-list', 'list-style-type', 'none'],
  ['.devices-list', 'row-gap', '8px'],
  ['.printers-list', 'margin-bottom', '12px'],
  ['.device-row', 'background-color', '#f8fafc', '#1c1c1f'],
  ['.device-row', 'padding', '8px 10px'],
  ['.printer-row', 'background-color', '#f8fafc', '#1c1c1f'],
  ['.printer-row', 'padding', '10px 12px'],
  ['.printer-row', 'border-radius', '8px'],
  ['.device-label', 'color', '#1e293b', '#f1f5f9'],
  ['.device-label', 'font-weight', '600'],
  ['.device-meta', 'color', '#94a3b8'],
  ['.printer-label', 'color', '#1e293b', '#f1f5f9'],
  ['.printer-label', 'font-weight', '700'],
  ['.printer-meta', 'color', '#64748b', '#94a3b8'],
  ['.printer-meta', 'margin-top', '2px'],
  ['#save-printer-btn', 'color', '#ffffff'],
  ['#save-printer-btn', 'background-color', '#2563eb'],
  ['#save-printer-btn', 'padding', '9px 16px'],
  ['#start-pairing-btn', 'opacity', '0.6'],
  ['#start-pairing-btn', 'cursor', 'not-allowed'],
  ['#refresh-printers-btn', 'color', '#1d4ed8'],
  ['#refresh-printers-btn', 'background-color', '#ffffff'],
  ['#refresh-printers-btn', 'border-top-color', '#bfdbfe'],
  ['#refresh-printers-btn', 'cursor', 'pointer'],
  ['.printer-row .btn-revoke', 'color', '#dc2626'],
  ['.printer-row .btn-revoke', 'background-color', '#fef2f2'],
  ['.printer-row .btn-revoke', 'flex-shrink', '0'],
  ['#show-qr-btn', 'color', '#1d4ed8'],
  ['#show-qr-btn', 'text-decoration-line', 'underline'],
  ['#show-qr-btn', 'margin-top', '10px'],
  ['.printer-actions', 'flex-shrink', '0'],
  ['.printer-form', 'border-top-color', '#e2e8f0', '#333338'],
  ['.printer-form', 'padding-top', '12px'],
  ['.field', 'flex-basis', '180px'],
  ['.field > span', 'color', '#475569', '#94a3b8'],
  ['.field > span', 'font-size', '11px'],
  ['#printer-label', 'color', '#1e293b', '#e5e7eb'],
  ['#printer-label', 'background-color', '#ffffff', '#18181b'],
  ['#printer-label', 'border-top-color', '#cbd5e1', '#3f3f46'],
  ['#printer-label', 'box-sizing', 'border-box'],
  ['#printer-target-type', 'background-color', '#ffffff', '#18181b'],
  ['#printer-form-msg', 'color', '#dc2626'],
  ['.target-fields', 'margin-top', '4px'],
  ['#pairing-code-box', 'background-color', '#eff6ff'],
  ['#pairing-code-box', 'border-top-color', '#bfdbfe'],
  ['#pairing-code-box', 'text-align', 'center'],
  ['#pairing-code', 'color', '#1e3a8a'],
  ['#pairing-code', 'font-size', '24px'],
  ['#pairing-code', 'font-weight', '800'],
  ['#pairing-code', 'letter-spacing', '2px'],
  ['.pairing-expiry', 'color', '#1d4ed8'],
  ['#qr-image', 'width', '160px'],
  ['#qr-image', 'border-top-color', '#bfdbfe'],
  ['.qr-hint', 'margin', '6px 0px 0px'],
  ['#pairing-error', 'color', '#dc2626'],
];

// Every element that the page hides and shows again through the hidden attribute.
const HIDEABLE = ['devices-empty', 'printers-empty', 'usb-target-fields', 'tcp-target-fields', 'pairing-code-box', 'qr-box', 'pairing-error'];

describe('the settings page’s layout and style', () => {
  const fx = withAgentPage();

  before(async () => {
    fx.sink = await TcpSink.start();
  });
  after(async () => {
    await fx.sink?.stop();
  });

  for (const [index, scheme] of ['light', 'dark'].entries()) {
    test(`computed styles under a ${scheme} system scheme`, async () => {
      const { page, problems } = await openFilledPage(fx, { viewport: { width: 560, height: 760 }, colorScheme: scheme });
      const computed = await page.evaluate(
        (table) => table.map(([selector, property]) => getComputedStyle(document.querySelector(selector)).getPropertyValue(property)),
        STYLES,
      );
      STYLES.forEach(([selector, property, light, dark = light], row) => {
        const expected = [light, dark][index];
        assert.equal(computed[row], expected.startsWith('#') ? hex(expected) : expected, `${selector} ${property}`);
      });
      const fonts = await page.evaluate(() => [
        getComputedStyle(document.body).fontFamily,
        getComputedStyle(document.getElementById('pairing-code')).fontFamily,
        getComputedStyle(document.getElementById('printer-label')).fontFamily,
      ]);
      assert.deepEqual(fonts, [
        '-apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif',
        'ui-monospace, "SF Mono", Consolas, monospace',
        '-apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif',
      ]);

      // No rule outweighs the hidden attribute, in either scheme.
      for (const id of HIDEABLE) {
        const displays = await page.evaluate((id) => {
          const node = document.getElementById(id);
          const was = node.hidden;
          node.hidden = true;
          const hidden = getComputedStyle(node).display;
          node.hidden = false;
          const shown = getComputedStyle(node).display;
          node.hidden = was;
          return { hidden, shown };
        }, id);
        assert.equal(displays.hidden, 'none', id);
        assert.notEqual(displays.shown, 'none', id);
      }

      // The QR code, a data URL, is drawn under the policy.
      assert.ok(await page.evaluate(() => document.getElementById('qr-image').naturalWidth > 0));

      await page.clock.runFor(1000);
      const file = saveArtifact(`settings-${scheme}-560x760.png`, await page.screenshot({ fullPage: true }));
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: file.replace('.png', '-window.png') });
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  for (const scheme of ['light', 'dark']) {
    test(`long names shrink their text block, not the row's buttons, at 480 wide (${scheme})`, async () => {
      // Names with no place to break a line: the hardest case for the row.
      const names = {
        deviceLabel: 'FRONT_COUNTER_TILL_BY_THE_WINDOW_NEXT_TO_THE_COFFEE_MACHINE_AND_THE_CAKES',
        printerLabel: 'EPSON_TM_T20III_RECEIPT_PRINTER_UNDER_THE_COUNTER_BESIDE_THE_SECOND_TILL',
      };
      const { page, problems } = await openFilledPage(fx, { viewport: { width: 480, height: 560 }, colorScheme: scheme }, names);
      const geometry = await page.evaluate(() => {
        const box = (node) => node.getBoundingClientRect();
        const list = (id) =>
          [...document.getElementById(id).children].map((row) => {
            const card = row.closest('.card');
            const cardBox = box(card);
            const inner = cardBox.right - parseFloat(getComputedStyle(card).paddingRight) - 1;
            return {
              rowRight: box(row).right,
              cardInner: inner,
              infoRight: box(row.firstElementChild).right,
              textSpill: row.firstElementChild.scrollWidth - row.firstElementChild.clientWidth,
              buttons: [...row.querySelectorAll('button')].map((button) => ({
                left: box(button).left,
                right: box(button).right,
                width: box(button).width,
                height: box(button).height,
              })),
            };
          });
        return {
          overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
          devices: list('devices-list'),
          printers: list('printers-list'),
        };
      });
      assert.equal(geometry.overflow, 0, 'nothing reaches past the window');
      for (const kind of ['devices', 'printers']) {
        const [long, short] = geometry[kind];
        for (const row of [long, short]) {
          assert.ok(row.rowRight <= row.cardInner + 0.5, `${kind}: the row stays inside its card`);
          assert.ok(row.infoRight <= row.buttons[0].left, `${kind}: the text block ends before the buttons`);
          assert.equal(row.textSpill, 0, `${kind}: the name stays inside its text block`);
          for (const button of row.buttons) assert.ok(button.right <= row.rowRight, `${kind}: buttons inside the row`);
        }
        // The long name's buttons have the size of the short name's.
        assert.deepEqual(
          long.buttons.map(({ width, height }) => [width, height]),
          short.buttons.map(({ width, height }) => [width, height]),
          kind,
        );
      }
      assert.equal((await look(page, 'status-pill')).shown, true);
      saveArtifact(`settings-${scheme}-480-long-names.png`, await page.screenshot({ fullPage: true }));
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
});
