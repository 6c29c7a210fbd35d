// The settings page as its markup starts, and as it stands when no command bridge answers:
// opened as a file, or served under the window's content security policy without the bridge.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { PAGE_FILES, UI_DIR } from './lib/page_server.mjs';
import { look, openSettingsPage, untilText, withPageServer } from './lib/settings_page.mjs';

// Every element the script reaches by its id, in document order, with what it starts as.
const ELEMENTS = [
  { id: 'status-pill', tag: 'SPAN', className: 'pill pill-unknown', text: 'Checking…' },
  {
    id: 'devices-empty',
    tag: 'P',
    className: 'hint',
    hidden: true,
    text: 'No devices paired yet. Pair the Dovrel web app below.',
  },
  { id: 'devices-list', tag: 'UL', className: 'devices-list', text: '' },
  { id: 'refresh-printers-btn', tag: 'BUTTON', className: 'btn-secondary', type: 'button', text: 'Refresh printers' },
  {
    id: 'discover-printers-btn',
    tag: 'BUTTON',
    className: 'btn-secondary',
    type: 'button',
    text: 'Discover USB printers',
  },
  { id: 'printers-empty', tag: 'P', className: 'hint', hidden: true, text: 'No printers registered yet.' },
  { id: 'printers-list', tag: 'UL', className: 'printers-list', text: '' },
  { id: 'printer-form', tag: 'FORM', className: 'printer-form' },
  { id: 'printer-role', tag: 'INPUT', type: 'text', value: 'receipt', placeholder: 'receipt' },
  { id: 'printer-label', tag: 'INPUT', type: 'text', value: '', placeholder: 'Front counter printer' },
  {
    id: 'printer-target-type',
    tag: 'SELECT',
    value: 'usb',
    options: [
      ['usb', 'USB / OS queue', true],
      ['tcp', 'LAN / TCP', false],
    ],
  },
  { id: 'usb-target-fields', tag: 'DIV', className: 'target-fields', hidden: false },
  { id: 'usb-queue-select', tag: 'SELECT', value: '', options: [['', 'Discover USB printers first', true]] },
  { id: 'usb-queue-name', tag: 'INPUT', type: 'text', value: '', placeholder: 'EPSON_TM_T20' },
  { id: 'tcp-target-fields', tag: 'DIV', className: 'target-fields', hidden: true },
  { id: 'tcp-host', tag: 'INPUT', type: 'text', value: '', placeholder: '192.168.1.50' },
  { id: 'tcp-port', tag: 'INPUT', type: 'number', value: '9100', min: '1', max: '65535' },
  { id: 'save-printer-btn', tag: 'BUTTON', className: 'btn-primary', type: 'submit', text: 'Add printer' },
  { id: 'printer-form-msg', tag: 'SPAN', className: 'form-msg', text: '', ariaLive: 'polite' },
  { id: 'start-pairing-btn', tag: 'BUTTON', className: 'btn-primary', type: 'button', text: 'Start Pairing' },
  { id: 'pairing-code-box', tag: 'DIV', className: 'pairing-code-box', hidden: true },
  { id: 'pairing-code', tag: 'DIV', className: 'pairing-code', text: '' },
  { id: 'copy-code-btn', tag: 'BUTTON', className: 'btn-secondary', type: 'button', text: 'Copy' },
  { id: 'pairing-countdown', tag: 'SPAN', text: '10:00' },
  { id: 'show-qr-btn', tag: 'BUTTON', className: 'btn-link', type: 'button', text: 'Show QR code' },
  { id: 'qr-box', tag: 'DIV', className: 'qr-box', hidden: true },
  { id: 'qr-image', tag: 'IMG', src: null, alt: 'QR code containing this pairing code' },
  { id: 'pairing-error', tag: 'P', className: 'error-text', hidden: true, text: '' },
];

// The markup around the ids: the document, the header, the cards and their fixed texts.
function readMarkup() {
  const describe = (node) => ({
    id: node.id,
    tag: node.tagName,
    className: node.getAttribute('class') ?? undefined,
    type: node.getAttribute('type') ?? undefined,
    hidden: node.hasAttribute('hidden'),
    text: node.textContent,
    value: node.value,
    placeholder: node.getAttribute('placeholder') ?? undefined,
    min: node.getAttribute('min') ?? undefined,
    max: node.getAttribute('max') ?? undefined,
    src: node.getAttribute('src'),
    alt: node.getAttribute('alt') ?? undefined,
    ariaLive: node.getAttribute('aria-live') ?? undefined,
    options: node.tagName === 'SELECT' ? [...node.options].map((o) => [o.value, o.text, o.selected]) : undefined,
  });
  const main = document.querySelector('body > main.container');
  const cards = [...main.querySelectorAll(':scope > section.card')];
  return {
    lang: document.documentElement.lang,
    charset: document.characterSet,
    viewport: document.querySelector('meta[name=viewport]')?.content,
    title: document.title,
    stylesheets: [...document.querySelectorAll('link[rel=stylesheet]')].map((link) => link.getAttribute('href')),
    lastBodyElement: document.body.lastElementChild.outerHTML,
    bodyChildren: [...document.body.children].map((node) => node.tagName),
    mainChildren: [...main.children].map((node) => `${node.tagName}.${node.className}`),
    header: [...main.querySelector('header.hdr').children].map((node) => `${node.tagName}:${node.id || node.textContent}`),
    cards: cards.map((card) => [card.querySelector('h2').textContent, card.querySelector('h2') === card.firstElementChild]),
    hints: [...document.querySelectorAll('p.hint:not([id])')].map((p) => [p.className, p.innerHTML]),
    toolbar: document.querySelector('.printer-toolbar').parentElement === cards[1],
    fieldGrids: [...document.querySelectorAll('.field-grid')].map((grid) => [...grid.querySelectorAll('input')].map((i) => i.id)),
    formActions: [...document.querySelector('.form-actions').children].map((node) => node.id),
    codeRow: [...document.querySelector('.pairing-code-row').children].map((node) => node.id),
    expiry: document.querySelector('.pairing-expiry').textContent,
    qrBox: [...document.getElementById('qr-box').children].map((node) => node.id || node.className),
    pairingCard: [...cards[2].children].map((node) => node.id || node.tagName),
    inline: {
      scripts: [...document.scripts].filter((script) => !script.src).length,
      styles: document.querySelectorAll('style, [style]').length,
      handlers: [...document.querySelectorAll('*')].flatMap((node) =>
        [...node.attributes].filter((a) => a.name.startsWith('on')).map((a) => a.name),
      ),
    },
    elements: [...document.querySelectorAll('[id]')].map(describe),
  };
}

const FALLBACKS = [
  { name: 'opened as a file', file: true },
  { name: 'served under the policy without the bridge global' },
  { name: 'served under the policy with a bridge global that has no core', initScript: 'window.__DOVREL__ = {};' },
];

describe('the settings page without its command bridge', () => {
  const fx = withPageServer();

  test('the markup holds every element, text and starting state, with no inline script or style', async () => {
    const page = await fx.browser.newPage();
    // Before the script has run: the page as its markup and style sheet make it.
    await page.route('**/pairing.js', (route) => route.abort());
    await page.goto(fx.server.url());
    const markup = await page.evaluate(readMarkup);

    assert.equal(markup.lang, 'en');
    assert.equal(markup.charset, 'UTF-8');
    assert.equal(markup.viewport, 'width=device-width, initial-scale=1.0');
    assert.equal(markup.title, 'Dovrel Print Agent');
    assert.deepEqual(markup.stylesheets, ['styles.css']);
    assert.equal(markup.lastBodyElement, '<script src="pairing.js"></script>');
    assert.deepEqual(markup.bodyChildren, ['MAIN', 'SCRIPT']);
    assert.deepEqual(markup.mainChildren, ['HEADER.hdr', 'SECTION.card', 'SECTION.card', 'SECTION.card']);
    assert.deepEqual(markup.header, ['H1:Dovrel Print Agent', 'SPAN:status-pill']);
    assert.deepEqual(markup.cards, [
      ['Paired devices', true],
      ['Printers', true],
      ['Pair a new device', true],
    ]);
    assert.deepEqual(markup.hints, [
      ['hint', 'Add at least one printer with role <strong>receipt</strong> so the web app can print through this agent.'],
      [
        'hint',
        'Click Start Pairing, then open Dovrel in your browser → Settings → Printer Agent, and enter the code shown here.',
      ],
      ['hint qr-hint', 'For future mobile onboarding — not required for the web app.'],
    ]);
    assert.equal(markup.toolbar, true);
    assert.deepEqual(markup.fieldGrids, [
      ['printer-role', 'printer-label'],
      ['tcp-host', 'tcp-port'],
    ]);
    assert.deepEqual(markup.formActions, ['save-printer-btn', 'printer-form-msg']);
    assert.deepEqual(markup.codeRow, ['pairing-code', 'copy-code-btn']);
    assert.equal(markup.expiry, 'Expires in 10:00 — enter this code in Dovrel now');
    assert.deepEqual(markup.qrBox, ['qr-image', 'hint qr-hint']);
    assert.deepEqual(markup.pairingCard, ['H2', 'P', 'start-pairing-btn', 'pairing-code-box', 'pairing-error']);
    assert.deepEqual(markup.inline, { scripts: 0, styles: 0, handlers: [] });

    const fields = await page.evaluate(() =>
      [...document.querySelectorAll('label.field')].map((label) => [
        label.children[0].tagName,
        label.children[0].textContent,
        label.children[1].id,
      ]),
    );
    assert.deepEqual(fields, [
      ['SPAN', 'Role', 'printer-role'],
      ['SPAN', 'Label', 'printer-label'],
      ['SPAN', 'Connection type', 'printer-target-type'],
      ['SPAN', 'Discovered USB queue', 'usb-queue-select'],
      ['SPAN', 'Or type queue name', 'usb-queue-name'],
      ['SPAN', 'Host', 'tcp-host'],
      ['SPAN', 'Port', 'tcp-port'],
    ]);

    assert.deepEqual(
      markup.elements.map((element) => element.id),
      ELEMENTS.map((element) => element.id),
    );
    for (const [index, expected] of ELEMENTS.entries()) {
      const actual = markup.elements[index];
      for (const [key, value] of Object.entries(expected)) {
        assert.deepEqual(actual[key], value, `${expected.id}: ${key}`);
      }
    }

    // What a person sees at start: only the badge's "Checking…", the USB fields, the role
    // "receipt" and the port 9100; every hidden part really is out of sight.
    for (const id of ['devices-empty', 'printers-empty', 'tcp-target-fields', 'pairing-code-box', 'qr-box', 'pairing-error']) {
      assert.equal((await look(page, id)).shown, false, id);
    }
    for (const id of ['status-pill', 'usb-target-fields', 'usb-queue-name', 'printer-role', 'save-printer-btn']) {
      assert.equal((await look(page, id)).shown, true, id);
    }
    await page.close();
  });

  for (const variant of FALLBACKS) {
    test(`every call fails and the page falls back: ${variant.name}`, async () => {
      const url = variant.file ? pathToFileURL(path.join(UI_DIR, 'index.html')).href : fx.server.url();
      const requestsBefore = fx.server.requests.length;
      const { page, problems } = await openSettingsPage(fx.browser, url, { initScript: variant.initScript });

      // The start-up calls have failed: the printers say so, discovery offers nothing.
      await untilText(page, '#printers-empty', 'Could not load printers right now.');
      await untilText(page, '#usb-queue-select', 'No USB printers discovered');
      assert.equal((await look(page, 'printers-empty')).shown, true);
      assert.equal(await page.locator('#usb-queue-select option').count(), 1);
      assert.equal(await page.inputValue('#usb-queue-select'), '');

      // The badge keeps its first state; the device list stays empty with its hint hidden.
      assert.deepEqual(await look(page, 'status-pill').then(({ text, className }) => ({ text, className })), {
        text: 'Checking…',
        className: 'pill pill-unknown',
      });
      assert.equal(await page.locator('#devices-list > *').count(), 0);
      assert.equal((await look(page, 'devices-empty')).shown, false);
      assert.equal(await page.locator('#printers-list > *').count(), 0);

      // The page's own error for a missing bridge.
      const rejection = await page.evaluate(() =>
        bridgeInvoke('list_printers', {}).then(
          () => null,
          (error) => ({ isError: error instanceof Error, message: error.message }),
        ),
      );
      assert.equal(rejection.isError, true);
      assert.match(rejection.message, /command bridge is not available/);

      // Pairing cannot start; the button is usable again.
      await page.click('#start-pairing-btn');
      await untilText(page, '#pairing-error', 'Could not start pairing — is the agent running correctly?');
      assert.equal((await look(page, 'pairing-error')).shown, true);
      assert.equal((await look(page, 'start-pairing-btn')).disabled, false);
      assert.equal((await look(page, 'pairing-code-box')).shown, false);

      // A save that passes the form's checks reports the bridge error and keeps the fields.
      await page.fill('#printer-label', 'Front counter');
      await page.fill('#usb-queue-name', 'EPSON_TM_T20');
      await page.click('#save-printer-btn');
      await untilText(page, '#printer-form-msg', rejection.message);
      const message = await look(page, 'printer-form-msg');
      assert.equal(message.className, 'form-msg form-msg-error');
      assert.equal(await page.inputValue('#printer-label'), 'Front counter');
      assert.equal((await look(page, 'save-printer-btn')).disabled, false);

      // The toolbar's buttons try again and land in the same states.
      await page.click('#refresh-printers-btn');
      await page.click('#discover-printers-btn');
      await untilText(page, '#printers-empty', 'Could not load printers right now.');
      await untilText(page, '#usb-queue-select', 'No USB printers discovered');

      assert.deepEqual(problems, []);
      if (!variant.file) {
        const fetched = fx.server.requests.slice(requestsBefore).filter((request) => request !== '/favicon.ico');
        assert.deepEqual([...new Set(fetched)].sort(), PAGE_FILES.map((name) => `/${name}`).sort());
        // The policy is in force, so the quiet console above means the page keeps it.
        const refused = await page.evaluate(
          () =>
            new Promise((resolve) => {
              document.addEventListener('securitypolicyviolation', (event) => resolve(event.effectiveDirective));
              new WebSocket('ws://127.0.0.1:7654/');
            }),
        );
        assert.equal(refused, 'connect-src');
      }
      await page.close();
    });
  }
});
