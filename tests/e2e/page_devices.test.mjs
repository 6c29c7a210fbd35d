// The paired-device card and the page's polls. The page talks to a running agent, and devices
// pair over the agent's WebSocket as the web app pairs them; the page's timers run on
// Playwright's clock, which is put relative to the agent's times of use. A small script answers
// only what no agent answers (a device never used, a failed list).
import assert from 'node:assert/strict';
import { beforeEach, describe, test } from 'node:test';

import { completePairing } from './lib/client.mjs';
import {
  clearAgent,
  look,
  openSettingsPage,
  rows,
  setVisibility,
  T0,
  untilCalls,
  untilText,
  WEB_APP_ORIGIN,
  withAgentPage,
} from './lib/settings_page.mjs';

const badge = async (page) => {
  const { text, className } = await look(page, 'status-pill');
  return [text, className];
};

// One browser and one agent for the file.
const fx = withAgentPage();

describe('the paired-device card against the agent', () => {
  beforeEach(async () => {
    await clearAgent(fx.agent);
  });

  const open = () => openSettingsPage(fx.browser, fx.server.url(), { time: Date.now(), agent: fx.agent });
  // Pairs a device as the web app does, with a code the agent issued; returns its id.
  const pair = async (details) =>
    (await completePairing(fx.agent, WEB_APP_ORIGIN, { code: await fx.agent.pairingCode(), ...details })).deviceId;
  const devices = async () => (await fx.agent.settings('list_paired_devices')).ok;

  test('rows, the badge and the last-used times follow the agent’s device list', async () => {
    const { page, bridge, problems } = await open();
    // Each device poll fires 2 s after the last on the page's clock.
    const poll = async () => {
      const lists = (await bridge.of('list_paired_devices')).length;
      await page.clock.runFor(2000);
      await untilCalls(bridge, 'list_paired_devices', lists + 1);
      await bridge.settled();
    };

    await untilText(page, '#status-pill', 'Not paired');
    assert.deepEqual(await badge(page), ['Not paired', 'pill pill-unpaired']);
    assert.equal((await look(page, 'devices-empty')).shown, true);
    assert.deepEqual(await rows(page, 'devices-list'), []);

    // A page that paired without a label is named for the web app.
    await pair({ label: '' });
    await poll();
    assert.deepEqual(await badge(page), ['Paired', 'pill pill-paired']);
    assert.equal((await look(page, 'devices-empty')).shown, false);
    assert.deepEqual(await rows(page, 'devices-list'), [['Dovrel Web App', 'Last used just now', ['Revoke']]]);

    await pair({ label: 'Front till', cafeId: 'cafe-3', shopId: 'shop-7' });
    await pair({ label: 'Bar', shopId: '' });
    await poll();
    assert.deepEqual(await badge(page), ['Paired (3)', 'pill pill-paired']);
    assert.deepEqual(await rows(page, 'devices-list'), [
      ['Dovrel Web App', 'Last used just now', ['Revoke']],
      ['Front till', 'Shop: shop-7 · Last used just now', ['Revoke']],
      ['Bar', 'Last used just now', ['Revoke']],
    ]);

    // The texts age by themselves: each poll draws the list again, measured from the time the
    // agent last saw the device.
    const { lastUsedAtMs } = (await devices())[1];
    const table = [
      // [page's time after the device's last use, text]
      [-5000, 'just now'],
      [59_999, 'just now'],
      [60_000, '1m ago'],
      [90_000, '1m ago'],
      [3_599_999, '59m ago'],
      [3_600_000, '1h ago'],
      [86_399_999, '23h ago'],
      [86_400_000, '1d ago'],
    ];
    for (const [after, text] of table) {
      await page.clock.setSystemTime(lastUsedAtMs + after - 2000);
      await poll();
      assert.equal(await page.textContent('#devices-list > :nth-child(2) .device-meta'), `Shop: shop-7 · Last used ${text}`, String(after));
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('Revoke revokes that device on the agent and lists the devices again, also when it fails', async () => {
    const front = await pair({ label: 'Front till' });
    const bar = await pair({ label: 'Bar' });
    const { page, bridge, problems } = await open();
    await untilText(page, '#status-pill', 'Paired (2)');

    // The clock stands still: every list after the first comes from a revoke.
    await page.locator('#devices-list > :nth-child(2) .btn-revoke').click();
    await untilText(page, '#status-pill', 'Paired');
    assert.deepEqual(await bridge.of('revoke_device'), [{ deviceId: bar }]);
    assert.equal((await bridge.of('list_paired_devices')).length, 2);
    assert.deepEqual((await devices()).map(({ deviceId }) => deviceId), [front]);

    // Revoked meanwhile elsewhere (the tray, another window): the agent refuses, the page lets
    // it be and shows the list as it now is.
    assert.match(await fx.agent.revoke(front), /^revoked /);
    await page.locator('#devices-list > :nth-child(1) .btn-revoke').click();
    await untilCalls(bridge, 'list_paired_devices', 3);
    await bridge.settled();
    assert.deepEqual((await bridge.replies('revoke_device')).at(-1), { error: 'Unknown device' });
    assert.deepEqual(await rows(page, 'devices-list'), []);
    assert.deepEqual(await badge(page), ['Not paired', 'pill pill-unpaired']);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the polls run while the page is visible, stop when hidden and refresh at once when shown', async () => {
    const { page, bridge, problems } = await open();
    const counts = async () => {
      const calls = await bridge.calls();
      const count = (name) => calls.filter((call) => call.name === name).length;
      return [count('list_paired_devices'), count('list_printers'), count('discover_usb_printers')];
    };
    await untilText(page, '#status-pill', 'Not paired');
    assert.deepEqual(await counts(), [1, 1, 1], 'each list once at start');

    await page.clock.runFor(2000);
    assert.deepEqual(await counts(), [2, 1, 1]);
    await page.clock.runFor(3000);
    assert.deepEqual(await counts(), [3, 2, 1], 'devices every 2 s, printers every 5 s');

    await setVisibility(page, 'hidden');
    await page.clock.runFor(20_000);
    assert.deepEqual(await counts(), [3, 2, 1], 'nothing while hidden');

    // Shown again: all three lists at once, then one timer of each kind, even when the page
    // hears twice that it is visible.
    await setVisibility(page, 'visible');
    assert.deepEqual(await counts(), [4, 3, 2]);
    await setVisibility(page, 'visible');
    assert.deepEqual(await counts(), [5, 4, 3]);
    await page.clock.runFor(2000);
    assert.deepEqual(await counts(), [6, 4, 3]);
    await page.clock.runFor(3000);
    assert.deepEqual(await counts(), [7, 5, 3]);

    // Hidden twice, shown once: still one timer of each kind.
    await setVisibility(page, 'hidden');
    await setVisibility(page, 'hidden');
    await setVisibility(page, 'visible');
    await page.clock.runFor(10_000);
    assert.deepEqual(await counts(), [13, 8, 4]);
    await bridge.settled();
    assert.deepEqual(problems, []);
    await page.close();
  });
});

// Every device the agent lists has been used (pairing counts as a use), and its list never
// fails: those come from a script.
describe('the paired-device card with answers no agent gives', () => {
  test('a device never used reads "never"; a failed list leaves the last rendering', async () => {
    let reply = {
      ok: [{ deviceId: 'd-1', label: 'Front till', cafeId: null, shopId: null, createdAtMs: T0, lastUsedAtMs: 0 }],
    };
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: { list_paired_devices: () => reply, list_printers: { ok: [] } },
    });
    await untilText(page, '#status-pill', 'Paired');
    assert.deepEqual(await rows(page, 'devices-list'), [['Front till', 'Last used never', ['Revoke']]]);

    reply = { error: 'Could not read the device list' };
    await page.clock.runFor(2000);
    await untilCalls(bridge, 'list_paired_devices', 2);
    await bridge.settled();
    assert.deepEqual(await badge(page), ['Paired', 'pill pill-paired']);
    assert.deepEqual(await rows(page, 'devices-list'), [['Front till', 'Last used never', ['Revoke']]]);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
