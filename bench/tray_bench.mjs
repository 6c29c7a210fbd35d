// The tray's menu while printers do not answer, as a panel sees it: the agent executable in
// a user session of its own with its window open and three network printers that never
// answer (silent_printers.py), so that every probe waits out its 3 s and a status pass holds
// the statuses for 9 s of every 10. From the first pass's first status change until three
// more passes are over, the menu is asked for its layout every 50 ms over one lasting bus
// connection, and the page's printer list is refreshed early in each pass (the list then
// waits for the pass). Prints the answers' percentiles and the longest next to the goal:
// every answer within 100 ms.
// Run through bench/desktop_bench.sh (tray).
import fs from 'node:fs';
import path from 'node:path';

import { sleep } from '../tests/e2e/lib/agent.mjs';
import { DesktopAgent, PageReader, Panel, PanelMenu, Session, SilentPrinters } from '../tests/e2e/lib/desktop_agent.mjs';

const PRINTERS = 3;
const PROBE_MS = 3_000; // a probe's connect time limit
const PERIOD_MS = 10_000; // from one status pass to the next
const PASSES = 3;
const ASK_EVERY_MS = 50;
const GOAL_MS = 100;

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// When the line was logged, on the clock of Date.now().
const loggedAt = (line) => Date.parse(line.slice(0, line.indexOf(' ')));

const printers = await SilentPrinters.start(PRINTERS);
const session = await Session.start();
let agent;
try {
  fs.mkdirSync(session.dataDir, { recursive: true });
  fs.writeFileSync(path.join(session.dataDir, 'printers.json'), JSON.stringify({
    printers: printers.ports.map((port, i) => ({
      id: `p-${i}`, role: `till-${i}`, label: `Till ${i}`, target: { type: 'tcp', host: '127.0.0.1', port },
    })),
  }));
  const panel = await Panel.start(session);
  agent = DesktopAgent.start(session);
  await agent.waitForLog('WebSocket server listening');
  await agent.waitForWindow();
  const page = new PageReader(session);
  await page.until((all) => all.some((element) => element.id === 'refresh-printers-btn'), 'the page');
  const menu = await PanelMenu.open(panel);

  // The first pass began a probe's time before its first change.
  const firstPass = loggedAt(await agent.waitForLog('printer status changed')) - PROBE_MS;
  const until = firstPass + (PASSES + 1) * PERIOD_MS;
  const answers = [];
  const asking = (async () => {
    while (Date.now() < until) {
      const { items, ms } = await menu.layout();
      if (items.length !== 3) throw new Error(`the menu listed ${items.length} items`);
      answers.push(ms);
      await sleep(ASK_EVERY_MS);
    }
  })();
  for (let pass = 1; pass <= PASSES; pass += 1) {
    await sleep(Math.max(0, firstPass + pass * PERIOD_MS + 500 - Date.now()));
    await page.press('refresh-printers-btn');
  }
  await asking;

  const sorted = [...answers].sort((a, b) => a - b);
  const longest = sorted.at(-1);
  const row = (name, value) => `  ${name.padEnd(8)} ${value.padStart(10)}`;
  const ms = (value) => `${value.toFixed(1)} ms`;
  console.log(`tray menu, GetLayout answers over ${PASSES} status passes, ${PRINTERS} printers that never answer`);
  console.log(row('answers', String(answers.length)));
  for (const p of [50, 90, 99]) console.log(row(`p${p}`, ms(percentile(sorted, p))));
  console.log(`${row('longest', ms(longest))}   goal: every answer within ${GOAL_MS} ms: ${longest < GOAL_MS ? 'met' : 'NOT MET'}`);
} finally {
  await agent?.stop();
  await session.stop();
  await printers.stop();
}
