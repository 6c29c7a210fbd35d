// Loads that make the agent log as fast as a page or a crowd of pages can, and what the
// agent's log files weigh: for the tests and the benchmark of the log's volume.
import fs from 'node:fs';
import path from 'node:path';

import { eventually, sleep } from './agent.mjs';
import { Client } from './client.mjs';

// The bytes of every daily log file of the agent's data directory.
export function logBytes(agent) {
  if (!fs.existsSync(agent.dataDir)) return 0;
  return fs
    .readdirSync(agent.dataDir)
    .filter((name) => name.startsWith('dovrel-print-agent.log'))
    .reduce((sum, name) => sum + fs.statSync(path.join(agent.dataDir, name)).size, 0);
}

const IN_FLIGHT = 1_000;
// Binary frames are told handled only a batch at a time, by the Pong to a Ping after it:
// enough batches in flight to keep the agent busy meanwhile.
const BINARY_IN_FLIGHT = 10_000;
const BATCH = 100;

export class Flooder {
  // Opens a connection (authenticated with `token`, if given) and starts sending `frame`: a
  // text as text frames, a Buffer as binary frames.
  static async open(agent, origin, frame, token) {
    const page = await Client.open(agent.url(), origin);
    if (token) await page.authenticate(token);
    return new Flooder(page, frame);
  }

  constructor(page, frame) {
    this.page = page;
    this.sent = 0;
    this.answers = 0;
    this.binary = typeof frame !== 'string';
    // Counted only: a flood's answers are many and all alike.
    page.socket.removeAllListeners('message');
    page.socket.on('message', () => {
      this.answers += 1;
    });
    // Binary frames get no answer; a Ping after each batch of them does, once the agent has
    // read the batch.
    page.socket.on('pong', () => {
      this.answers += BATCH;
    });
    this.running = true;
    this.pumping = this.#pump(frame);
  }

  async #pump(frame) {
    while (this.running && this.page.socket.readyState === 1) {
      for (let i = 0; i < BATCH; i += 1) this.page.socket.send(frame);
      this.sent += BATCH;
      if (this.binary) this.page.socket.ping();
      // Enough in flight to keep the agent busy, without piling frames up in the sockets'
      // buffers, which the agent would still be working through long after the flood.
      const inFlight = this.binary ? BINARY_IN_FLIGHT : IN_FLIGHT;
      while (this.running && this.sent - this.answers > inFlight) await sleep(1);
      await new Promise((resolve) => setImmediate(resolve));
    }
  }

  // Stops sending and waits until every frame sent has been answered.
  async drain() {
    this.running = false;
    await this.pumping;
    await eventually(() => this.answers >= this.sent, 'an answer to every frame sent');
  }

  close() {
    this.running = false;
    this.page.close();
  }
}

// `parallel` loops, each running one short connection's life (`life`, an async function of
// the agent's URL) after the other until stopped; `lives` counts those completed.
export class Churn {
  constructor(agent, parallel, life) {
    this.lives = 0;
    this.running = true;
    this.loops = Array.from({ length: parallel }, () => this.#loop(agent.url(), life));
  }

  async #loop(url, life) {
    while (this.running) {
      try {
        await life(url);
        this.lives += 1;
      } catch {
        await sleep(10);
      }
    }
  }

  async stop() {
    this.running = false;
    await Promise.all(this.loops);
  }
}

// A connection's life that only opens and properly closes the WebSocket.
export function handshakeAndClose(origin) {
  return async (url) => {
    const page = await Client.open(url, origin);
    page.socket.close();
    await page.closed;
  };
}

// A life whose handshake is refused for its Origin.
export function refusedOrigin(origin) {
  return async (url) => {
    let page;
    try {
      page = await Client.open(url, origin);
    } catch (error) {
      if (/HTTP 403/.test(error.message)) return;
      throw error;
    }
    page.close();
    throw new Error(`the origin ${origin} was allowed`);
  };
}

export const GUESSES_PER_CONNECTION = 10;

// A life that sends wrong pairing codes until the agent closes the connection, at the tenth.
export function guessPairingCodes(origin) {
  return async (url) => {
    const page = await Client.open(url, origin);
    for (let i = 0; i < GUESSES_PER_CONNECTION; i += 1) page.envelope('complete_pairing', `c${i}`, { code: 'ZZZZ-ZZZZ' });
    await page.closed;
  };
}

// A page that sends `perSecond` copies of `message` every second (a burst, at a random point
// of the second, so that a crowd does not send in step) without authenticating, and opens a
// new connection whenever the agent closes its current one (at the authentication deadline).
// Stopped, it reads the answers to what it sent before it closes, so that `answers` counts
// every message the agent has handled, however slow the agent is to answer.
export class SteadyPage {
  constructor(agent, origin, message, perSecond) {
    this.answers = 0;
    this.connections = 0; // opened so far
    this.running = true;
    this.done = this.#run(agent.url(), origin, message, perSecond);
  }

  async #run(url, origin, message, perSecond) {
    while (this.running) {
      let page;
      try {
        page = await Client.open(url, origin);
      } catch {
        await sleep(100);
        continue;
      }
      this.connections += 1;
      let sent = 0;
      let answered = 0;
      page.socket.removeAllListeners('message');
      page.socket.on('message', () => {
        answered += 1;
        this.answers += 1;
      });
      await sleep(Math.random() * 1000);
      while (this.running && page.socket.readyState === 1) {
        for (let i = 0; i < perSecond; i += 1) page.socket.send(message);
        sent += perSecond;
        await sleep(1000);
      }
      await eventually(() => answered >= sent || page.socket.readyState !== 1, 'the answers to the last messages');
      page.close();
    }
  }

  async stop() {
    this.running = false;
    await this.done;
  }
}
