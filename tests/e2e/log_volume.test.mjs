// Refused and unauthenticated traffic cannot make the log grow without bound: a page that
// floods the agent with frames it refuses gets a few log lines a second, and whatever pages
// that have not authenticated do, from one connection or many, their lines together stay
// within one budget of about 20 kB a second. Every line left out is still accounted for in
// the log, and an authenticated device's lines are written all the while.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { Agent, eventually, sleep } from './lib/agent.mjs';
import { Client, TcpSink, pairDevice } from './lib/client.mjs';
import {
  Churn,
  Flooder,
  GUESSES_PER_CONNECTION,
  SteadyPage,
  guessPairingCodes,
  handshakeAndClose,
  logBytes,
  refusedOrigin,
} from './lib/flood.mjs';

const ORIGIN = 'https://app.dovrelcafe.com';
// Long enough to span a second boundary of the connection's log budget.
const FLOOD_MS = 1_500;
// What the log may gain from one connection's flood: a few refusals a second with a count,
// and the connection's own lines. One line per refused frame is 130 bytes or more.
const LOG_BOUND_BYTES = 16 * 1024;
const MIN_FRAMES = 400;

const SUMMARY =
  / WARN dovrel_print_agent_lib::ws_server: lines of unauthenticated peers not logged suppressed=(\d+) messages=(\{.*?\})(?: counts=(\{.*\}))?$/;

// The summaries of lines left out so far: [{ suppressed, messages: { message: lines },
// counts: { message: the sum of the counts its lines left out were to tell } }].
function summaries(lines) {
  return lines
    .map((line) => line.match(SUMMARY))
    .filter(Boolean)
    .map((match) => ({ suppressed: Number(match[1]), messages: JSON.parse(match[2]), counts: JSON.parse(match[3] ?? '{}') }));
}

// The lines of `message` written (those that also hold `detail`, if given) and those left out.
function tally(lines, message, detail = '') {
  const written = lines.filter((line) => line.includes(`: ${message}`) && line.includes(detail)).length;
  const leftOut = summaries(lines).reduce((sum, summary) => sum + (summary.messages[message] ?? 0), 0);
  return { written, leftOut, all: written + leftOut };
}

// The sum of the counts that the lines of `message` tell (their field suppressed), written or
// told by a summary in their place.
function toldCounts(lines, message) {
  const written = lines
    .filter((line) => line.includes(`: ${message} `))
    .reduce((sum, line) => sum + Number(line.match(/ suppressed=(\d+)$/)[1]), 0);
  return written + summaries(lines).reduce((sum, summary) => sum + (summary.counts[message] ?? 0), 0);
}

// A page's floods of frames it may send without end, with the lines that log each frame and
// the line that counts those not logged one by one.
const refusals = ['rate limit exceeded, rejecting message'];
const floods = [
  {
    name: 'unreadable frames before it authenticates',
    frame: '{',
    logged: [...refusals, 'could not parse message envelope'],
    count: 'refused messages not logged',
  },
  {
    name: 'get_printers without authentication before it authenticates',
    frame: JSON.stringify({ type: 'get_printers', id: 'g', ts: 1 }),
    logged: [...refusals, 'rejected: not authenticated yet'],
    count: 'refused messages not logged',
  },
  {
    // Outside the message rate limit, and past the budget of unauthenticated peers.
    name: 'binary frames once it has authenticated',
    frame: Buffer.from([1, 2, 3]),
    authenticated: true,
    logged: ['ignoring non-text frame'],
    count: 'non-text frames not logged',
  },
];

for (const { name, frame, authenticated, logged, count } of floods) {
  test(`a page flooding ${name} writes a bounded log`, async (t) => {
    const agent = await Agent.start();
    try {
      const token = authenticated ? (await pairDevice(agent, ORIGIN)).token : undefined;
      await sleep(200); // the lines so far are written
      const before = logBytes(agent);
      const flooder = await Flooder.open(agent, ORIGIN, frame, token);
      await sleep(FLOOD_MS);
      await flooder.drain();
      flooder.close();
      // The pairing's connection has ended before.
      await eventually(() => agent.countLog(': connection ended') === (authenticated ? 2 : 1), 'the end of the connection');
      const grown = logBytes(agent) - before;
      t.diagnostic(`${flooder.sent} frames in ${FLOOD_MS} ms, the log grew by ${grown} bytes`);

      assert.ok(flooder.sent >= MIN_FRAMES, `only ${flooder.sent} frames sent`);
      assert.ok(grown < LOG_BOUND_BYTES, `the log grew by ${grown} bytes for ${flooder.sent} frames`);

      const lines = agent.logLines();
      const written = lines.filter((line) => logged.some((message) => line.includes(`: ${message}`))).length;
      assert.equal(written + toldCounts(lines, count), flooder.sent);
      // A refused frame's "message received" goes with its refusal line, or not at all.
      if (!authenticated) assert.equal(agent.countLog('message received'), agent.countLog('rejected: not authenticated yet'));
      // The count comes during the flood, not only when the connection ends.
      const closing = lines.findLastIndex((line) => / (connection closed by peer|WebSocket read error)/.test(line));
      const firstCount = lines.findIndex((line) => line.includes(`: ${count} `));
      assert.ok(firstCount >= 0 && firstCount < closing, `first count at ${firstCount}, closing at ${closing}`);
    } finally {
      await agent.stop();
    }
  });
}

const FLOODING_PAGES = 40;

test(`${FLOODING_PAGES} pages flooding get_printers together before they authenticate have every refusal accounted for`, async (t) => {
  // None of them is closed for want of authentication before it has its answers, however slow
  // the agent is to answer them.
  const agent = await Agent.start({ authTimeoutMs: 300_000 });
  try {
    const frame = JSON.stringify({ type: 'get_printers', id: 'g', ts: 1 });
    const flooders = await Promise.all(Array.from({ length: FLOODING_PAGES }, () => Flooder.open(agent, ORIGIN, frame)));
    await sleep(2 * FLOOD_MS);
    await Promise.all(flooders.map((flooder) => flooder.drain()));
    for (const flooder of flooders) flooder.close();
    const sent = flooders.reduce((sum, flooder) => sum + flooder.sent, 0);

    // Every refusal is logged, or counted in a connection's line that is written or, when the
    // budget left that line out, told by a summary in its place.
    const refusals = ['rejected: not authenticated yet', 'rate limit exceeded, rejecting message'];
    const accounted = () => {
      const lines = agent.logLines();
      const logged = refusals.reduce((sum, refusal) => sum + tally(lines, refusal).all, 0);
      const counted = toldCounts(lines, 'refused messages not logged');
      const countLines = tally(lines, 'refused messages not logged');
      return { logged, counted, countLinesWritten: countLines.written, countLinesLeftOut: countLines.leftOut, all: logged + counted };
    };
    await eventually(() => accounted().all === sent, `all ${sent} refusals accounted for`).catch((error) => {
      throw new Error(`${error.message}: ${JSON.stringify(accounted())}`);
    });
    const { countLinesWritten, countLinesLeftOut } = accounted();
    t.diagnostic(`${sent} refusals; of the lines that count them, ${countLinesWritten} written and ${countLinesLeftOut} left out`);
    // The flood went past the budget, so that lines that count refusals were left out.
    assert.ok(countLinesLeftOut > 0);
  } finally {
    await agent.stop();
  }
});

// The budget that all unauthenticated peers share: its rate, burst and window; and room for
// the lines of the device and its job, and for the summaries, one a second.
const BUDGET_BYTES_PER_SECOND = 20_000;
const BUDGET_BURST_BYTES = 40_000;
const BUDGET_WINDOW_MS = 1_000;
const OWN_LINES_BYTES = 10_000;
const SUMMARY_BYTES_PER_SECOND = 1_000;
const CROWD = 200;
const JOBS = 5;
const CHURNERS = 16;


// Each load that anyone who reaches the port can make without a device token, with the
// message whose every line is accounted for (written, or counted in a summary; `detail` tells
// its written lines from the device's own), and how many of those the load made once it is
// stopped (`halt` stops it when the test has failed).
const roads = [
  {
    name: 'binary frames from one connection',
    message: 'ignoring non-text frame',
    async start(agent) {
      const flooder = await Flooder.open(agent, ORIGIN, Buffer.from([1, 2, 3]));
      return {
        async stop() {
          await flooder.drain();
          return flooder.sent;
        },
        halt: () => flooder.close(),
      };
    },
  },
  {
    name: `wrong pairing codes, ${GUESSES_PER_CONNECTION} per connection`,
    message: 'pairing attempt failed',
    start: (agent) => churn(agent, guessPairingCodes(ORIGIN), GUESSES_PER_CONNECTION),
  },
  {
    name: 'connections that complete the handshake and close',
    message: 'connection closed by peer',
    start: (agent) => churn(agent, handshakeAndClose(ORIGIN), 1),
  },
  {
    name: 'connections whose Origin is refused',
    message: 'handshake rejected: origin not allowed',
    start: (agent) => churn(agent, refusedOrigin('https://elsewhere.example'), 1),
  },
  {
    name: `${CROWD} connections sending pings`,
    message: 'message received',
    detail: 'msg_type=ping',
    async start(agent) {
      const ping = JSON.stringify({ type: 'ping', id: 'p', ts: 1 });
      const pages = Array.from({ length: CROWD }, () => new SteadyPage(agent, ORIGIN, ping, 10));
      await eventually(() => pages.every((page) => page.connections > 0), 'the crowd connected');
      const stop = async () => {
        await Promise.all(pages.map((page) => page.stop()));
        return pages.reduce((sum, page) => sum + page.answers, 0);
      };
      return { stop, halt: stop };
    },
  },
];

function churn(agent, life, eventsPerLife) {
  const churner = new Churn(agent, CHURNERS, life);
  return {
    async stop() {
      await churner.stop();
      return churner.lives * eventsPerLife;
    },
    halt: () => churner.stop(),
  };
}

// A quarter of the day's file, of 256 MiB.
const DAY_SHARE_BYTES = 64 * 1024 * 1024;

test("a start on a day whose file already holds the unauthenticated peers' share only counts their lines", async () => {
  // As an earlier start that day would have left it after a flood.
  const agent = await Agent.start({ earlierLogBytes: DAY_SHARE_BYTES });
  try {
    await handshakeAndClose(ORIGIN)(agent.url());
    // The connection's last line, or the summary in its place.
    const summary = await agent.waitForLog(/: (connection ended|lines of unauthenticated peers not logged) /);
    assert.match(summary, SUMMARY);
    const [{ messages }] = summaries([summary]);
    assert.equal(messages['TCP connection accepted'], 1);
    assert.equal(messages['connection closed by peer'], 1);
    assert.equal(agent.countLog("unauthenticated peers' share of the day's log used up"), 1);
    for (const message of ['TCP connection accepted', 'WebSocket connection established', 'connection closed by peer']) {
      assert.equal(agent.countLog(`: ${message}`), 0, message);
    }
  } finally {
    await agent.stop();
  }
});

describe('the lines of unauthenticated peers share one budget', () => {
  for (const road of roads) {
    test(`${road.name}: the log grows by the budget, the flood shows, and a device still prints`, async (t) => {
      const sink = await TcpSink.start();
      // No connection of the flood is closed for want of authentication while the test runs.
      const agent = await Agent.start({
        authTimeoutMs: 300_000,
        printers: [{ id: 'p-1', role: 'receipt', label: 'Front', target: { type: 'tcp', host: '127.0.0.1', port: sink.port } }],
      });
      let load;
      try {
        // The device authenticates before the flood, so that every line of the flood's
        // messages is the flood's own.
        const device = await pairDevice(agent, ORIGIN);
        const page = await Client.open(agent.url(), ORIGIN);
        await page.authenticate(device.token);
        // The writer has written what came before, and the first-lines windows that the
        // device's own lines opened (lines of a peer that had not authenticated yet) have run
        // out, so that the first lines of the flood's messages open windows of their own.
        await sleep(BUDGET_WINDOW_MS + 200);
        const before = logBytes(agent);
        const linesBefore = agent.logLines().length;
        const floodLines = () => agent.logLines().slice(linesBefore);
        const started = Date.now();

        load = await road.start(agent);
        // Once lines are being left out, the device's jobs are still logged in full: more of
        // them than the first lines of a message that always pass.
        await agent.waitForLog(SUMMARY);
        const jobIds = [];
        for (let j = 0; j < JOBS; j += 1) {
          page.envelope('print_job', `job-${j}`, { printerRole: 'receipt', bytesBase64: 'QUJD' });
          // Status pushes of the jobs before may come first.
          const queued = await page.next((message) => message.id === `job-${j}`);
          assert.equal(queued.type, 'job_queued');
          jobIds.push(queued.payload.id);
        }
        await sink.waitFor(JOBS);
        await sleep(1_000);
        const events = await load.stop();

        // The last summary comes without any further line.
        const accounted = () => tally(floodLines(), road.message, road.detail);
        await eventually(() => accounted().all === events, `all ${events} lines accounted for`).catch((error) => {
          throw new Error(`${error.message}: ${JSON.stringify(accounted())}`);
        });
        const seconds = (Date.now() - started) / 1000;
        const grown = logBytes(agent) - before;
        const lines = floodLines();
        const { written, leftOut } = accounted();
        t.diagnostic(`${events} events in ${seconds.toFixed(1)} s: ${written} lines written, ${leftOut} left out, the log grew by ${grown} bytes`);

        const bound = BUDGET_BURST_BYTES + (BUDGET_BYTES_PER_SECOND + SUMMARY_BYTES_PER_SECOND) * seconds + OWN_LINES_BYTES;
        assert.ok(grown < bound, `the log grew by ${grown} bytes in ${seconds} s`);
        // The first lines of every message left out are in the log, so the flood shows.
        const all = summaries(lines);
        for (const { suppressed, messages } of all) {
          assert.equal(suppressed, Object.values(messages).reduce((a, b) => a + b, 0));
        }
        for (const message of new Set(all.flatMap((summary) => Object.keys(summary.messages)))) {
          assert.ok(tally(lines, message).written >= 3, `${message}: ${tally(lines, message).written} lines written`);
        }
        // The jobs' lines, all written, after lines had been left out.
        const firstSummary = lines.findIndex((line) => SUMMARY.test(line));
        for (const jobId of jobIds) {
          const enqueued = lines.findIndex((line) => line.includes(': print job enqueued') && line.includes(`job_id=${jobId}`));
          assert.ok(enqueued > firstSummary, `the job's line at ${enqueued}, the first summary at ${firstSummary}`);
          await agent.waitForLog(new RegExp(`print job delivered successfully .*job_id=${jobId}`));
        }
        page.close();
      } finally {
        await load?.halt();
        await agent.stop();
        await sink.stop();
      }
    });
  }
});
