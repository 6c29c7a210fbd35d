// Starts the agent harness as its own process on a fresh data directory and talks to it:
// commands on its standard input, answers on its standard output, and its log file.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const HARNESS = process.env.DOVREL_AGENT_HARNESS;

// Generous: the suite also runs under sanitizers on a loaded two-core machine.
export const DEADLINE_MS = 60_000;

// The test receipt as a printer receives it: 120 bytes, from ESC @ to the partial cut.
export const TEST_RECEIPT = Buffer.from(
  '1b40' + '1b6101' + '1b4501' + Buffer.from('DOVREL PRINT AGENT\n').toString('hex') + '1b4500' +
    Buffer.from('Printer test successful\n' + '-'.repeat(32) + '\nDirect printing is ready.\n\n\n\n').toString('hex') +
    '1d564200',
  'hex',
);

export async function sleep(ms) {
  await new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `condition` until it returns something truthy, which is returned.
export async function eventually(condition, what, timeoutMs = DEADLINE_MS) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// A port on 127.0.0.1 that nothing listened on a moment ago.
export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

export async function freePorts(count) {
  const ports = new Set();
  while (ports.size < count) ports.add(await freePort());
  return [...ports];
}

export class Agent {
  // options: { ports, defaultPorts, env, store, authTimeoutMs, heartbeatMs, statusPeriodMs,
  //            printers, waitForListening, earlierLogBytes }
  // earlierLogBytes: today's log file already holds that many bytes, as earlier starts of the
  // agent on the same day would have left it (a sparse file, which the log's readers skip).
  static async start(options = {}) {
    if (!HARNESS) throw new Error('DOVREL_AGENT_HARNESS must name the harness program');
    const agent = new Agent(options);
    await agent.#launch(options);
    return agent;
  }

  constructor(options) {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'dovrel-e2e-'));
    this.dataDir = path.join(this.home, 'com.dovrel.printagent');
    this.ports = options.ports;
    this.logSkipped = {}; // bytes at the start of a log file that are not the agent's lines
    this.lines = [];
    this.waiters = [];
    this.settingsTurn = Promise.resolve();
    this.stderr = '';
  }

  async #launch(options) {
    if (!this.ports && !options.defaultPorts) this.ports = await freePorts(1);
    if (options.earlierLogBytes) {
      fs.mkdirSync(this.dataDir, { recursive: true });
      const name = `dovrel-print-agent.log.${new Date().toISOString().slice(0, 10)}`;
      fs.writeFileSync(path.join(this.dataDir, name), '', { mode: 0o600 });
      fs.truncateSync(path.join(this.dataDir, name), options.earlierLogBytes);
      this.logSkipped[name] = options.earlierLogBytes;
    }
    if (options.printers) {
      fs.mkdirSync(this.dataDir, { recursive: true });
      fs.writeFileSync(
        path.join(this.dataDir, 'printers.json'),
        JSON.stringify({ printers: options.printers }, null, 2),
      );
    }
    const args = ['--store', options.store ?? 'memory'];
    if (this.ports) args.push('--ports', this.ports.join(','));
    if (options.authTimeoutMs !== undefined) args.push('--auth-timeout-ms', String(options.authTimeoutMs));
    if (options.heartbeatMs !== undefined) args.push('--heartbeat-ms', String(options.heartbeatMs));
    args.push('--status-period-ms', String(options.statusPeriodMs ?? 3_600_000));
    const env = {
      ...process.env,
      HOME: this.home,
      XDG_DATA_HOME: this.home,
      DOVREL_AGENT_LOG: 'info',
      ...(options.env ?? {}),
    };
    this.child = spawn(HARNESS, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = once(this.child, 'exit');
    this.child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
    });
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(line);
      for (const waiter of this.waiters.splice(0)) waiter();
    });
    if (options.waitForListening ?? true) {
      const line = await this.waitForLog(/WebSocket server listening on 127\.0\.0\.1 port=(\d+)/);
      this.port = Number(line.match(/port=(\d+)/)[1]);
    }
  }

  url() {
    return `ws://127.0.0.1:${this.port}/`;
  }

  // Sends one command and returns the first answer line that matches `answer`.
  async command(text, answer) {
    const seen = this.lines.length;
    this.child.stdin.write(`${text}\n`);
    const deadline = Date.now() + DEADLINE_MS;
    for (;;) {
      const line = this.lines.slice(seen).find((candidate) => answer.test(candidate));
      if (line !== undefined) return line;
      if (this.child.exitCode !== null) throw new Error(`the harness exited: ${this.stderr}`);
      if (Date.now() > deadline) throw new Error(`timed out waiting for the answer to ${text}`);
      // Woken by the next line, or after a while to look at the clock and the process again.
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, 200);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  async pairingCode() {
    const line = await this.command('pair', /^pairing code /);
    return line.slice('pairing code '.length);
  }

  async revoke(deviceId) {
    return this.command(`revoke ${deviceId}`, /^(revoked|revoke failed)/);
  }

  // Runs a settings command through the harness's dispatcher: { ok: result } or
  // { error: text }. Calls made at the same time (a page's polls and clicks) take turns: the
  // harness answers one line after the other, and each answer belongs to the call before it.
  async settings(name, args = {}) {
    const turn = this.settingsTurn.then(() =>
      this.command(`command ${name} ${JSON.stringify(args)}`, /^\{"(ok|error)":/),
    );
    this.settingsTurn = turn.catch(() => {});
    return JSON.parse(await turn);
  }

  async storedText() {
    const line = await this.command('stored', /^stored /);
    return line === 'stored none' ? null : line.slice('stored '.length);
  }

  // The whole log written so far (every daily file of the data directory).
  log() {
    if (!fs.existsSync(this.dataDir)) return '';
    return fs
      .readdirSync(this.dataDir)
      .filter((name) => name.startsWith('dovrel-print-agent.log'))
      .sort()
      .map((name) => {
        const file = path.join(this.dataDir, name);
        const skipped = this.logSkipped[name] ?? 0;
        if (skipped === 0) return fs.readFileSync(file, 'utf8');
        const fd = fs.openSync(file, 'r');
        try {
          const text = Buffer.alloc(Math.max(0, fs.fstatSync(fd).size - skipped));
          fs.readSync(fd, text, 0, text.length, skipped);
          return text.toString('utf8');
        } finally {
          fs.closeSync(fd);
        }
      })
      .join('');
  }

  logLines() {
    return this.log().split('\n').filter((line) => line.length > 0);
  }

  // Waits until a log line matches (a RegExp, or a text it must contain); returns it.
  async waitForLog(pattern, timeoutMs = DEADLINE_MS) {
    const matches = typeof pattern === 'string' ? (line) => line.includes(pattern) : (line) => pattern.test(line);
    return eventually(
      () => {
        if (this.child.exitCode !== null) throw new Error(`the harness exited: ${this.stderr}`);
        return this.logLines().find(matches);
      },
      `log line ${pattern}`,
      timeoutMs,
    );
  }

  countLog(text) {
    return this.logLines().filter((line) => line.includes(text)).length;
  }

  // Every byte of every file under the data directory, as Latin-1 text (for searching).
  filesText() {
    const texts = [];
    const walk = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(full);
        else texts.push(fs.readFileSync(full).toString('latin1'));
      }
    };
    walk(this.home);
    return texts.join('\n');
  }

  async stop() {
    if (this.child.exitCode === null) {
      this.child.stdin.end();
      const timer = setTimeout(() => this.child.kill('SIGKILL'), 30_000);
      await this.exited;
      clearTimeout(timer);
    }
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}
