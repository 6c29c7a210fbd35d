// Figures for the agent executable on a desktop (a user session of its own with a panel's
// tray host, one TCP printer registered, the X display this runs on):
//  1. process start -> the WebSocket port bound, and -> the window on show, median (and
//     range) of 10 starts on the same profile, each ended from the tray's quit item;
//  2. resident memory (RSS and PSS) of the agent's own process with its window shown and
//     hidden, with WebKit's helper processes (web and network process) reported apart;
//  3. CPU time of all of them over 60 s of idling with the window hidden.
// Run through bench/desktop_bench.sh (startup).
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { once } from 'node:events';
import { performance } from 'node:perf_hooks';

import { eventually, sleep } from '../tests/e2e/lib/agent.mjs';
import { DesktopAgent, FIRST_PORT, Panel, Session } from '../tests/e2e/lib/desktop_agent.mjs';

const STARTS = 10;
const SETTLE_MS = 5_000;
const IDLE_MS = 60_000;
const CLOCK_TICKS = 100; // USER_HZ on Linux

// Whether something listens on 127.0.0.1:port, read from the kernel's table rather than by
// connecting (which the agent would have to serve).
function bound(port) {
  const wanted = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return fs
    .readFileSync('/proc/net/tcp', 'utf8')
    .split('\n')
    .some((line) => {
      const fields = line.trim().split(/\s+/);
      return fields[1] === wanted && fields[3] === '0A';
    });
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// The process and the processes it started: [{ pid, name }].
function family(pid) {
  const found = [{ pid, name: fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() }];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) found.push({ pid: Number(entry), name: fs.readFileSync(`/proc/${entry}/comm`, 'utf8').trim() });
    } catch {}
  }
  return found;
}

function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kb = (text, name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return { rss: kb(status, 'VmRSS') / 1024, pss: kb(rollup, 'Pss') / 1024 };
}

function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS; // utime + stime
}

function printMemory(title, processes) {
  console.log(title);
  for (const { pid, name } of processes) {
    const { rss, pss } = memory(pid);
    console.log(`  ${name.padEnd(16)} RSS ${rss.toFixed(1).padStart(6)} MiB   PSS ${pss.toFixed(1).padStart(6)} MiB`);
  }
}

async function startOnce(session) {
  const agent = DesktopAgent.start(session);
  const started = agent.startedAt;
  let portAt = null;
  let windowAt = null;
  await eventually(async () => {
    if (portAt === null && bound(FIRST_PORT)) portAt = performance.now();
    if (windowAt === null && (await agent.shownWindow())) windowAt = performance.now();
    if (!agent.running()) throw new Error(`the agent ended: ${agent.stderr}`);
    return portAt !== null && windowAt !== null;
  }, 'the port and the window');
  return { agent, port: portAt - started, window: windowAt - started };
}

async function quit(agent, panel) {
  await panel.click('Quit Dovrel Print Agent');
  const ended = await agent.exited;
  if (ended.code !== 0) throw new Error(`quit ended the agent with ${JSON.stringify(ended)}`);
}

const printer = net.createServer((socket) => socket.resume().on('end', () => socket.end()));
printer.listen(0, '127.0.0.1');
await once(printer, 'listening');

const session = await Session.start();
try {
  fs.mkdirSync(session.dataDir, { recursive: true });
  fs.writeFileSync(path.join(session.dataDir, 'printers.json'), JSON.stringify({
    printers: [{ id: 'p-1', role: 'receipt', label: 'Front', target: { type: 'tcp', host: '127.0.0.1', port: printer.address().port } }],
  }));

  const panel = await Panel.start(session);
  const ports = [];
  const windows = [];
  let starts = 0;
  for (; starts < STARTS; starts += 1) {
    const { agent, port, window } = await startOnce(session);
    ports.push(port);
    windows.push(window);
    await panel.item(starts + 1);
    await quit(agent, panel);
  }
  const range = (values) => `${Math.min(...values).toFixed(0)}-${Math.max(...values).toFixed(0)}`;
  console.log(`start-up over ${STARTS} starts (ms): median, range`);
  console.log(`  process start -> port ${FIRST_PORT} bound   ${median(ports).toFixed(0).padStart(5)}   ${range(ports)}`);
  console.log(`  process start -> window on show  ${median(windows).toFixed(0).padStart(5)}   ${range(windows)}`);

  const { agent } = await startOnce(session);
  await panel.item(starts + 1);
  await sleep(SETTLE_MS);
  const processes = family(agent.pid);
  printMemory(`memory, window shown (${SETTLE_MS / 1000} s after start)`, processes);

  const windowId = await agent.shownWindow();
  await DesktopAgent.requestClose(windowId);
  await eventually(async () => (await agent.shownWindow()) === null, 'the window hidden');
  await sleep(SETTLE_MS);
  printMemory(`memory, window hidden (${SETTLE_MS / 1000} s after the close)`, family(agent.pid));

  const before = family(agent.pid).map((p) => ({ ...p, cpu: cpuSeconds(p.pid) }));
  const from = performance.now();
  await sleep(IDLE_MS);
  const seconds = (performance.now() - from) / 1000;
  console.log(`CPU over ${seconds.toFixed(0)} s idle, window hidden`);
  let total = 0;
  for (const p of before) {
    const used = cpuSeconds(p.pid) - p.cpu;
    total += used;
    console.log(`  ${p.name.padEnd(16)} ${used.toFixed(2).padStart(6)} s   ${((used / seconds) * 100).toFixed(2).padStart(5)} % of a core`);
  }
  console.log(`  ${'all'.padEnd(16)} ${total.toFixed(2).padStart(6)} s   ${((total / seconds) * 100).toFixed(2).padStart(5)} % of a core`);
  await quit(agent, panel);
} finally {
  await session.stop();
  printer.close();
}
