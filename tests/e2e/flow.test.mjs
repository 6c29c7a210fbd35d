// A page's whole road through the agent with Node's `ws`: pairing, authentication, print
// jobs to a real TCP printer stand-in, status pushes, revocation and the ways a connection
// is closed.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, describe, test } from 'node:test';

import { Agent, eventually, sleep } from './lib/agent.mjs';
import { Client, TcpSink, pairDevice } from './lib/client.mjs';

const ORIGIN = 'https://app.dovrelcafe.com';

function sha256(text) {
  return crypto.createHash('sha256').update(text, 'utf8').digest('hex');
}

describe('a paired page', () => {
  let sink;
  let agent;
  const tokens = [];

  before(async () => {
    sink = await TcpSink.start();
    agent = await Agent.start({
      printers: [
        { id: 'p-1', role: 'receipt', label: 'Front', target: { type: 'tcp', host: '127.0.0.1', port: sink.port } },
      ],
    });
  });
  after(async () => {
    await agent.stop();
    await sink.stop();
  });

  test('pairs, authenticates, prints to the printer and hears how its job went', async () => {
    const device = await pairDevice(agent, ORIGIN);
    tokens.push(device.token);
    const page = await Client.open(agent.url(), ORIGIN);
    const auth = await page.authenticate(`  ${device.token}\n`);
    assert.deepEqual(auth.payload, { deviceId: device.deviceId });

    const receipt = Buffer.from('\x1b@Dovrel cafe\nFlat white  3.20\n\x1dV\x00', 'latin1');
    const queued = await page.request('print_job', 'job-1', {
      printerRole: 'receipt',
      bytesBase64: receipt.toString('base64'),
      idempotencyKey: 'order-1',
      jobKind: 'receipt',
    });
    assert.equal(queued.type, 'job_queued');
    assert.equal(queued.id, 'job-1');
    assert.deepEqual(Object.keys(queued.payload), [
      'attempts', 'id', 'jobKind', 'lastError', 'maxAttempts', 'printerId', 'role', 'status',
    ]);
    assert.equal(queued.payload.printerId, 'p-1');

    const [delivered] = await sink.waitFor(1);
    assert.deepEqual(delivered, receipt);
    const pushed = await page.next((m) => m.type === 'job_status' && m.payload.status === 'success');
    assert.equal(pushed.payload.id, queued.payload.id);

    const again = await page.request('print_job', 'job-2', {
      printerRole: 'receipt',
      bytesBase64: receipt.toString('base64'),
      idempotencyKey: 'order-1',
    });
    assert.equal(again.payload.id, queued.payload.id);
    const status = await page.request('get_job_status', 's', { jobId: queued.payload.id });
    assert.equal(status.payload.status, 'success');

    const printers = await page.request('get_printers', 'g');
    assert.equal(printers.payload.printers[0].target.port, sink.port);
    page.close();
    await agent.waitForLog('was_new=false');
  });

  test('a device revoked in the settings window loses its open connection\'s rights', async () => {
    const device = await pairDevice(agent, ORIGIN);
    tokens.push(device.token);
    const page = await Client.open(agent.url(), ORIGIN);
    await page.authenticate(device.token);
    assert.match(await agent.revoke(device.deviceId), /^revoked /);

    const refused = await page.request('print_job', 'j', { printerRole: 'receipt', bytesBase64: 'AAAA' });
    assert.equal(refused.payload.code, 'unauthenticated');
    assert.equal(refused.payload.message, 'Send a valid auth message first');
    assert.notEqual(refused.id, 'j');

    // No more status pushes: a job of another page goes by unseen.
    const other = await pairDevice(agent, ORIGIN);
    tokens.push(other.token);
    const watcher = await Client.open(agent.url(), ORIGIN);
    await watcher.authenticate(other.token);
    const before = sink.received.length;
    await watcher.request('print_job', 'w', { printerRole: 'receipt', bytesBase64: 'AAAA' });
    await watcher.next((m) => m.type === 'job_status');
    await sink.waitFor(before + 1);
    assert.equal((await page.request('ping', 'p')).type, 'pong');
    assert.equal(page.messages.filter((m) => m.type === 'job_status').length, 0);
    assert.equal(page.closeEvent, null);

    const late = await Client.open(agent.url(), ORIGIN);
    const denied = await late.request('auth', 'a', { token: device.token });
    assert.equal(denied.type, 'auth_error');
    assert.match(denied.payload.reason, /^Token not recognized \u2014 pairing may have been revoked/);
    assert.equal((await late.closed).code, 1005); // a Close frame without status code
    page.close();
    watcher.close();
  });

  test('logout replies, revokes the device and closes', async () => {
    const device = await pairDevice(agent, ORIGIN);
    tokens.push(device.token);
    const page = await Client.open(agent.url(), ORIGIN);
    await page.authenticate(device.token);
    const reply = await page.request('logout', 'bye');
    assert.deepEqual([reply.type, reply.id, reply.payload], ['logged_out', 'bye', {}]);
    assert.equal((await page.closed).code, 1005);
    await agent.waitForLog(`device logged out (self-service)`);
    const devices = await agent.command('devices', /^devices end$/);
    assert.ok(devices);
    assert.ok(!agent.lines.includes(`device ${device.deviceId}`));
  });

  test('the tenth failed pairing closes the connection', async () => {
    await agent.pairingCode();
    const page = await Client.open(agent.url(), ORIGIN);
    for (let attempt = 1; attempt <= 10; attempt += 1) {
      const reply = await page.request('complete_pairing', `c${attempt}`, { code: 'ZZZZ-ZZZZ' });
      assert.deepEqual(reply.payload, { code: 'pairing_failed', message: 'Incorrect pairing code' });
      if (attempt < 10) assert.equal(page.closeEvent, null);
      await sleep(attempt === 9 ? 0 : 60); // stay well inside the rate limit
    }
    assert.equal((await page.closed).code, 1005);
    await agent.waitForLog(/too many failed pairing attempts, closing connection/);
  });

  test('tokens are nowhere on disk or in the log; the stored list holds their hashes', async () => {
    assert.ok(tokens.length >= 3);
    const stored = await agent.storedText();
    const files = agent.filesText();
    const remaining = JSON.parse(stored).devices.map((d) => d.token_hash);
    for (const token of tokens) {
      assert.ok(!stored.includes(token));
      assert.ok(!files.includes(token), 'a token reached a file');
    }
    assert.ok(remaining.includes(sha256(tokens[0])));
    assert.ok(remaining.every((hash) => /^[0-9a-f]{64}$/.test(hash)));
  });
});

describe('limits', () => {
  let agent;
  before(async () => {
    agent = await Agent.start();
  });
  after(async () => agent.stop());

  test('a message of 65,536 bytes is handled; one of 65,537 ends the connection unanswered', async () => {
    const shell = JSON.stringify({ type: 'ping', id: '', ts: 1 });
    const sized = (n) => JSON.stringify({ type: 'ping', id: 'x'.repeat(n - shell.length), ts: 1 });
    const page = await Client.open(agent.url(), ORIGIN);
    assert.equal(sized(65_536).length, 65_536);
    assert.equal((await page.request('ping', 'warm')).type, 'pong');
    page.send(sized(65_536));
    assert.equal((await page.next()).type, 'pong');

    page.send(sized(65_537));
    const closed = await page.closed;
    assert.equal(closed.code, 1009); // the WebSocket layer's own "message too big"
    assert.equal(page.messages.length, 2);
    await agent.waitForLog('WebSocket read error \u2014 closing');
  });

  test('twenty messages pass inside the first second and the twenty-first is refused', async () => {
    const started = Date.now();
    const page = await Client.open(agent.url(), ORIGIN);
    for (let i = 0; i < 30; i += 1) page.envelope('ping', `p${i}`);
    const replies = [];
    for (let i = 0; i < 30; i += 1) replies.push(await page.next());
    const elapsed = Date.now() - started;
    page.close();
    if (elapsed >= 900) return; // too slow a machine to say which window each fell into
    assert.deepEqual(replies.slice(0, 20).map((r) => r.id), [...Array(20).keys()].map((i) => `p${i}`));
    for (const refused of replies.slice(20)) {
      assert.deepEqual(refused.payload, { code: 'rate_limited', message: 'Too many messages \u2014 slow down' });
    }
    await sleep(1100);
    const fresh = await Client.open(agent.url(), ORIGIN);
    assert.equal((await fresh.request('ping', 'later')).type, 'pong');
    fresh.close();
  });

  test('a page that never authenticates is closed after the real ten seconds', async () => {
    const page = await Client.open(agent.url(), ORIGIN);
    const opened = Date.now();
    const closed = await page.closed;
    const waited = Date.now() - opened;
    assert.equal(closed.code, 1005);
    assert.ok(waited >= 9_500, `closed after ${waited} ms`);
    // Other connections of this agent have ended before: this one's end is found by its id.
    const line = await agent.waitForLog('auth timeout \u2014 closing connection');
    const id = line.match(/connection_id=(\S+)/)[1];
    const end = await agent.waitForLog(`connection ended connection_id=${id} `);
    const seconds = Number(end.match(/duration_secs=(\d+)/)[1]);
    assert.ok(seconds >= 10 && seconds <= 12, end);
  });
});

describe('three hundred status pushes before authentication', () => {
  let sink;
  let agent;
  before(async () => {
    sink = await TcpSink.start();
    agent = await Agent.start({
      authTimeoutMs: 600_000,
      printers: [
        { id: 'p-1', role: 'receipt', label: 'Front', target: { type: 'tcp', host: '127.0.0.1', port: sink.port } },
      ],
    });
    // The first status pass broadcasts the printer coming online; let it go by first.
    await agent.waitForLog('printer status changed');
    await sleep(500);
  });
  after(async () => {
    await agent.stop();
    await sink.stop();
  });

  test('a late authenticator learns it lost 44 and gets the 256 newest in order', async () => {
    const late = await Client.open(agent.url(), ORIGIN);
    assert.equal((await late.request('ping', 'ready')).type, 'pong');

    const device = await pairDevice(agent, ORIGIN);
    const watcher = await Client.open(agent.url(), ORIGIN);
    await watcher.authenticate(device.token);
    // Twenty pages of fifteen jobs each, every page inside its own rate limit.
    const pages = [];
    for (let p = 0; p < 20; p += 1) {
      const page = await Client.open(agent.url(), ORIGIN);
      await page.authenticate(device.token);
      pages.push(page);
    }
    for (const [p, page] of pages.entries()) {
      for (let j = 0; j < 15; j += 1) {
        page.envelope('print_job', `${p}-${j}`, { printerRole: 'receipt', bytesBase64: 'QUJD' });
      }
    }
    const pushed = await eventually(() => {
      const statuses = watcher.messages.filter((m) => m.type === 'job_status');
      return statuses.length >= 300 && statuses;
    }, '300 job_status pushes', 240_000);
    assert.equal(pushed.length, 300);

    await late.authenticate(device.token);
    const delivered = [];
    for (let i = 0; i < 256; i += 1) delivered.push(await late.next((m) => m.type === 'job_status'));
    assert.deepEqual(
      delivered.map((m) => m.id),
      pushed.slice(44).map((m) => m.id),
    );
    await agent.waitForLog(/connection lagged behind printer status broadcasts connection_id=\S+ skipped=44$/);
    await sleep(200);
    assert.equal(late.messages.filter((m) => m.type === 'job_status').length, 256);
    for (const page of [late, watcher, ...pages]) page.close();
  });
});

// As a page does that pairs and is closed at once: its Close follows the request, and its TCP
// connection stays open while it waits for the agent's answering Close.
for (const store of ['memory', 'private-keyring']) {
  test(`a page that closes right after complete_pairing leaves no device behind (${store} store)`, async () => {
    const agent = await Agent.start({ store });
    try {
      const code = await agent.pairingCode();
      const page = await Client.open(agent.url(), ORIGIN);
      // Both frames in one write, so that the Close has surely arrived when the answer is
      // ready however fast the store is.
      const tcp = page.socket._socket;
      tcp.cork();
      page.envelope('complete_pairing', 'pair', { code });
      page.socket.close(1000);
      tcp.uncork();
      await agent.waitForLog('connection ended');
      assert.match(agent.log(), /pairing answer could not be delivered \u2014 removing the new device/);
      assert.deepEqual(JSON.parse(await agent.storedText()), { devices: [] });
      assert.equal(page.messages.length, 0);
      page.close();
    } finally {
      await agent.stop();
    }
  });
}
