// A real page in headless Chromium, served from an origin the agent is told to allow, uses
// the browser's own WebSocket to pair, authenticate, print and hear back.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';

import { Agent } from './lib/agent.mjs';
import { launchChromium } from './lib/browser.mjs';
import { TcpSink } from './lib/client.mjs';

// The page's own helpers: one WebSocket at a time, every message kept.
const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>Till</title></head><body>
<p id="state">idle</p>
<script>
  window.link = {
    socket: null,
    messages: [],
    closed: null,
    open(url) {
      return new Promise((resolve) => {
        this.messages = [];
        this.closed = null;
        this.socket = new WebSocket(url);
        this.socket.onmessage = (event) => this.messages.push(JSON.parse(event.data));
        this.socket.onopen = () => resolve('open');
        this.socket.onclose = (event) => {
          this.closed = { code: event.code, clean: event.wasClean };
          resolve('closed');
        };
      });
    },
    send(type, id, payload) {
      this.socket.send(JSON.stringify({ type, id, ts: Date.now(), payload }));
    },
    async next(test, timeoutMs = 60000) {
      const until = Date.now() + timeoutMs;
      for (;;) {
        const found = this.messages.find(test);
        if (found) return found;
        if (Date.now() > until) throw new Error('no such message: ' + JSON.stringify(this.messages));
        await new Promise((r) => setTimeout(r, 20));
      }
    },
  };
</script></body></html>`;

async function serve() {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    response.end(PAGE);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

describe('a page in Chromium', () => {
  let allowed;
  let refused;
  let sink;
  let agent;
  let browser;

  before(async () => {
    allowed = await serve();
    refused = await serve();
    sink = await TcpSink.start();
    agent = await Agent.start({
      env: { DOVREL_AGENT_DEV_ORIGINS: `${allowed.origin}, http://localhost:1` },
      printers: [
        { id: 'p-k', role: 'kitchen', label: 'Kitchen', target: { type: 'tcp', host: '127.0.0.1', port: sink.port } },
      ],
    });
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await agent.stop();
    await sink.stop();
    allowed.server.close();
    refused.server.close();
  });

  test('pairs with a code, authenticates, prints and receives job_status pushes', async () => {
    const page = await browser.newPage();
    await page.goto(`${allowed.origin}/`);
    const code = await agent.pairingCode();
    const url = agent.url();

    const paired = await page.evaluate(
      async ({ url, code }) => {
        if ((await link.open(url)) !== 'open') return { failed: link.closed };
        link.send('complete_pairing', 'pair-1', { code: code.toLowerCase(), label: 'Till 1' });
        const reply = await link.next((m) => m.id === 'pair-1');
        link.socket.close();
        return reply;
      },
      { url, code },
    );
    assert.equal(paired.type, 'pairing_complete', JSON.stringify(paired));
    const { deviceId, token } = paired.payload;

    const receipt = Buffer.from('\x1b@Kitchen: 2x soup\n\x1dV\x00', 'latin1');
    const run = await page.evaluate(
      async ({ url, token, bytes }) => {
        await link.open(url);
        link.send('auth', 'a-1', { token });
        const auth = await link.next((m) => m.id === 'a-1');
        link.send('print_job', 'j-1', { printerRole: 'kitchen', bytesBase64: bytes, jobKind: 'order' });
        const queued = await link.next((m) => m.id === 'j-1');
        const done = await link.next((m) => m.type === 'job_status' && m.payload.status === 'success');
        return { auth, queued, done };
      },
      { url, token, bytes: receipt.toString('base64') },
    );
    assert.deepEqual(run.auth.payload, { deviceId });
    assert.equal(run.queued.type, 'job_queued');
    assert.equal(run.queued.payload.status, 'queued');
    assert.equal(run.done.payload.id, run.queued.payload.id);
    assert.equal(run.done.payload.jobKind, 'order');
    const [bytes] = await sink.waitFor(1);
    assert.deepEqual(bytes, receipt);
    await agent.waitForLog(`handshake accepted: origin allowed origin="${allowed.origin}"`);
    await page.close();
  });

  test('a page on an origin that is not listed cannot connect', async () => {
    const page = await browser.newPage();
    await page.goto(`${refused.origin}/`);
    const outcome = await page.evaluate(async (url) => {
      const state = await link.open(url);
      return { state, closed: link.closed };
    }, agent.url());
    assert.equal(outcome.state, 'closed');
    assert.equal(outcome.closed.code, 1006);
    await agent.waitForLog(`handshake rejected: origin not allowed origin="${refused.origin}"`);
    await page.close();
  });
});
