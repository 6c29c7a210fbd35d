// Opens the settings page in a Chromium page and reads it the way a person would: by the
// texts and states on show. Timers run on Playwright's clock when a start time is given.
import fs from 'node:fs';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Agent } from './agent.mjs';
import { fromAgent, installBridge, scripted } from './bridge.mjs';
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

// The origin of the web application's pages in these tests: the agent is told to allow it.
export const WEB_APP_ORIGIN = 'http://localhost:5173';

// For a suite against a running agent: `withPageServer`, and one agent harness that allows
// WEB_APP_ORIGIN, from the suite's start to its end. Returns { server, browser, agent }.
export function withAgentPage() {
  const fixture = withPageServer();
  before(async () => {
    fixture.agent = await Agent.start({ env: { DOVREL_AGENT_DEV_ORIGINS: WEB_APP_ORIGIN } });
  });
  after(async () => {
    await fixture.agent?.stop();
  });
  return fixture;
}

// Takes every printer and device off the agent, through its own commands, between tests.
export async function clearAgent(agent) {
  for (const { id } of (await agent.settings('list_printers')).ok) await agent.settings('remove_printer', { id });
  for (const { deviceId } of (await agent.settings('list_paired_devices')).ok) {
    await agent.settings('revoke_device', { deviceId });
  }
}

// A promise and the function that resolves it, for answers that wait for the test.
export function deferred() {
  let resolve;
  const promise = new Promise((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

// options: { agent (a running agent answers, see `fromAgent`, with `hold`), or answers (a
// table for `scripted`) or answer (a function); time (pause the page's clock there from the
// start), viewport, colorScheme, initScript }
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
  const answer =
    options.answer ??
    (options.agent ? fromAgent(options.agent, options.hold) : null) ??
    (options.answers ? scripted(options.answers) : null);
  const bridge = answer ? await installBridge(page, answer) : null;
  await page.goto(url);
  return { page, bridge, problems };
}

// Holds the calls of chosen commands on their way to the agent until the test lets them go, to
// look at the page while a call is out. Pass `holds.wait` as the page's `hold`.
export class Holds {
  #gates = new Map();

  // The calls of `name` from now on wait until `release(name)`.
  hold(name) {
    this.#gates.set(name, deferred());
  }

  release(name) {
    this.#gates.get(name)?.resolve();
    this.#gates.delete(name);
  }

  wait = (name) => this.#gates.get(name)?.promise;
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

async function untilCount(read, count, what) {
  const deadline = Date.now() + DEADLINE_MS;
  for (;;) {
    const items = await read();
    if (items.length >= count) return items;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${count} ${what}`);
    await sleep(20);
  }
}

// Waits until the page has made `count` calls of a command in all; returns their arguments.
export async function untilCalls(bridge, name, count) {
  return untilCount(() => bridge.of(name), count, `calls of ${name}`);
}

// Waits until `count` calls of a command have had their answers and the page has handled them;
// returns the replies.
export async function untilReplies(bridge, name, count) {
  return untilCount(() => bridge.replies(name), count, `answers to ${name}`);
}

// Puts the page's clock where the agent's is and clicks "Start Pairing"; returns the agent's
// answer ({ pairingCode, expiresAtMs }) once the page shows its code.
export async function startPairing(page, bridge) {
  const count = (await bridge.of('start_pairing')).length;
  await page.clock.setSystemTime(Date.now());
  await page.click('#start-pairing-btn');
  await untilCalls(bridge, 'start_pairing', count + 1);
  await until(page, () => !document.getElementById('pairing-code-box').hidden, Boolean, 'the code box');
  const reply = (await bridge.replies('start_pairing'))[count];
  if (!reply?.ok) throw new Error(`pairing did not start: ${JSON.stringify(reply)}`);
  await untilText(page, '#pairing-code', reply.ok.pairingCode);
  return reply.ok;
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
