// A page that sends one frame over and over as fast as its socket takes it, and what the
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

export class Flooder {
  // Opens a connection (authenticated with `token`, if given) and starts sending `frame`.
  static async open(agent, origin, frame, token) {
    const page = await Client.open(agent.url(), origin);
    if (token) await page.authenticate(token);
    return new Flooder(page, frame);
  }

  constructor(page, frame) {
    this.page = page;
    this.sent = 0;
    this.answers = 0;
    // Counted only: a flood's answers are many and all alike.
    page.socket.removeAllListeners('message');
    page.socket.on('message', () => {
      this.answers += 1;
    });
    this.running = true;
    this.pumping = this.#pump(frame);
  }

  async #pump(frame) {
    while (this.running && this.page.socket.readyState === 1) {
      for (let i = 0; i < 100; i += 1) this.page.socket.send(frame);
      this.sent += 100;
      // Enough in flight to keep the agent busy, without piling frames up in the sockets'
      // buffers, which the agent would still be working through long after the flood.
      while (this.running && this.sent - this.answers > IN_FLIGHT) await sleep(1);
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
