// The README's run command as a new user meets it on a machine without a display or a
// session bus: the script starts the agent on a virtual display in a private D-Bus session
// whose keyring keeps the paired devices from one start to the next, and each way a stop
// reaches it ends the agent as Quit does and leaves nothing of the run behind.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { eventually, sleep } from './lib/agent.mjs';
import { Client } from './lib/client.mjs';
import { AGENT, FIRST_PORT, IDENTIFIER, PageReader } from './lib/desktop_agent.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const RUN_SCRIPT = path.resolve(HERE, '../../scripts/run');
const DEV_ORIGIN = 'http://localhost:5173';
const CODE = /^[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}$/;

// A copy of the project as far as the run command needs it: the script, and the agent where
// the script's own build puts it (the script is told it is built).
function project(root) {
  fs.mkdirSync(path.join(root, 'scripts'));
  fs.copyFileSync(RUN_SCRIPT, path.join(root, 'scripts/run'));
  fs.mkdirSync(path.join(root, 'build/default'), { recursive: true });
  fs.symlinkSync(path.resolve(AGENT), path.join(root, 'build/default/dovrel-print-agent'));
}

// The environment of a user logged in over a terminal: a home and a runtime folder, no
// display, no session bus, nothing of the test's own desktop.
function userEnv(root) {
  const env = { ...process.env };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'DBUS_SESSION_BUS_PID', 'XAUTHORITY',
    'XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'DOVREL_AGENT_LOG', 'NO_AT_BRIDGE', 'GTK_A11Y'])
    delete env[name];
  const runtimeDir = path.join(root, 'runtime');
  fs.mkdirSync(runtimeDir, { mode: 0o700 });
  fs.mkdirSync(path.join(root, 'home'));
  fs.mkdirSync(path.join(root, 'tmp'));
  return {
    ...env,
    HOME: path.join(root, 'home'),
    XDG_RUNTIME_DIR: runtimeDir,
    TMPDIR: path.join(root, 'tmp'),
    DOVREL_RUN_BUILT: '1',
    DOVREL_AGENT_DEV_ORIGINS: DEV_ORIGIN,
    // The update check may not leave the machine.
    https_proxy: 'http://127.0.0.1:9',
    HTTPS_PROXY: 'http://127.0.0.1:9',
  };
}

// The environment the running agent has, read as any tool of the user's can read it.
function environOf(pid) {
  const entries = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').filter(Boolean);
  return Object.fromEntries(entries.map((entry) => [entry.slice(0, entry.indexOf('=')), entry.slice(entry.indexOf('=') + 1)]));
}

// The process of the agent that runs with this home, if there is one.
function agentPid(home) {
  const exe = fs.realpathSync(AGENT);
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/exe`) === exe && environOf(name).HOME === home) return Number(name);
    } catch {
      // gone meanwhile, or not ours to look at
    }
  }
  return null;
}

// The processes that carry this variable in their environment as they started: whatever a
// run started, whichever session or parent it has now. Ended ones that wait for their
// parent have none.
function processesWith(variable) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (!fs.readFileSync(`/proc/${name}/environ`, 'latin1').split('\0').includes(variable)) continue;
      found.push(`${name} ${fs.readFileSync(`/proc/${name}/cmdline`, 'latin1').replaceAll('\0', ' ').trim()}`);
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// Every file and folder under `dir`, by its path.
function entriesUnder(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    return entry.isDirectory() ? [full, ...entriesUnder(full)] : [full];
  });
}

// What `list()` still gives once it has given nothing, or once `ms` have passed.
async function leftAfter(list, ms) {
  const until = Date.now() + ms;
  for (;;) {
    const left = list();
    if (left.length === 0 || Date.now() > until) return left;
    await sleep(50);
  }
}

let runs = 0;

// One `bash scripts/run` and the agent it starts, started as a terminal starts a foreground
// job: a process group of its own, every signal at its default.
class RunCommand {
  constructor(root, env) {
    // Carried by everything the run starts (and by the page readers, which are ended before
    // anything looks for what is left of the run).
    const name = `${process.pid}-${++runs}`;
    this.env = { ...env, DOVREL_TEST_RUN: name };
    this.mark = `DOVREL_TEST_RUN=${name}`;
    this.logDir = path.join(env.HOME, '.local/share', IDENTIFIER);
    this.child = spawn('bash', [path.join(root, 'scripts/run')], {
      env: this.env,
      cwd: env.HOME,
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
    this.stdout = '';
    this.stderr = '';
    this.child.stdout.on('data', (chunk) => (this.stdout += chunk));
    this.child.stderr.on('data', (chunk) => (this.stderr += chunk));
    this.exited = once(this.child, 'exit').then(([code, signal]) => ({ code, signal }));
    // Once nothing holds the terminal's streams any more: all that was written to them is read.
    this.closed = once(this.child, 'close');
    this.readers = [];
  }

  // What the terminal shows: the lines of both streams.
  terminalLines() {
    return `${this.stdout}\n${this.stderr}`.split('\n').filter(Boolean);
  }

  // The processes of this run that are still running.
  processes() {
    return processesWith(this.mark);
  }

  // Ends what is left of the run, should a stop have left anything.
  killLeft() {
    for (const entry of this.processes()) {
      try {
        process.kill(Number(entry.split(' ')[0]), 'SIGKILL');
      } catch {
        // gone meanwhile
      }
    }
  }

  logLines() {
    if (!fs.existsSync(this.logDir)) return [];
    return fs.readdirSync(this.logDir).filter((name) => name.startsWith('dovrel-print-agent.log'))
      .flatMap((name) => fs.readFileSync(path.join(this.logDir, name), 'utf8').split('\n').filter(Boolean));
  }

  // Waits until the agent of this start serves: the `count`th such line of the log.
  async serving(count) {
    await eventually(() => {
      if (this.child.exitCode !== null) throw new Error(`the run command ended: ${this.stderr}`);
      return this.logLines().filter((line) => line.includes('WebSocket server listening')).length >= count;
    }, 'the agent serving');
    this.pid = await eventually(() => agentPid(this.env.HOME), 'the agent process');
  }

  // The settings window's page, read over the agent's own session bus.
  page() {
    const agentEnv = environOf(this.pid);
    const session = {
      spawn: (program, args, options) => {
        const child = spawn(program, args, {
          env: {
            ...this.env,
            DBUS_SESSION_BUS_ADDRESS: agentEnv.DBUS_SESSION_BUS_ADDRESS,
            DISPLAY: agentEnv.DISPLAY,
            XAUTHORITY: agentEnv.XAUTHORITY,
          },
          ...options,
        });
        this.readers.push(child);
        return child;
      },
    };
    return new PageReader(session);
  }

  // Stops the agent as a user does who has no tray to reach; the script's session ends with it.
  async stop() {
    if (this.stopping) return this.stopping;
    this.stopping = this.#stop();
    return this.stopping;
  }

  async #stop() {
    await this.closePages();
    try {
      // Before the agent serves (a test that failed while it started) the script hands the
      // signal on, or stops what it has started.
      if (this.child.exitCode === null) process.kill(this.pid ?? this.child.pid, 'SIGTERM');
    } catch {
      // the agent has ended already
    }
    await this.ended();
  }

  // Ends the page readers, whose processes carry the run's mark.
  async closePages() {
    await Promise.all(this.readers.splice(0).map((reader) => {
      if (reader.exitCode !== null || reader.signalCode !== null) return null;
      reader.kill();
      return once(reader, 'exit');
    }));
  }

  // The run command's end; one that does not come is forced, on the whole job and on what the
  // run started outside it (its helpers have sessions of their own).
  async ended() {
    let forced = false;
    const timer = setTimeout(() => {
      forced = true;
      try {
        process.kill(-this.child.pid, 'SIGKILL');
      } catch {
        // ended meanwhile
      }
    }, 20_000);
    const end = await this.exited;
    clearTimeout(timer);
    if (forced) this.killLeft();
    return end;
  }
}

// Every file in `dir` with its content.
function filesIn(dir) {
  return Object.fromEntries(fs.readdirSync(dir).sort().map((name) => [name, fs.readFileSync(path.join(dir, name), 'latin1')]));
}

describe('bash scripts/run on a machine without a display or a session bus', () => {
  let root;
  let env;
  let run;
  const state = () => path.join(env.HOME, '.local/state', IDENTIFIER);
  const keyrings = () => path.join(state(), 'keyring/keyrings');
  const passwordFile = () => path.join(state(), 'keyring-password');
  // A new start of the run command, once the one before has stopped (a failed test leaves it
  // running).
  const startRun = async () => {
    await run?.stop();
    run = new RunCommand(root, env);
  };

  before(() => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'dovrel-run-'));
    project(root);
    env = userEnv(root);
  });
  after(async () => {
    await run?.stop();
    fs.rmSync(root, { recursive: true, force: true });
  });

  test('a page pairs at the first start, and its token still authenticates after a restart', async () => {
    await startRun();
    await run.serving(1);
    assert.match(run.stderr, new RegExp(`the agent logs to ${path.join(env.HOME, '.local/share', IDENTIFIER)}/dovrel-print-agent\\.log`));
    assert.match(run.stderr, /starting a private D-Bus session/);

    const page = run.page();
    await page.until((all) => all.some((element) => element.id === 'start-pairing-btn'), 'the settings page');
    await page.press('start-pairing-btn');
    const shown = await page.until((all) => CODE.test(PageReader.textOf(all, 'pairing-code') ?? ''), 'a pairing code');
    const webApp = await Client.open(`ws://127.0.0.1:${FIRST_PORT}/`, DEV_ORIGIN);
    const paired = await webApp.request('complete_pairing', 'pair', { code: PageReader.textOf(shown, 'pairing-code') });
    // A page that leaves says so: an agent that is stopped later writes every line it logged.
    await webApp.closeCleanly();
    assert.equal(paired.type, 'pairing_complete', JSON.stringify(paired));

    // The keyring's password is the user's alone.
    assert.equal(fs.statSync(passwordFile()).mode & 0o777, 0o600);
    await startRun();
    await run.serving(2);
    const again = await Client.open(`ws://127.0.0.1:${FIRST_PORT}/`, DEV_ORIGIN);
    const reply = await again.request('auth', 'a', { token: paired.payload.token });
    await again.closeCleanly();
    assert.equal(reply.type, 'auth_ok', JSON.stringify(reply));
    assert.equal(reply.payload.deviceId, paired.payload.deviceId);
    const trouble = run.logLines().filter((line) => / (WARN|ERROR) /.test(line) && !line.includes('update check failed'));
    assert.deepEqual(trouble, []);
    assert.match(run.logLines().findLast((line) => line.includes('loaded paired-device list')), / device_count=1$/);
    await run.stop();
  });

  test('a kept password that no longer opens the keyring is said plainly, and the keyring is left as it is', async () => {
    const before = filesIn(keyrings());
    // As if the password file had been edited, or the keyring restored from another backup.
    fs.writeFileSync(passwordFile(), 'not the password of this keyring');
    await startRun();
    await run.serving(3);
    assert.match(run.stderr, new RegExp(`keyring of the agent in ${keyrings()} does not open with the password kept in ${passwordFile()}`));
    assert.match(run.stderr, new RegExp(`to start afresh, with every earlier pairing gone: quit the agent, move ${keyrings()} away .* and run this again`));
    await run.stop();
    assert.deepEqual(filesIn(keyrings()), before);
  });

  test('a keyring whose password file is gone is moved aside, and the script says where to', async () => {
    const before = filesIn(keyrings());
    fs.rmSync(passwordFile());
    await startRun();
    await run.serving(4);
    await run.stop();
    const aside = fs.readdirSync(path.dirname(keyrings())).filter((name) => name.startsWith('keyrings.unusable-'));
    assert.equal(aside.length, 1);
    const moved = path.join(path.dirname(keyrings()), aside[0]);
    assert.deepEqual(filesIn(moved), before);
    assert.match(run.stderr, new RegExp(`moved it to ${moved} and starting a new one; the devices paired before are gone`));
    assert.doesNotMatch(run.stderr, /does not open with the password/);
    assert.match(run.logLines().findLast((line) => line.includes('loaded paired-device list')), / device_count=0$/);
  });
});

describe('each stop that reaches bash scripts/run ends the agent as Quit does and leaves nothing of the run', () => {
  // As a terminal's foreground job meets them: `kill` or a service manager on the script's
  // pid, Ctrl-C and a closed terminal on the whole job, a service manager on its unit.
  const stops = [
    { name: 'SIGTERM to the script', signal: 'SIGTERM', target: 'pid' },
    { name: 'Ctrl-C: SIGINT to the job', signal: 'SIGINT', target: 'job' },
    { name: 'the terminal closed: SIGHUP to the job', signal: 'SIGHUP', target: 'job' },
    { name: 'a service manager: SIGTERM to the job', signal: 'SIGTERM', target: 'job' },
  ];
  // A home, a runtime folder and a temporary folder of the test's own, and the runs started
  // in them, ended with the test should a stop leave anything.
  const place = (t, agent) => {
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'dovrel-run-stops-'));
    project(root);
    if (agent) {
      fs.rmSync(path.join(root, 'build/default/dovrel-print-agent'));
      fs.writeFileSync(path.join(root, 'build/default/dovrel-print-agent'), agent, { mode: 0o755 });
    }
    const env = userEnv(root);
    const started = [];
    t.after(async () => {
      for (const run of started) run.killLeft();
      await Promise.all(started.map((run) => run.ended()));
      fs.rmSync(root, { recursive: true, force: true });
    });
    return {
      env,
      start: (runEnv = env) => {
        started.push(new RunCommand(root, runEnv));
        return started.at(-1);
      },
    };
  };
  // What is left of a run that has ended: its processes, once they have had a few seconds to
  // end, what it made in its temporary folder and the runtime folder, and the lines on its
  // terminal that are neither the script's own nor the agent's.
  const leftOf = async (run) => {
    const processes = await leftAfter(() => run.processes(), 5_000);
    // A process that outlived the run's own may still hold the terminal.
    await Promise.race([run.closed, sleep(1_000)]);
    return {
      processes,
      temporary: fs.readdirSync(run.env.TMPDIR),
      sockets: entriesUnder(run.env.XDG_RUNTIME_DIR)
        .filter((entry) => path.basename(entry).startsWith('at-spi') || fs.lstatSync(entry).isSocket()),
      terminal: run.terminalLines().filter((line) => !/^(run|dovrel-print-agent): /.test(line)),
    };
  };
  const nothingLeft = { processes: [], temporary: [], sockets: [], terminal: [] };

  for (const { name, signal, target } of stops) {
    test(name, async (t) => {
      const run = place(t).start();
      await run.serving(1);
      // The settings page has been shown (its web process has started), read over the
      // accessibility bus of the run, which then has sockets of its own to leave behind.
      await run.page().until((all) => all.some((element) => element.id === 'start-pairing-btn'), 'the settings page');
      await run.closePages();
      process.kill(target === 'pid' ? run.child.pid : -run.child.pid, signal);

      // Everything the stop must come to, told together.
      const end = await run.ended();
      const stopLine = run.logLines().at(-1)?.replace(/^\S+ /, '');
      assert.deepEqual({ end, stopLine, ...(await leftOf(run)) }, {
        end: { code: 0, signal: null },
        stopLine: ` INFO dovrel_print_agent_lib: stop requested by signal signal="${signal}"`,
        ...nothingLeft,
      });
    });
  }

  test('an agent that ends by itself (a second start, handing over) ends its run with it', async (t) => {
    const { env, start } = place(t);
    const first = start(env);
    await first.serving(1);
    const secondTmp = path.join(path.dirname(env.TMPDIR), 'tmp-second');
    fs.mkdirSync(secondTmp);
    const second = start({ ...env, TMPDIR: secondTmp });
    const end = await second.ended();
    // The runtime folder is the running agent's too, with its sockets.
    const { processes, temporary, terminal } = await leftOf(second);
    assert.deepEqual({ end, processes, temporary, terminal }, { end: { code: 0, signal: null }, processes: [], temporary: [], terminal: [] });
    assert.match(second.stderr, /^dovrel-print-agent: handed over to the running agent /m);
    process.kill(first.child.pid, 'SIGTERM');
    assert.deepEqual(await first.ended(), { code: 0, signal: null });
  });

  test('what the agent started still has the display and the bus once the agent has gone', async (t) => {
    // In the agent's place: a program whose child (as a web process may) outlives it and
    // then uses the display and the bus.
    const run = place(t, `#!/bin/sh
(
  sleep 0.5
  if xdpyinfo >/dev/null 2>&1 && gdbus call --session --dest org.freedesktop.DBus \\
    --object-path /org/freedesktop/DBus --method org.freedesktop.DBus.GetId >/dev/null 2>&1; then
    echo "dovrel-print-agent: the display and the bus are there"
  else
    echo "dovrel-print-agent: the display or the bus has gone"
  fi
) &
`).start();
    const end = await run.ended();
    assert.deepEqual({ end, ...(await leftOf(run)) }, { end: { code: 0, signal: null }, ...nothingLeft });
    assert.match(run.stdout, /^dovrel-print-agent: the display and the bus are there$/m);
  });
});
