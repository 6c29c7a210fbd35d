// How fast refused and unauthenticated traffic can make the agent's log grow, measured from
// outside against the agent harness: the bytes added to the day's log file per second while
//  1. one unauthenticated page floods "{" (unreadable frames) as fast as it can;
//  2. one unauthenticated page floods get_printers (refused by the authentication gate);
//  3. one authenticated page floods "{" (its traffic is logged in full up to the rate limit);
//  4. 2,000 unauthenticated pages each send one get_printers a second, and connect again
//     whenever the agent closes them at its authentication deadline;
//  5. one unauthenticated page floods binary frames;
//  6. pages guess pairing codes, ten per connection (the agent closes at the tenth), over
//     many short connections one after the other;
//  7. pages connect, complete the handshake and close, over and over;
//  8. pages whose Origin is refused connect over and over;
//  9. 2,000 unauthenticated pages each send 20 pings a second (the rate limit), and connect
//     again when closed at the authentication deadline;
// 10. one authenticated page floods binary frames (outside the message rate limit).
// Loads 5 to 10 run each on a fresh agent, so that none of them finds the day's file near its
// limit. Each figure comes with the events per second that caused it (frames answered, binary
// ones by the Pong to a Ping after each 100; connections; guesses) and how long the day's file
// would take at that rate to reach the log writer's limit of 256 MiB.
// Run through bench/ws_bench.sh with the benchmark name log: bash bench/ws_bench.sh build/ci log
import { performance } from 'node:perf_hooks';

import { Agent, eventually, sleep } from '../tests/e2e/lib/agent.mjs';
import { pairDevice } from '../tests/e2e/lib/client.mjs';
import {
  Churn,
  Flooder,
  GUESSES_PER_CONNECTION,
  SteadyPage,
  guessPairingCodes,
  handshakeAndClose,
  logBytes,
  refusedOrigin,
} from '../tests/e2e/lib/flood.mjs';

const ORIGIN = 'https://app.dovrelcafe.com';
const REFUSED_ORIGIN = 'https://elsewhere.example';
const MEASURE_MS = 5_000;
const CROWD = 2_000;
const CROWD_MEASURE_MS = 12_000; // longer than the authentication deadline of 10 s
const CHURNERS = 32; // connections under way at once in a churn
const DAY_FILE_LIMIT = 256 * 1024 * 1024;

// The log's growth over `ms` under the load already running, from a moment when the writer
// has caught up with what came before; `events()` tells how many events of the load there
// have been so far.
async function measure(agent, ms, events) {
  await sleep(300); // the writer writes what it holds within 100 ms
  const bytesBefore = logBytes(agent);
  const eventsBefore = events();
  const start = performance.now();
  await sleep(ms);
  const seconds = (performance.now() - start) / 1000;
  const bytes = logBytes(agent) - bytesBefore;
  return { bytesPerSecond: bytes / seconds, eventsPerSecond: (events() - eventsBefore) / seconds };
}

function report(name, what, figures) {
  const kB = figures.bytesPerSecond / 1000;
  console.log(`${name}`);
  console.log(
    `  log: ${kB.toFixed(1)} kB/s   ${what}: ${figures.eventsPerSecond.toFixed(0)}/s   log per event: ${(figures.bytesPerSecond / Math.max(1, figures.eventsPerSecond)).toFixed(1)} bytes`,
  );
  if (figures.bytesPerSecond > 0) {
    const minutes = DAY_FILE_LIMIT / figures.bytesPerSecond / 60;
    console.log(`  at this rate the day's file reaches 256 MiB in ${minutes < 1440 ? `${minutes.toFixed(1)} min` : 'more than a day'}`);
  }
}

async function flood(agent, name, frame, token) {
  const flooder = await Flooder.open(agent, ORIGIN, frame, token);
  await sleep(1100); // past the first rate window
  const figures = await measure(agent, MEASURE_MS, () => flooder.answers);
  flooder.close();
  report(name, 'frames answered', figures);
}

async function crowd(agent, name, message, perSecond) {
  const pages = [];
  for (let i = 0; i < CROWD; i += 1) pages.push(new SteadyPage(agent, ORIGIN, message, perSecond));
  await eventually(() => pages.every((page) => page.connections > 0), 'the crowd connected', 300_000);
  const figures = await measure(agent, CROWD_MEASURE_MS, () => pages.reduce((sum, page) => sum + page.answers, 0));
  await Promise.all(pages.map((page) => page.stop()));
  report(name, 'frames answered', figures);
}

async function churn(agent, name, what, life, eventsPerLife = 1) {
  const churner = new Churn(agent, CHURNERS, life);
  await sleep(1000);
  const figures = await measure(agent, MEASURE_MS, () => churner.lives * eventsPerLife);
  await churner.stop();
  report(name, what, figures);
}

async function onFreshAgent(load) {
  const agent = await Agent.start();
  try {
    await load(agent);
  } finally {
    await agent.stop();
  }
}

async function main() {
  await onFreshAgent(async (agent) => {
    const device = await pairDevice(agent, ORIGIN);
    await flood(agent, 'one unauthenticated page flooding "{"', '{');
    const getPrinters = JSON.stringify({ type: 'get_printers', id: 'g', ts: 1 });
    await flood(agent, 'one unauthenticated page flooding get_printers', getPrinters);
    await flood(agent, 'one authenticated page flooding "{"', '{', device.token);
    await crowd(agent, `${CROWD} unauthenticated pages, one get_printers a second each, connecting again when closed`, getPrinters, 1);
  });
  await onFreshAgent((agent) => flood(agent, 'one unauthenticated page flooding binary frames', Buffer.from([1, 2, 3])));
  await onFreshAgent((agent) =>
    churn(agent, `wrong pairing codes, ${GUESSES_PER_CONNECTION} per connection, ${CHURNERS} connections at a time`, 'guesses', guessPairingCodes(ORIGIN), GUESSES_PER_CONNECTION),
  );
  await onFreshAgent((agent) =>
    churn(agent, `connect, handshake and close, ${CHURNERS} connections at a time`, 'connections', handshakeAndClose(ORIGIN)),
  );
  await onFreshAgent((agent) =>
    churn(agent, `refused Origin, ${CHURNERS} connections at a time`, 'connections', refusedOrigin(REFUSED_ORIGIN)),
  );
  const ping = JSON.stringify({ type: 'ping', id: 'p', ts: 1 });
  await onFreshAgent((agent) => crowd(agent, `${CROWD} unauthenticated pages, 20 pings a second each, connecting again when closed`, ping, 20));
  await onFreshAgent(async (agent) => {
    const device = await pairDevice(agent, ORIGIN);
    await flood(agent, 'one authenticated page flooding binary frames', Buffer.from([1, 2, 3]), device.token);
  });
}

await main();
