// The real agent executable on a desktop of the test's own, seen from outside as its users
// and their desktop see it: a user session (a D-Bus session bus with an unlocked GNOME
// Keyring, its own home, data and runtime directories), the X display the test runs on
// (xvfb-run), a panel's tray watcher, the window through the X server, and the page in it
// through the accessibility bus, as a screen reader reads it.
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { DEADLINE_MS, eventually } from './agent.mjs';

export const AGENT = process.env.DOVREL_AGENT;
const HERE = path.dirname(fileURLToPath(import.meta.url));
const DESKTOP_PY = path.join(HERE, 'desktop.py');
const SILENT_PRINTERS_PY = path.join(HERE, 'silent_printers.py');
const SNI_WATCHER = path.join(HERE, '../../unit/shell_display/sni_watcher.py');
export const PYTHON = '/usr/bin/python3';

// Where pictures that a person may want to look at are kept.
export const ARTIFACT_DIR = process.env.DOVREL_ARTIFACT_DIR ?? path.resolve(HERE, '../artifacts');

export const TITLE = 'Dovrel Print Agent';
export const IDENTIFIER = 'com.dovrel.printagent';
export const FIRST_PORT = 7654;
export const LAST_PORT = 7660;

const run = promisify(execFile);

// Runs a tool to its end: { code, stdout, stderr }, whatever its exit code.
export async function tool(program, args, options = {}) {
  try {
    const { stdout, stderr } = await run(program, args, { timeout: DEADLINE_MS, ...options });
    return { code: 0, stdout, stderr };
  } catch (error) {
    if (typeof error.code !== 'number') throw error;
    return { code: error.code, stdout: error.stdout, stderr: error.stderr };
  }
}

// Every line a child writes on one of its streams, kept so that a wait may come late.
class Lines {
  constructor(child, stream, what) {
    this.lines = [];
    this.waiters = [];
    this.what = what;
    this.ended = false;
    readline.createInterface({ input: stream }).on('line', (line) => {
      this.lines.push(line);
      this.#wake();
    });
    child.once('exit', () => {
      this.ended = true;
      this.#wake();
    });
  }

  #wake() {
    for (const waiter of this.waiters.splice(0)) waiter();
  }

  // The `count`th line that matches, or an error when the child ends or the time passes first.
  async wait(pattern, timeoutMs = DEADLINE_MS, count = 1) {
    const until = Date.now() + timeoutMs;
    for (;;) {
      const found = this.lines.filter((line) => pattern.test(line));
      if (found.length >= count) return found[count - 1];
      if (this.ended) throw new Error(`${this.what} ended before it said ${pattern}: ${this.lines.join('\n')}`);
      const left = until - Date.now();
      if (left <= 0) throw new Error(`${this.what} did not say ${pattern} in time: ${this.lines.join('\n')}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }
}

async function endProcess(child, exited) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
  await exited;
  clearTimeout(timer);
}

// Whether anything accepts a TCP connection on 127.0.0.1:port.
export async function listening(port) {
  const socket = net.connect(port, '127.0.0.1');
  const outcome = await new Promise((resolve) => {
    socket.once('connect', () => resolve(true));
    socket.once('error', () => resolve(false));
  });
  socket.destroy();
  return outcome;
}

// Network printers that never answer a connection (silent_printers.py): every connect to
// one of `ports` on 127.0.0.1 waits out its own time limit.
export class SilentPrinters {
  static async start(count) {
    const child = spawn(PYTHON, [SILENT_PRINTERS_PY, String(count)], { stdio: ['pipe', 'pipe', 'inherit'] });
    const output = new Lines(child, child.stdout, 'the silent printers');
    await output.wait(/^ready$/);
    return new SilentPrinters(child, output.lines.filter((line) => /^\d+$/.test(line)).map(Number));
  }

  constructor(child, ports) {
    this.child = child;
    this.exited = once(child, 'exit');
    this.ports = ports;
  }

  async stop() {
    this.child.stdin.end();
    await endProcess(this.child, this.exited);
  }
}

// An X server of the test's own (Xvfb on the first free display), for a test that takes the
// display away from the agent: ends it (SIGTERM) or resets it (SIGHUP), which closes every
// client's connection.
export class VirtualDisplay {
  static async start() {
    const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
    });
    const number = await new Lines(child, child.stdio[3], 'Xvfb').wait(/^\d+$/);
    return new VirtualDisplay(child, `:${number}`);
  }

  constructor(child, name) {
    this.child = child;
    this.name = name;
    this.exited = once(child, 'exit');
  }

  async stop() {
    await endProcess(this.child, this.exited);
  }
}

// One user's desktop session: a session bus of its own (services on it are started on
// demand, as on a desktop: the accessibility bus is) with GNOME Keyring unlocked on it.
export class Session {
  static async start() {
    const session = new Session();
    try {
      await session.#startBus();
      await session.#startKeyring();
    } catch (error) {
      await session.stop();
      throw error;
    }
    return session;
  }

  constructor() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'dovrel-desktop-'));
    this.home = this.#dir('home');
    this.runtimeDir = this.#dir('runtime');
    fs.chmodSync(this.runtimeDir, 0o700);
    this.dataHome = this.#dir('home/.local/share');
    this.dataDir = path.join(this.dataHome, IDENTIFIER);
    this.children = [];
  }

  #dir(name) {
    const dir = path.join(this.root, name);
    fs.mkdirSync(dir, { recursive: true });
    return dir;
  }

  // The environment of a program the user starts in this session. Nothing of the agent's
  // own is set (it has no options): only what a desktop gives every program.
  env(overrides = {}) {
    const env = {
      ...process.env,
      HOME: this.home,
      XDG_DATA_HOME: this.dataHome,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_CACHE_HOME: path.join(this.home, '.cache'),
      XDG_RUNTIME_DIR: this.runtimeDir,
      // The update check may not leave the machine: its requests meet a refusing proxy.
      https_proxy: 'http://127.0.0.1:9',
      HTTPS_PROXY: 'http://127.0.0.1:9',
      no_proxy: '',
      NO_PROXY: '',
      ...overrides,
    };
    if (this.busAddress) env.DBUS_SESSION_BUS_ADDRESS = this.busAddress;
    for (const name of ['DOVREL_AGENT_LOG', 'NO_AT_BRIDGE', 'GTK_A11Y', 'DBUS_SESSION_BUS_PID'])
      if (!(name in overrides)) delete env[name];
    return env;
  }

  // Starts a helper of the session; it is ended with the session.
  spawn(program, args, options = {}) {
    const child = spawn(program, args, { env: this.env(), cwd: this.home, ...options });
    const exited = once(child, 'exit');
    this.children.push({ child, exited });
    return child;
  }

  async #startBus() {
    // What it starts on demand (the accessibility bus) ends when the bus does.
    const bus = this.spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    this.busAddress = await new Lines(bus, bus.stdout, 'dbus-daemon').wait(/^unix:/);
  }

  async #startKeyring() {
    const keyring = this.spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    // The login keyring is created with this password, read up to the end of input.
    keyring.stdin.end('pass');
    // Asked before this daemon holds its name, the bus would start another on demand, one
    // without the password, which takes the name in its place: first wait for the name, which
    // starts nothing.
    const owned = await tool('gdbus', ['wait', '--session', '--timeout', '50', 'org.freedesktop.secrets'], { env: this.env() });
    if (owned.code !== 0) throw new Error(`the keyring daemon did not take its name: ${owned.stderr}`);
    await eventually(async () => {
      const alias = await tool('gdbus', [
        'call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
        '--method', 'org.freedesktop.Secret.Service.ReadAlias', 'default',
      ], { env: this.env() });
      const collection = alias.code === 0 && alias.stdout.match(/objectpath '([^']+)'/)?.[1];
      if (!collection || collection === '/') return false;
      const locked = await tool('gdbus', [
        'call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path', collection,
        '--method', 'org.freedesktop.DBus.Properties.Get', 'org.freedesktop.Secret.Collection', 'Locked',
      ], { env: this.env() });
      return locked.stdout.includes('<false>');
    }, 'an unlocked keyring');
  }

  async stop() {
    for (const { child, exited } of this.children.reverse()) await endProcess(child, exited);
    this.children = [];
    // What the session's services started on demand may still be writing its last files
    // there as it ends: the removal tries again for a moment.
    fs.rmSync(this.root, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
  }
}

// A desktop panel's tray host on the session bus (the StatusNotifierWatcher of the shell's
// display tests); start it before the agent, as a panel runs before the programs. It speaks
// to the item that registered last.
export class Panel {
  static async start(session) {
    const panel = new Panel(session);
    await panel.output.wait(/^ready$/);
    return panel;
  }

  constructor(session) {
    this.session = session;
    this.watcher = session.spawn(PYTHON, [SNI_WATCHER], { stdio: ['ignore', 'pipe', 'inherit'] });
    this.output = new Lines(this.watcher, this.watcher.stdout, 'the tray watcher');
  }

  // The tray item that registered last, once `count` have: { bus, path }.
  async item(count = 1) {
    await this.output.wait(/^registered /, DEADLINE_MS, count);
    const [, bus, itemPath] = this.output.lines.filter((line) => line.startsWith('registered ')).at(-1).split(' ');
    return { bus, path: itemPath };
  }

  // gdbus prints strings in the locale's character set: in UTF-8 whatever the user's locale
  // is, so that the agent's own texts come back as they are.
  async #gdbus(objectPath, args) {
    const { bus } = await this.item();
    return tool('gdbus', ['call', '--session', '--dest', bus, '--object-path', objectPath, ...args], {
      env: { ...this.session.env(), LC_ALL: 'C.UTF-8' },
    });
  }

  async #call(objectPath, args) {
    const reply = await this.#gdbus(objectPath, args);
    if (reply.code !== 0) throw new Error(`gdbus ${args.join(' ')}: ${reply.stderr}`);
    return reply.stdout;
  }

  async property(name) {
    const { path: itemPath } = await this.item();
    return this.#call(itemPath, ['--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', name]);
  }

  // The menu's items as the panel shows them: [{ id, label, enabled }].
  async menu() {
    const { path: itemPath } = await this.item();
    const layout = await this.#call(`${itemPath}/Menu`, ['--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]']);
    return [...layout.matchAll(/<\((\d+), \{([^}]*)\}/g)].map(([, id, props]) => ({
      id: Number(id),
      label: props.match(/'label': <'([^']*)'>/)?.[1] ?? '',
      enabled: !props.includes("'enabled': <false>"),
    }));
  }

  // Clicks the item with that label, as the panel does when the user picks it.
  async click(label) {
    const item = (await this.menu()).find((entry) => entry.label === label);
    if (!item) throw new Error(`no menu item ${label}`);
    const { path: itemPath } = await this.item();
    // The agent may end before its answer to the click goes out (quit): no answer is fine.
    return this.#gdbus(`${itemPath}/Menu`, ['--method', 'com.canonical.dbusmenu.Event', String(item.id), 'clicked', '<0>', '0']);
  }
}

// A mode of desktop.py that takes one JSON request a line and answers each with one line;
// it runs in the session until the session ends.
class DesktopHelper {
  constructor(session, args, what) {
    this.what = what;
    this.child = session.spawn(PYTHON, [DESKTOP_PY, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.waiting = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.waiting.shift()?.resolve(JSON.parse(line));
    });
    this.child.once('exit', () => {
      for (const waiter of this.waiting.splice(0)) waiter.reject(new Error(`${this.what} ended`));
    });
  }

  async ask(request) {
    let timer;
    const answer = new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      timer = setTimeout(() => reject(new Error(`no answer to ${JSON.stringify(request)}`)), DEADLINE_MS);
    });
    this.child.stdin.write(`${JSON.stringify(request)}\n`);
    const reply = await answer.finally(() => clearTimeout(timer));
    if ('error' in reply) throw new Error(reply.error);
    return reply.ok;
  }
}

// A tray item's menu as a panel holds it: over one connection to the session bus, each
// answer timed where the panel waits for it.
export class PanelMenu {
  static async open(panel) {
    const { bus, path: itemPath } = await panel.item();
    return new PanelMenu(new DesktopHelper(panel.session, ['menu', bus, `${itemPath}/Menu`], 'the panel menu'));
  }

  constructor(helper) {
    this.helper = helper;
  }

  // { items: [{ id, label, enabled }], ms }: the menu and how long the item took to answer.
  layout() {
    return this.helper.ask({ op: 'layout' });
  }

  // Clicks the item with that label; returns once the click is sent, not waiting for it.
  async click(label) {
    const item = (await this.layout()).items.find((entry) => entry.label === label);
    if (!item) throw new Error(`no menu item ${label}`);
    return this.helper.ask({ op: 'click', id: item.id });
  }
}

// The page in the agent's window as the accessibility bus shows it.
export class PageReader {
  constructor(session, application = 'dovrel-print-agent') {
    this.helper = new DesktopHelper(session, ['page', application], 'the page reader');
  }

  // The elements of the page in document order: [{ role, name, text, id, depth }].
  read() {
    return this.helper.ask({ op: 'read' });
  }

  press(id) {
    return this.helper.ask({ op: 'press', id });
  }

  // The first element with this name (a button's text), pressed.
  pressNamed(name) {
    return this.helper.ask({ op: 'press', name });
  }

  // Scrolls the view until the first element with this name is at its top.
  scrollTo(name) {
    return this.helper.ask({ op: 'scroll', name });
  }

  // The texts of the element with that id and of everything inside it, one a line, as a
  // screen reader reads them out: the innermost elements' texts (a button's is its name).
  static textOf(elements, id) {
    const start = elements.findIndex((element) => element.id === id);
    if (start < 0) return null;
    let end = start + 1;
    while (end < elements.length && elements[end].depth > elements[start].depth) end += 1;
    const texts = [];
    for (let i = start; i < end; i += 1) {
      const innermost = i + 1 >= end || elements[i + 1].depth <= elements[i].depth;
      if (innermost) texts.push(elements[i].text || elements[i].name);
    }
    return texts.filter(Boolean).join('\n');
  }

  // Reads the page until `condition(elements)` holds (the page may still be loading);
  // returns the elements.
  async until(condition, what, timeoutMs = DEADLINE_MS) {
    let last = null;
    try {
      return await eventually(async () => {
        try {
          last = await this.read();
        } catch (error) {
          last = error.message;
          return null;
        }
        return condition(last) ? last : null;
      }, what, timeoutMs);
    } catch (error) {
      error.message += `; last read: ${JSON.stringify(last)}`;
      throw error;
    }
  }
}

// The real agent executable started in a session as the user starts it: no arguments, its
// working directory the user's home.
export class DesktopAgent {
  static start(session, options = {}) {
    if (!AGENT) throw new Error('DOVREL_AGENT must name the agent executable');
    return new DesktopAgent(session, options);
  }

  constructor(session, { env = {}, cwd } = {}) {
    this.session = session;
    this.startedAt = performance.now();
    // No core file of a deliberate stop lands anywhere.
    this.child = spawn('sh', ['-c', 'ulimit -c 0; exec "$0"', AGENT], {
      env: session.env(env),
      cwd: cwd ?? session.home,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.stdout = '';
    this.stderr = '';
    this.child.stdout.on('data', (chunk) => (this.stdout += chunk));
    this.child.stderr.on('data', (chunk) => (this.stderr += chunk));
    this.exited = once(this.child, 'exit').then(([code, signal]) => ({ code, signal }));
  }

  get pid() {
    return this.child.pid;
  }

  running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  logNames() {
    if (!fs.existsSync(this.session.dataDir)) return [];
    return fs.readdirSync(this.session.dataDir).filter((name) => name.startsWith('dovrel-print-agent.log')).sort();
  }

  logLines() {
    return this.logNames()
      .map((name) => fs.readFileSync(path.join(this.session.dataDir, name), 'utf8'))
      .join('')
      .split('\n')
      .filter((line) => line.length > 0);
  }

  countLog(text) {
    return this.logLines().filter((line) => line.includes(text)).length;
  }

  async waitForLog(text, timeoutMs = DEADLINE_MS) {
    const matches = typeof text === 'string' ? (line) => line.includes(text) : (line) => text.test(line);
    return eventually(() => {
      const found = this.logLines().find(matches);
      if (found) return found;
      if (!this.running()) throw new Error(`the agent ended first: ${this.stderr}`);
      return null;
    }, `log line ${text}`, timeoutMs);
  }

  // The X window of the agent's that is on show and titled as the application; null when
  // there is none now. GTK's hidden leader window has the same title but is never mapped.
  async shownWindow() {
    const found = await tool('xdotool', ['search', '--onlyvisible', '--pid', String(this.pid), '--name', `^${TITLE}$`]);
    const ids = found.stdout.split('\n').filter(Boolean);
    return found.code === 0 && ids.length === 1 ? ids[0] : null;
  }

  async waitForWindow(timeoutMs = DEADLINE_MS) {
    return eventually(() => this.shownWindow(), 'the agent window on show', timeoutMs);
  }

  // What the X server knows of the window: { width, height, mapState, ... }.
  static async windowInfo(id) {
    const info = await tool('xwininfo', ['-id', id]);
    const field = (name) => info.stdout.match(new RegExp(`${name}:\\s*(.*)`))?.[1]?.trim();
    return {
      width: Number(field('Width')),
      height: Number(field('Height')),
      mapState: field('Map State'),
      name: info.stdout.match(/Window id: \S+ "(.*)"/)?.[1],
    };
  }

  static async waitForMapState(id, mapState) {
    return eventually(async () => (await DesktopAgent.windowInfo(id)).mapState === mapState, `window ${mapState}`);
  }

  // Asks the window to close, as the close button of a window manager does.
  static async requestClose(id) {
    const sent = await tool(PYTHON, [DESKTOP_PY, 'close', id]);
    if (sent.code !== 0) throw new Error(`close request: ${sent.stderr}`);
  }

  // The window's pixels as a PNG file, once two pictures in a row are the same (the view
  // paints a change over a few frames); returns the number of distinct colours in it.
  static async screenshot(id, file) {
    let last = null;
    for (let attempt = 0; attempt < 50; attempt += 1) {
      const shot = await run('import', ['-window', id, 'png:-'], { encoding: 'buffer', maxBuffer: 64 << 20 });
      if (last !== null && shot.stdout.equals(last)) break;
      last = shot.stdout;
    }
    fs.writeFileSync(file, last);
    const colours = await tool('identify', ['-format', '%k', file]);
    return Number(colours.stdout);
  }

  async stop() {
    await endProcess(this.child, this.exited);
  }
}

// Starts the agent again as a second start does, in `home` as its whole home and data
// directory; returns { code, signal, stdout, stderr } once it has ended.
export async function secondStart(session, home) {
  const child = spawn(AGENT, [], {
    env: session.env({
      HOME: home,
      XDG_DATA_HOME: home,
      XDG_CONFIG_HOME: home,
      XDG_CACHE_HOME: home,
    }),
    cwd: home,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => (stdout += chunk));
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const timer = setTimeout(() => child.kill('SIGKILL'), DEADLINE_MS);
  const [code, signal] = await once(child, 'exit');
  clearTimeout(timer);
  return { code, signal, stdout, stderr };
}

