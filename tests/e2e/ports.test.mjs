// Which port the endpoint ends up on, and what happens when none is free.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import net from 'node:net';
import { test } from 'node:test';

import { Agent, freePorts } from './lib/agent.mjs';
import { Client, pairDevice } from './lib/client.mjs';

const ORIGIN = 'https://app.dovrelcafe.com';

async function hold(port) {
  const server = net.createServer();
  server.listen(port, '127.0.0.1');
  await once(server, 'listening');
  return server;
}

test('with every port taken the server logs each one and gives up with the last error', async () => {
  const ports = await freePorts(7);
  const holders = await Promise.all(ports.map(hold));
  const agent = await Agent.start({ ports, waitForListening: false, env: { DOVREL_AGENT_LOG: 'debug' } });
  try {
    const failure = await agent.waitForLog('WebSocket server failed to start');
    assert.match(
      failure,
      / ERROR dovrel_print_agent_lib: WebSocket server failed to start \u2014 agent cannot receive print jobs error=Address already in use \(os error 98\)$/,
    );
    const tried = agent
      .logLines()
      .filter((line) => line.includes('port unavailable, trying next'))
      .map((line) => Number(line.match(/ port=(\d+) /)[1]));
    assert.deepEqual(tried, ports);
    assert.equal(agent.countLog('WebSocket server listening'), 0);
    // The rest of the agent runs on.
    assert.match(await agent.command('pair', /^pairing code /), /^pairing code [2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}$/);
  } finally {
    await agent.stop();
    for (const server of holders) server.close();
  }
});

test('a taken port moves the server to the next one, and only the INFO line shows by default', async () => {
  const [taken, next] = await freePorts(2);
  const holder = await hold(taken);
  const agent = await Agent.start({ ports: [taken, next] });
  try {
    assert.equal(agent.port, next);
    assert.equal(agent.countLog('port unavailable'), 0);
    const page = await Client.open(agent.url(), ORIGIN);
    assert.equal((await page.request('ping', 'p')).type, 'pong');
    page.close();
  } finally {
    await agent.stop();
    holder.close();
  }
});

test('the built-in range is 7654 to 7660 on the IPv4 loopback only', async () => {
  const agent = await Agent.start({ defaultPorts: true });
  try {
    assert.ok(agent.port >= 7654 && agent.port <= 7660, `listening on ${agent.port}`);
    const probe = net.connect(agent.port, '::1');
    const outcome = await new Promise((resolve) => {
      probe.once('connect', () => resolve('connected'));
      probe.once('error', () => resolve('refused'));
    });
    probe.destroy();
    assert.equal(outcome, 'refused', 'nothing answers on ::1');
  } finally {
    await agent.stop();
  }
});

test('with the desktop keyring as the store the paired list there holds only token hashes', async () => {
  const agent = await Agent.start({ store: 'private-keyring' });
  try {
    const device = await pairDevice(agent, ORIGIN);
    const page = await Client.open(agent.url(), ORIGIN);
    await page.authenticate(device.token);
    page.close();
    const stored = JSON.parse(await agent.storedText());
    assert.equal(stored.devices.length, 1);
    assert.equal(stored.devices[0].device_id, device.deviceId);
    assert.match(stored.devices[0].token_hash, /^[0-9a-f]{64}$/);
    assert.ok(!JSON.stringify(stored).includes(device.token));
    assert.ok(!agent.filesText().includes(device.token));
  } finally {
    await agent.stop();
  }
});
