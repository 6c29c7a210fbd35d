// The paired-device card and the page's polls, with the command bridge answered by a small
// script per test and the page's timers on Playwright's clock.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  look,
  openSettingsPage,
  rows,
  setVisibility,
  T0,
  untilCalls,
  untilText,
  withPageServer,
} from './lib/settings_page.mjs';

const device = (deviceId, label, lastUsedAtMs, shopId = null) => ({
  deviceId,
  label,
  cafeId: shopId ? 'cafe-1' : null,
  shopId,
  createdAtMs: T0 - 86_400_000,
  lastUsedAtMs,
});

const badge = async (page) => {
  const { text, className } = await look(page, 'status-pill');
  return [text, className];
};

describe('the paired-device card', () => {
  const fx = withPageServer();

  test('rows, the badge and the last-used times follow each device list', async () => {
    let devices = { ok: [] };
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: { list_paired_devices: () => devices, list_printers: { ok: [] } },
    });
    const poll = async (next, badgeText) => {
      devices = next;
      await page.clock.runFor(2000);
      await untilText(page, '#status-pill', badgeText);
    };

    await untilText(page, '#status-pill', 'Not paired');
    assert.deepEqual(await badge(page), ['Not paired', 'pill pill-unpaired']);
    assert.equal((await look(page, 'devices-empty')).shown, true);
    assert.deepEqual(await rows(page, 'devices-list'), []);

    // The next poll, which draws the table, fires 4 s after the start.
    const now = T0 + 4000;
    await poll({ ok: [device('d-1', '', 0)] }, 'Paired');
    assert.deepEqual(await badge(page), ['Paired', 'pill pill-paired']);
    assert.equal((await look(page, 'devices-empty')).shown, false);
    assert.deepEqual(await rows(page, 'devices-list'), [['Dovrel Web App', 'Last used never', ['Revoke']]]);

    const table = [
      // [label, shop, last used, meta]
      ['Front till', 'shop-7', now - 90_000, 'Shop: shop-7 · Last used 1m ago'],
      ['Bar', '', now - 59_999, 'Last used just now'],
      ['Terrace', null, now - 60_000, 'Last used 1m ago'],
      ['Office', null, now - 3_599_999, 'Last used 59m ago'],
      ['Kitchen', null, now - 3_600_000, 'Last used 1h ago'],
      ['Back', null, now - 86_399_999, 'Last used 23h ago'],
      ['Old', null, now - 86_400_000, 'Last used 1d ago'],
      ['Ahead', null, now + 5000, 'Last used just now'],
      ['Aging', null, now - 30_000, 'Last used just now'],
    ];
    await poll({ ok: table.map(([label, shop, used], i) => device(`d-${i}`, label, used, shop)) }, 'Paired (9)');
    assert.deepEqual(
      await rows(page, 'devices-list'),
      table.map(([label, , , meta]) => [label, meta, ['Revoke']]),
    );

    // The texts age by themselves: each poll draws the list again. 30 s later "Aging" was
    // last used a minute ago.
    await page.clock.runFor(30_000);
    await untilText(page, '#devices-list > :last-child .device-meta', 'Last used 1m ago');

    // A failed list leaves the last rendering as it was, the badge included.
    devices = { error: 'Could not read the device list' };
    await page.clock.runFor(2000);
    await bridge.settled();
    assert.deepEqual(await badge(page), ['Paired (9)', 'pill pill-paired']);
    assert.equal((await rows(page, 'devices-list')).length, 9);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('Revoke asks to revoke that device and lists the devices again, also when it fails', async () => {
    let devices = [device('d-1', 'Front till', T0), device('d-2', 'Bar', T0)];
    const revokes = [];
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: {
        list_paired_devices: () => ({ ok: devices }),
        list_printers: { ok: [] },
        revoke_device: ({ deviceId }) => {
          revokes.push(deviceId);
          if (deviceId === 'd-1') return { error: 'Unknown device' };
          devices = devices.filter((entry) => entry.deviceId !== deviceId);
          return { ok: null };
        },
      },
    });
    await untilText(page, '#status-pill', 'Paired (2)');

    // The clock stands still: every list after the first comes from a revoke.
    await page.locator('#devices-list > :nth-child(2) .btn-revoke').click();
    await untilText(page, '#status-pill', 'Paired');
    assert.deepEqual(await bridge.of('revoke_device'), [{ deviceId: 'd-2' }]);
    assert.equal((await bridge.of('list_paired_devices')).length, 2);

    await page.locator('#devices-list > :nth-child(1) .btn-revoke').click();
    await untilCalls(bridge, 'list_paired_devices', 3);
    await bridge.settled();
    assert.deepEqual(revokes, ['d-2', 'd-1']);
    assert.deepEqual(await rows(page, 'devices-list'), [['Front till', 'Last used just now', ['Revoke']]]);
    assert.deepEqual(await badge(page), ['Paired', 'pill pill-paired']);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the polls run while the page is visible, stop when hidden and refresh at once when shown', async () => {
    const { page, bridge, problems } = await openSettingsPage(fx.browser, fx.server.url(), {
      time: T0,
      answers: {
        list_paired_devices: { ok: [] },
        list_printers: { ok: [] },
        discover_usb_printers: { ok: [] },
      },
    });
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
    assert.deepEqual(problems, []);
    await page.close();
  });
});
