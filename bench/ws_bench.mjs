// Figures for the WebSocket endpoint, measured from outside against the agent harness:
//  1. print_job frame sent -> last byte at a TCP printer stand-in, p50/p99 over 1,000 jobs
//     from 8 connections to 4 printers, next to the floor measured in the same run (the
//     same bytes sent straight to the same stand-in over a fresh TCP connection each), and
//     the ratio;
//  2. throughput: 8 pages sending print jobs for 4 printers as fast as the agent's rate
//     limit lets each page (20 messages in each 1 s window), in jobs per second from the
//     first frame to the last byte at the printers, next to the rate of the job store's
//     statements run back to back by one thread (the floor, measured in the same run by
//     the pipeline benchmark's --floor-rate) and to what the rate limit lets 8 pages offer;
//  3. job_status fan-out to 1,000 authenticated connections: from the job's last byte at
//     the printer to its status envelope at each page, p50/p99;
//  4. the agent's resident memory with no connection and with 1,000 open.
// Run through bench/ws_bench.sh.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import { once } from 'node:events';
import { performance } from 'node:perf_hooks';

import { Agent, eventually, sleep } from '../tests/e2e/lib/agent.mjs';
import { Client, pairDevice } from '../tests/e2e/lib/client.mjs';

const ORIGIN = 'https://app.dovrelcafe.com';
const JOBS = 1000;
const CONNECTIONS = 8;
const PRINTERS = 4;
const FANOUT_CONNECTIONS = 1000;
const FANOUT_JOBS = 20;
const RECEIPT_SIZE = 600; // a typical ESC/POS receipt
// Each page stays inside the agent's limit of 20 messages a second.
const PACE_MS = 55;
const RATE_LIMIT = 20; // messages per connection in each 1 s window
const RATE_WINDOW_MS = 1000;
const THROUGHPUT_JOBS_PER_PAGE = 100;
const FLOOR_BENCH = process.env.DOVREL_FLOOR_BENCH;

// A printer stand-in that notes when the last byte of each connection arrived, by the job
// tag at the start of its bytes.
class TimedSink {
  static async start() {
    const sink = new TimedSink();
    sink.server.listen(0, '127.0.0.1');
    await once(sink.server, 'listening');
    sink.port = sink.server.address().port;
    return sink;
  }
  constructor() {
    this.arrivals = new Map();
    this.server = net.createServer((socket) => {
      const chunks = [];
      socket.on('data', (chunk) => chunks.push(chunk));
      socket.on('end', () => {
        const at = performance.now();
        if (chunks.length > 0) this.arrivals.set(Buffer.concat(chunks).subarray(0, 16).toString('latin1'), at);
        socket.end();
      });
      socket.on('error', () => {});
    });
  }
}

function tagged(tag) {
  const bytes = Buffer.alloc(RECEIPT_SIZE, 0x2e);
  bytes.write(tag.padEnd(16, ' '), 0, 'latin1');
  return bytes;
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/VmRSS:\s+(\d+) kB/)[1]);
}

async function floor(sink, count) {
  const times = [];
  for (let i = 0; i < count; i += 1) {
    const tag = `floor-${i}`;
    const sent = performance.now();
    const socket = net.connect(sink.port, '127.0.0.1');
    await once(socket, 'connect');
    socket.end(tagged(tag));
    await eventually(() => sink.arrivals.has(tag.padEnd(16, ' ')), 'floor delivery');
    times.push(sink.arrivals.get(tag.padEnd(16, ' ')) - sent);
    socket.destroy();
  }
  return times;
}

async function main() {
  const sinks = [];
  for (let i = 0; i < PRINTERS; i += 1) sinks.push(await TimedSink.start());
  const agent = await Agent.start({
    printers: sinks.map((sink, i) => ({
      id: `p-${i}`,
      role: `role-${i}`,
      label: `Printer ${i}`,
      target: { type: 'tcp', host: '127.0.0.1', port: sink.port },
    })),
  });
  try {
    const device = await pairDevice(agent, ORIGIN);

    // 1. Latency of a print job, and the floor.
    const pages = [];
    for (let c = 0; c < CONNECTIONS; c += 1) {
      const page = await Client.open(agent.url(), ORIGIN);
      await page.authenticate(device.token);
      pages.push(page);
    }
    await sleep(1100); // fresh rate windows
    const sentAt = new Map();
    const perPage = JOBS / CONNECTIONS;
    await Promise.all(
      pages.map(async (page, c) => {
        for (let j = 0; j < perPage; j += 1) {
          const tag = `job-${c}-${j}`;
          const printer = (c * perPage + j) % PRINTERS;
          sentAt.set(tag.padEnd(16, ' '), { at: performance.now(), printer });
          page.envelope('print_job', tag, {
            printerRole: `role-${printer}`,
            bytesBase64: tagged(tag).toString('base64'),
          });
          await sleep(PACE_MS);
        }
      }),
    );
    const latencies = await eventually(() => {
      const done = [];
      for (const [tag, { at, printer }] of sentAt) {
        const arrived = sinks[printer].arrivals.get(tag);
        if (arrived === undefined) return null;
        done.push(arrived - at);
      }
      return done;
    }, 'every job at its printer', 300_000);
    const refused = pages.flatMap((p) => p.messages).filter((m) => m.type === 'error').length;
    const floorTimes = await floor(sinks[0], 200);

    const p50 = percentile(latencies, 50);
    const p99 = percentile(latencies, 99);
    const f50 = percentile(floorTimes, 50);
    const f99 = percentile(floorTimes, 99);
    console.log(`print_job -> last byte at printer, ${JOBS} jobs, ${CONNECTIONS} connections, ${PRINTERS} printers`);
    console.log(`  agent:  p50 ${p50.toFixed(2)} ms   p99 ${p99.toFixed(2)} ms   (refused: ${refused})`);
    console.log(`  floor:  p50 ${f50.toFixed(3)} ms   p99 ${f99.toFixed(3)} ms   (direct TCP send of the same bytes)`);
    console.log(`  ratio:  p50 ${(p50 / f50).toFixed(1)}x   p99 ${(p99 / f99).toFixed(1)}x`);

    // 2. Throughput: each page sends a window's worth of jobs at once, then waits for its
    // next window (with a margin, so that no frame is refused).
    await sleep(1100);
    const burstTags = new Map(); // tag -> printer
    const started = performance.now();
    await Promise.all(
      pages.map(async (page, c) => {
        for (let j = 0; j < THROUGHPUT_JOBS_PER_PAGE; j += RATE_LIMIT) {
          const windowStart = performance.now();
          for (let k = j; k < Math.min(j + RATE_LIMIT, THROUGHPUT_JOBS_PER_PAGE); k += 1) {
            const tag = `rate-${c}-${k}`;
            const printer = (c + k) % PRINTERS;
            burstTags.set(tag.padEnd(16, ' '), printer);
            page.envelope('print_job', tag, {
              printerRole: `role-${printer}`,
              bytesBase64: tagged(tag).toString('base64'),
            });
          }
          await sleep(Math.max(0, windowStart + RATE_WINDOW_MS + 20 - performance.now()));
        }
      }),
    );
    const lastByte = await eventually(() => {
      let last = 0;
      for (const [tag, printer] of burstTags) {
        const arrived = sinks[printer].arrivals.get(tag);
        if (arrived === undefined) return null;
        last = Math.max(last, arrived);
      }
      return last;
    }, 'every throughput job at its printer', 300_000);
    const refusedInBursts =
      pages.flatMap((p) => p.messages).filter((m) => m.type === 'error').length - refused;
    const jobsPerSecond = (burstTags.size * 1000) / (lastByte - started);
    const offered = (CONNECTIONS * RATE_LIMIT * 1000) / RATE_WINDOW_MS;
    console.log(`throughput, ${burstTags.size} jobs, ${CONNECTIONS} connections sending as fast as the rate limit lets them, ${PRINTERS} printers`);
    console.log(`  agent:  ${jobsPerSecond.toFixed(0)} jobs/s   (refused: ${refusedInBursts})`);
    console.log(`  offered at most: ${offered.toFixed(0)} jobs/s   (${CONNECTIONS} connections x ${RATE_LIMIT} messages a second)`);
    if (FLOOR_BENCH) {
      const floorRate = Number(execFileSync(FLOOR_BENCH, ['--floor-rate'], { encoding: 'utf8' }).trim());
      console.log(`  floor:  ${floorRate.toFixed(0)} jobs/s   (the job store's statements run back to back by one thread)`);
      console.log(`  agent / floor: ${(jobsPerSecond / floorRate).toFixed(2)}   agent / min(floor, offered): ${(jobsPerSecond / Math.min(floorRate, offered)).toFixed(2)}`);
    }
    for (const page of pages) page.close();

    // 4 (first half). Memory before the crowd arrives.
    await sleep(500);
    const rssIdle = rssKiB(agent.child.pid);

    // 3. Fan-out to a thousand pages.
    const crowd = [];
    const arrivalsAt = new Map(); // job id -> when its status reached each page
    for (let c = 0; c < FANOUT_CONNECTIONS; c += 1) {
      const page = await Client.open(agent.url(), ORIGIN);
      page.socket.on('message', (data) => {
        const at = performance.now();
        const message = JSON.parse(data.toString('utf8'));
        if (message.type !== 'job_status') return;
        const list = arrivalsAt.get(message.payload.id) ?? [];
        list.push(at);
        arrivalsAt.set(message.payload.id, list);
      });
      page.envelope('auth', 'a', { token: device.token });
      crowd.push(page);
    }
    await eventually(() => crowd.every((p) => p.messages.some((m) => m.type === 'auth_ok')), 'the crowd authenticated', 300_000);
    await sleep(500);
    const rssCrowd = rssKiB(agent.child.pid);

    const sender = crowd[0];
    const jobIds = new Map();
    for (let j = 0; j < FANOUT_JOBS; j += 1) {
      const tag = `fan-${j}`;
      sender.envelope('print_job', tag, { printerRole: 'role-0', bytesBase64: tagged(tag).toString('base64') });
      const queued = await sender.next((m) => m.id === tag);
      jobIds.set(queued.payload.id, tag.padEnd(16, ' '));
      await sleep(PACE_MS);
    }
    const fanout = await eventually(() => {
      const times = [];
      for (const [jobId, tag] of jobIds) {
        const printed = sinks[0].arrivals.get(tag);
        const received = arrivalsAt.get(jobId) ?? [];
        if (printed === undefined || received.length < FANOUT_CONNECTIONS) return null;
        for (const at of received) times.push(at - printed);
      }
      return times;
    }, 'every status at every page', 300_000);
    console.log(`job_status fan-out to ${FANOUT_CONNECTIONS} authenticated connections, ${FANOUT_JOBS} jobs`);
    console.log(`  last byte at printer -> envelope at page: p50 ${percentile(fanout, 50).toFixed(2)} ms   p99 ${percentile(fanout, 99).toFixed(2)} ms   (${fanout.length} deliveries timed)`);
    console.log(`resident memory of the agent`);
    console.log(`  idle: ${(rssIdle / 1024).toFixed(1)} MiB   with ${FANOUT_CONNECTIONS} connections: ${(rssCrowd / 1024).toFixed(1)} MiB   (${(((rssCrowd - rssIdle) * 1024) / FANOUT_CONNECTIONS / 1000).toFixed(1)} kB per connection)`);
    for (const page of crowd) page.close();
  } finally {
    await agent.stop();
    for (const sink of sinks) sink.server.close();
  }
}

await main();
