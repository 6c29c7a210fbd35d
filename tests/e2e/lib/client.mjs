// A page's side of the connection, with Node's `ws`: every message kept in arrival order.
import { once } from 'node:events';
import net from 'node:net';
import WebSocket from 'ws';

import { DEADLINE_MS, eventually } from './agent.mjs';

export class Client {
  static async open(url, origin, options = {}) {
    const client = new Client(url, origin, options);
    await client.opened;
    return client;
  }

  constructor(url, origin, options) {
    this.messages = [];
    this.pings = 0;
    this.closeEvent = null;
    this.socket = new WebSocket(url, { origin, perMessageDeflate: false, ...options });
    this.opened = new Promise((resolve, reject) => {
      this.socket.once('open', resolve);
      this.socket.once('error', reject);
      this.socket.once('unexpected-response', (request, response) =>
        reject(new Error(`refused with HTTP ${response.statusCode}`)),
      );
    });
    this.socket.on('message', (data, isBinary) => {
      this.messages.push(isBinary ? data : JSON.parse(data.toString('utf8')));
    });
    this.socket.on('ping', () => {
      this.pings += 1;
    });
    this.closed = new Promise((resolve) => {
      this.socket.on('close', (code, reason) => {
        this.closeEvent = { code, reason: reason.toString() };
        resolve(this.closeEvent);
      });
    });
    this.socket.on('error', () => {});
    this.read = 0;
  }

  send(message) {
    this.socket.send(typeof message === 'string' ? message : JSON.stringify(message));
  }

  envelope(type, id, payload) {
    const message = { type, id, ts: Date.now() };
    if (payload !== undefined) message.payload = payload;
    this.send(message);
  }

  // The next message not read yet (optionally the next one that `matches`).
  async next(matches = () => true, timeoutMs = DEADLINE_MS) {
    return eventually(
      () => {
        while (this.read < this.messages.length) {
          const message = this.messages[this.read++];
          if (matches(message)) return message;
        }
        return null;
      },
      'a message',
      timeoutMs,
    );
  }

  async request(type, id, payload) {
    this.envelope(type, id, payload);
    return this.next();
  }

  async authenticate(token) {
    const reply = await this.request('auth', 'auth', { token });
    if (reply.type !== 'auth_ok') throw new Error(`auth failed: ${JSON.stringify(reply)}`);
    return reply;
  }

  close() {
    this.socket.terminate();
  }

  // Closes as a page does that goes away: with a close frame, once the agent has answered it.
  async closeCleanly() {
    this.socket.close(1000);
    await this.closed;
  }
}

// Completes pairing as the web application does, over a fresh connection: `pairing` holds the
// code and may hold cafeId, shopId and label. Returns { deviceId, token }.
export async function completePairing(agent, origin, pairing) {
  const client = await Client.open(agent.url(), origin);
  const reply = await client.request('complete_pairing', 'pair', pairing);
  client.close();
  if (reply.type !== 'pairing_complete') throw new Error(`pairing failed: ${JSON.stringify(reply)}`);
  return reply.payload;
}

// Pairs a new device with a code from the harness and returns { deviceId, token }.
export async function pairDevice(agent, origin) {
  return completePairing(agent, origin, { code: await agent.pairingCode() });
}

// A network printer stand-in: keeps the bytes of every connection once its peer closed it.
export class TcpSink {
  static async start() {
    const sink = new TcpSink();
    sink.server.listen(0, '127.0.0.1');
    await once(sink.server, 'listening');
    sink.port = sink.server.address().port;
    return sink;
  }

  constructor() {
    this.received = [];
    this.server = net.createServer((socket) => {
      const chunks = [];
      socket.on('data', (chunk) => chunks.push(chunk));
      socket.on('end', () => {
        // A status probe connects and leaves without a byte: only jobs count.
        if (chunks.length > 0) this.received.push(Buffer.concat(chunks));
        socket.end();
      });
      socket.on('error', () => {});
    });
  }

  async waitFor(count) {
    return eventually(() => this.received.length >= count && this.received, `${count} deliveries`);
  }

  async stop() {
    this.server.close();
  }
}

// A raw TCP exchange: sends `request` and returns every byte until the agent closes.
export async function rawExchange(port, request) {
  const socket = net.connect(port, '127.0.0.1');
  await once(socket, 'connect');
  const chunks = [];
  socket.on('data', (chunk) => chunks.push(chunk));
  socket.write(request);
  let timer;
  await Promise.race([
    once(socket, 'close'),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('no close')), DEADLINE_MS);
    }),
  ]).finally(() => clearTimeout(timer));
  return Buffer.concat(chunks).toString('latin1');
}
