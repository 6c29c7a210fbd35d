// A page that floods the agent with frames it refuses gets a few log lines a second, however
// many frames it sends, and every refusal is still accounted for in the log.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Agent, sleep } from './lib/agent.mjs';
import { Flooder, logBytes } from './lib/flood.mjs';

const ORIGIN = 'https://app.dovrelcafe.com';
// Long enough to span a second boundary of the connection's log budget.
const FLOOD_MS = 1_500;
// What the log may gain from one connection's flood: a few refusals a second with a count,
// and the connection's own lines. One line per refused frame is 130 bytes or more.
const LOG_BOUND_BYTES = 16 * 1024;
const MIN_FRAMES = 400;

const floods = [
  { name: 'unreadable frames', frame: '{', refusal: 'could not parse message envelope' },
  {
    name: 'get_printers without authentication',
    frame: JSON.stringify({ type: 'get_printers', id: 'g', ts: 1 }),
    refusal: 'rejected: not authenticated yet',
  },
];

for (const { name, frame, refusal } of floods) {
  test(`a page flooding ${name} before it authenticates writes a bounded log`, async (t) => {
    const agent = await Agent.start();
    try {
      await sleep(200); // the start-up lines are written
      const before = logBytes(agent);
      const flooder = await Flooder.open(agent, ORIGIN, frame);
      await sleep(FLOOD_MS);
      await flooder.drain();
      flooder.close();
      await agent.waitForLog('connection ended');
      const grown = logBytes(agent) - before;
      t.diagnostic(`${flooder.sent} frames in ${FLOOD_MS} ms, the log grew by ${grown} bytes`);

      assert.ok(flooder.sent >= MIN_FRAMES, `only ${flooder.sent} frames sent`);
      assert.ok(grown < LOG_BOUND_BYTES, `the log grew by ${grown} bytes for ${flooder.sent} frames`);

      const lines = agent.logLines();
      const logged = lines.filter((line) => line.includes(refusal) || line.includes('rate limit exceeded')).length;
      const counts = lines.filter((line) => line.includes('refused messages not logged'));
      const suppressed = counts.reduce((sum, line) => sum + Number(line.match(/ suppressed=(\d+)$/)[1]), 0);
      assert.equal(logged + suppressed, flooder.sent);
      // A refused frame's "message received" goes with its refusal line, or not at all.
      assert.equal(agent.countLog('message received'), agent.countLog('rejected: not authenticated yet'));
      // The count comes during the flood, not only when the connection ends.
      const closing = lines.findIndex((line) => / (connection closed by peer|WebSocket read error)/.test(line));
      const firstCount = lines.findIndex((line) => line.includes('refused messages not logged'));
      assert.ok(firstCount >= 0 && firstCount < closing, `first count at ${firstCount}, closing at ${closing}`);
    } finally {
      await agent.stop();
    }
  });
}
