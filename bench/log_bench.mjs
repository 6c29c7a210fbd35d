// How fast refused traffic can make the agent's log grow, measured from outside against the
// agent harness: the bytes added to the day's log file per second while
//  1. one unauthenticated page floods "{" (unreadable frames) as fast as it can;
//  2. one unauthenticated page floods get_printers (refused by the authentication gate);
//  3. one authenticated page floods "{" (its traffic is logged in full up to the rate limit);
//  4. 2,000 unauthenticated pages each send one get_printers a second, and connect again
//     whenever the agent closes them at its authentication deadline.
// Each figure comes with the frames the agent answered per second and how long the day's
// file would take at that rate to reach the log writer's limit of 256 MiB.
// Run through bench/ws_bench.sh with the benchmark name log: bash bench/ws_bench.sh build/ci log
import { performance } from 'node:perf_hooks';

import { Agent, eventually, sleep } from '../tests/e2e/lib/agent.mjs';
import { Client, pairDevice } from '../tests/e2e/lib/client.mjs';
import { Flooder, logBytes } from '../tests/e2e/lib/flood.mjs';

const ORIGIN = 'https://app.dovrelcafe.com';
const MEASURE_MS = 5_000;
const CROWD = 2_000;
const CROWD_MEASURE_MS = 12_000; // longer than the authentication deadline of 10 s
const DAY_FILE_LIMIT = 256 * 1024 * 1024;

// The log's growth over `ms` under the load already running, from a moment when the writer
// has caught up with what came before; `answered()` tells how many frames the agent has
// answered so far.
async function measure(agent, ms, answered) {
  await sleep(300); // the writer writes what it holds within 100 ms
  const bytesBefore = logBytes(agent);
  const answeredBefore = answered();
  const start = performance.now();
  await sleep(ms);
  const seconds = (performance.now() - start) / 1000;
  const bytes = logBytes(agent) - bytesBefore;
  return { bytesPerSecond: bytes / seconds, answeredPerSecond: (answered() - answeredBefore) / seconds };
}

// A page that sends one get_printers a second and opens a new connection whenever the agent
// closes its current one (at the authentication deadline).
class SlowPage {
  constructor(agent) {
    this.agent = agent;
    this.answers = 0;
    this.running = true;
    this.done = this.#run();
  }
  async #run() {
    let n = 0;
    while (this.running) {
      let page;
      try {
        page = await Client.open(this.agent.url(), ORIGIN);
      } catch {
        await sleep(100);
        continue;
      }
      page.socket.removeAllListeners('message');
      page.socket.on('message', () => {
        this.answers += 1;
      });
      // Spread over the second, so that the crowd does not send in step.
      await sleep(Math.random() * 1000);
      while (this.running && page.socket.readyState === 1) {
        page.envelope('get_printers', `g${(n += 1)}`);
        await sleep(1000);
      }
      page.close();
    }
  }
  async stop() {
    this.running = false;
    await this.done;
  }
}

function report(name, figures) {
  const kB = figures.bytesPerSecond / 1000;
  console.log(`${name}`);
  console.log(`  log: ${kB.toFixed(1)} kB/s   frames answered: ${figures.answeredPerSecond.toFixed(0)}/s   log per frame: ${(figures.bytesPerSecond / Math.max(1, figures.answeredPerSecond)).toFixed(1)} bytes`);
  if (figures.bytesPerSecond > 0) {
    const minutes = DAY_FILE_LIMIT / figures.bytesPerSecond / 60;
    console.log(`  at this rate the day's file reaches 256 MiB in ${minutes < 1440 ? `${minutes.toFixed(0)} min` : 'more than a day'}`);
  }
}

async function flood(agent, name, frame, token) {
  const flooder = await Flooder.open(agent, ORIGIN, frame, token);
  await sleep(1100); // past the first rate window
  const figures = await measure(agent, MEASURE_MS, () => flooder.answers);
  flooder.close();
  report(name, figures);
}

async function main() {
  const agent = await Agent.start();
  try {
    const device = await pairDevice(agent, ORIGIN);
    await flood(agent, 'one unauthenticated page flooding "{"', '{');
    const getPrinters = JSON.stringify({ type: 'get_printers', id: 'g', ts: 1 });
    await flood(agent, 'one unauthenticated page flooding get_printers', getPrinters);
    await flood(agent, 'one authenticated page flooding "{"', '{', device.token);

    const crowd = [];
    for (let i = 0; i < CROWD; i += 1) crowd.push(new SlowPage(agent));
    await eventually(() => agent.countLog('WebSocket connection established') >= CROWD, 'the crowd connected', 300_000);
    const figures = await measure(agent, CROWD_MEASURE_MS, () => crowd.reduce((sum, page) => sum + page.answers, 0));
    await Promise.all(crowd.map((page) => page.stop()));
    report(`${CROWD} unauthenticated pages, one get_printers a second each, connecting again when closed`, figures);
  } finally {
    await agent.stop();
  }
}

await main();
