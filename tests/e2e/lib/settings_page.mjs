// Opens the settings page in a Chromium page and reads it the way a person would: by the
// texts and states on show. Timers run on Playwright's clock when a start time is given.
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

import { installBridge, scripted } from './bridge.mjs';
import { launchChromium } from './browser.mjs';
import { PageServer } from './page_server.mjs';

export const ARTIFACT_DIR =
  process.env.DOVREL_ARTIFACT_DIR ??
  path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../artifacts');

// A fixed calendar time for pages on Playwright's clock.
export const T0 = Date.UTC(2025, 4, 6, 9, 30, 0);

const DEADLINE_MS = 30_000;

async function sleep(ms) {
  await new Promise((resolve) => setTimeout(resolve, ms));
}

// For a suite: the page's files served on 127.0.0.1 and one browser, from the suite's start
// to its end. Returns { server, browser }, filled in once the suite starts.
export function withPageServer() {
  const fixture = {};
  before(async () => {
    fixture.server = await PageServer.start();
    fixture.browser = await launchChromium();
  });
  after(async () => {
    await fixture.browser?.close();
    await fixture.server?.stop();
  });
  return fixture;
}

// A promise and the function that resolves it, for answers that wait for the test.
export function deferred() {
  let resolve;
  const promise = new Promise((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

// options: { answers (a table for `scripted`) or answer (a function), time (pause the page's
// clock there from the start), viewport, colorScheme, initScript }
export async function openSettingsPage(context, url, options = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    // Chromium asks every http origin for a favicon; the page set has none.
    if (message.type() === 'error' && !message.location().url.endsWith('/favicon.ico')) {
      problems.push(`console: ${message.text()}`);
    }
  });
  if (options.viewport) await page.setViewportSize(options.viewport);
  if (options.colorScheme) await page.emulateMedia({ colorScheme: options.colorScheme });
  if (options.time !== undefined) {
    // Installed a little earlier, as the clock runs on until it is paused.
    await page.clock.install({ time: options.time - 10_000 });
    await page.clock.pauseAt(options.time);
  }
  if (options.initScript) await page.addInitScript(options.initScript);
  const answer = options.answer ?? (options.answers ? scripted(options.answers) : null);
  const bridge = answer ? await installBridge(page, answer) : null;
  await page.goto(url);
  return { page, bridge, problems };
}

// Polls `read` in the page until `accept` takes its value; returns the value.
export async function until(page, read, accept, what = String(read), arg = undefined) {
  const deadline = Date.now() + DEADLINE_MS;
  let value;
  for (;;) {
    value = await page.evaluate(read, arg);
    if (accept(value)) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last ${JSON.stringify(value)}`);
    await sleep(20);
  }
}

// Waits until the element's text is `expected` (a text or a RegExp).
export async function untilText(page, selector, expected) {
  const matches = (text) => (expected instanceof RegExp ? expected.test(text) : text === expected);
  return until(page, (s) => document.querySelector(s)?.textContent ?? null, matches, `${selector} = ${expected}`, selector);
}

// Waits until the page has made `count` calls of a command in all; returns their arguments.
export async function untilCalls(bridge, name, count) {
  const deadline = Date.now() + DEADLINE_MS;
  for (;;) {
    const calls = await bridge.of(name);
    if (calls.length >= count) return calls;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${count} calls of ${name}`);
    await sleep(20);
  }
}

// What a person sees of one element: shown or not, its text, classes, disabled, value.
export async function look(page, id) {
  return page.evaluate((id) => {
    const node = document.getElementById(id);
    return {
      shown: node.getClientRects().length > 0,
      text: node.textContent,
      className: node.className,
      disabled: node.disabled,
      value: node.value,
    };
  }, id);
}

// The device or printer rows as texts: [label, meta, [button texts]].
export async function rows(page, listId) {
  return page.evaluate(
    (listId) =>
      [...document.getElementById(listId).children].map((row) => [
        row.querySelector('.device-label, .printer-label').textContent,
        row.querySelector('.device-meta, .printer-meta').textContent,
        [...row.querySelectorAll('button')].map((button) => button.textContent),
      ]),
    listId,
  );
}

// Tells the page that the window was hidden or shown again, as the window does when it is
// closed to the tray or brought back.
export async function setVisibility(page, state) {
  await page.evaluate((state) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => state });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => state === 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
}

export function saveArtifact(name, bytes) {
  fs.mkdirSync(ARTIFACT_DIR, { recursive: true });
  const file = path.join(ARTIFACT_DIR, name);
  fs.writeFileSync(file, bytes);
  return file;
}
