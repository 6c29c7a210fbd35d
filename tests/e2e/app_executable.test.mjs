// The agent executable itself, started as a user starts it on a desktop of the test's own:
// what it leaves on disk, its window on the X server, its tray as a panel sees it, a second
// start, the settings page with the live state, and a job database it cannot open.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { eventually, sleep } from './lib/agent.mjs';
import { Client, TcpSink } from './lib/client.mjs';
import {
  ARTIFACT_DIR,
  DesktopAgent,
  FIRST_PORT,
  IDENTIFIER,
  LAST_PORT,
  PYTHON,
  PageReader,
  Panel,
  PanelMenu,
  Session,
  SilentPrinters,
  TITLE,
  VirtualDisplay,
  listening,
  secondStart,
  tool,
} from './lib/desktop_agent.mjs';

const DEV_ORIGIN = 'http://localhost:5173';
const SECOND_INSTANCE = 'INFO dovrel_print_agent_lib: second instance launch detected \u2014 focusing existing agent';
const PAIRING_CODE = /^[2-9A-HJKMNP-Z]{4}-[2-9A-HJKMNP-Z]{4}$/;
const LOG_LINE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) \S+: /;

// Starts the agent in the session and waits until it serves and shows its window.
async function startShown(session) {
  const agent = DesktopAgent.start(session, { env: { DOVREL_AGENT_DEV_ORIGINS: DEV_ORIGIN } });
  await agent.waitForLog('WebSocket server listening');
  return { agent, windowId: await agent.waitForWindow(), page: new PageReader(session) };
}

// What "at once" is bounded by while printers do not answer, for a menu answer, the pairing
// code and the taking of Quit alike. The fault it catches is an answer that waits on a
// printer: at the least a probe's 3 s, and where the test asks, the rest of a status pass, 6 s
// and more.
// How fast they come is measured by bench/desktop_bench.sh tray (its goal for the menu: 100 ms).
const AT_ONCE_MS = 1000;

// Asks the tray's menu for its items every 200 ms until the returned function is called,
// which gives { count, slow }: how many answers came, and those that took AT_ONCE_MS or more
// or did not list the three items.
function askMenuOverAndOver(menu) {
  const slow = [];
  let count = 0;
  let asking = true;
  const done = (async () => {
    while (asking) {
      const { items, ms } = await menu.layout();
      count += 1;
      if (ms >= AT_ONCE_MS || items.length !== 3) slow.push(`${Math.round(ms)} ms, ${items.length} items`);
      await sleep(200);
    }
  })();
  return async () => {
    asking = false;
    await done;
    return { count, slow };
  };
}

const today = () => new Date().toISOString().slice(0, 10);

// What the running agent of the session does with a hand-over sent straight to its socket:
// 'acknowledged', 'dropped' (closed unanswered) or 'gone' (nothing listens).
async function handOverAnswer(session) {
  const socket = net.connect(path.join(session.runtimeDir, `${IDENTIFIER}-${process.getuid()}.sock`));
  return new Promise((resolve) => {
    // A launch of one text, the empty working directory.
    socket.once('connect', () => socket.write(Buffer.from([0, 0, 0, 1, 0, 0, 0, 0])));
    socket.once('data', (ack) => resolve(ack[0] === 6 ? 'acknowledged' : 'dropped'));
    socket.once('close', () => resolve('dropped'));
    socket.once('error', () => resolve('gone'));
  }).finally(() => socket.destroy());
}

// Holds the read end of a pipe, made as small as a pipe can be, without reading from it until
// a line comes on standard input; then reads it to its end, into the file named second if
// one is.
const HOLD_PIPE = `
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.fcntl(fd, 1031, 4096)  # F_SETPIPE_SZ
copy = open(sys.argv[2], 'wb', buffering=0) if len(sys.argv) > 2 else None
sys.stdin.readline()
while True:
    chunk = os.read(fd, 65536)
    if not chunk:
        break
    if copy:
        copy.write(chunk)
`;

// Makes the day's log of the session a pipe that a reader holds unread, and fills it with the
// agent's lines about refused connections, so that an end's flush of the log waits for its
// whole bound: until `drain` is called, which lets the reader copy the log to `copy` (its
// lines with `copiedLines`) and the end go on.
async function holdLogOpen(session) {
  fs.mkdirSync(session.dataDir, { recursive: true });
  const pipe = path.join(session.dataDir, `dovrel-print-agent.log.${today()}`);
  assert.equal((await tool('mkfifo', [pipe])).code, 0);
  const copy = path.join(session.root, 'log-copy');
  const reader = session.spawn(PYTHON, ['-c', HOLD_PIPE, pipe, copy], { stdio: ['pipe', 'ignore', 'inherit'] });
  const exited = once(reader, 'exit');
  return {
    // Once the agent serves: each refusal is a line of some 400 bytes.
    async fill() {
      for (let i = 0; i < 40; i += 1) {
        await Client.open(`ws://127.0.0.1:${FIRST_PORT}/`, `https://${'x'.repeat(240)}.example`).catch(() => {});
      }
    },
    drain: () => reader.stdin.end('read\n'),
    // Once the agent has gone and the reader has read the pipe to its end.
    async copiedLines() {
      await exited;
      return fs.readFileSync(copy, 'utf8').split('\n').filter(Boolean).map((line) => line.replace(/^\S+ /, ''));
    },
  };
}

const emptyDir = () => fs.mkdtempSync(path.join(os.tmpdir(), 'dovrel-elsewhere-'));

describe('the agent on a fresh user profile', () => {
  let session;
  let panel;
  let agent;
  let page;
  let windowId;

  before(async () => {
    session = await Session.start();
    panel = await Panel.start(session);
    ({ agent, windowId, page } = await startShown(session));
  });
  after(async () => {
    await agent?.stop();
    await session?.stop();
  });

  test('creates its data directory, the day\'s log, a new job database and serves port 7654', async () => {
    const names = fs.readdirSync(session.dataDir).sort();
    assert.ok(names.includes(`dovrel-print-agent.log.${today()}`), names.join(' '));
    assert.ok(names.includes('print_queue.sqlite3'), names.join(' '));
    assert.ok(!names.includes('printers.json'), 'nothing registered, nothing saved');

    const lines = agent.logLines();
    for (const line of lines) assert.match(line, LOG_LINE);
    assert.match(lines[0], / INFO dovrel_print_agent_lib::logging: Dovrel Print Agent logging initialized version="0\.1\.0"$/);
    assert.match(lines[1], new RegExp(` INFO dovrel_print_agent_lib: app data directory ready path=${session.dataDir}$`));
    const after = (text) => lines.find((line) => line.includes(text));
    assert.match(after('loaded paired-device list'), / device_count=0$/);
    assert.match(after('loaded printer registry'), / count=0$/);
    assert.match(after('WebSocket server listening'), / port=7654$/);
    // The update check's first try (8 s after the start) fails here: the test has no network.
    const trouble = lines.filter((line) => / (WARN|ERROR) /.test(line) && !line.includes('update check failed'));
    assert.deepEqual(trouble, []);

    const schema = await tool('sqlite3', ['-readonly', path.join(session.dataDir, 'print_queue.sqlite3'),
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name", 'PRAGMA journal_mode', 'SELECT count(*) FROM print_jobs']);
    assert.equal(schema.stdout, 'index idx_jobs_idempotency\nindex idx_jobs_printer_status\ntable print_jobs\nwal\n0\n');

    const client = await Client.open(`ws://127.0.0.1:${FIRST_PORT}/`, DEV_ORIGIN);
    assert.equal((await client.request('ping', 'p1')).type, 'pong');
    client.close();
  });

  test('shows its window titled, sized and drawn, with the settings page in it', async () => {
    const info = await DesktopAgent.windowInfo(windowId);
    assert.deepEqual(info, { width: 560, height: 760, mapState: 'IsViewable', name: TITLE });
    const focus = await tool('xdotool', ['getwindowfocus', 'getwindowname']);
    assert.equal(focus.stdout, `${TITLE}\n`);
    const elements = await page.until(
      (all) => PageReader.textOf(all, 'printers-empty') === 'No printers registered yet.' &&
        PageReader.textOf(all, 'devices-empty') !== null,
      'the page with its first answers',
    );
    assert.ok(elements.some((e) => e.role === 'heading' && e.name === TITLE));
    const shot = path.join(session.root, 'first-start.png');
    assert.ok((await DesktopAgent.screenshot(windowId, shot)) > 16, 'the window has a picture');
  });

  test('a panel sees the tray item with its title and its three items in order', async () => {
    const { path: itemPath } = await panel.item();
    assert.equal(itemPath, '/org/ayatana/NotificationItem/com_dovrel_printagent');
    assert.equal(await panel.property('Title'), "(<'Dovrel Print Agent \u2014 starting up'>,)\n");
    assert.equal(await panel.property('Status'), "(<'Active'>,)\n");
    const menu = await panel.menu();
    assert.deepEqual(menu.map(({ label, enabled }) => ({ label, enabled })), [
      { label: 'Show Settings', enabled: true },
      { label: 'Check for Updates', enabled: true },
      { label: 'Quit Dovrel Print Agent', enabled: true },
    ]);
  });

  test('a second start says it handed over and exits 0 having made nothing of its own; the first logs it and stays', async () => {
    const elsewhere = emptyDir();
    try {
      const second = await secondStart(session, elsewhere);
      assert.deepEqual(second, {
        code: 0,
        signal: null,
        stdout: '',
        stderr: `dovrel-print-agent: handed over to the running agent (process ${agent.pid})\n`,
      });
      assert.deepEqual(fs.readdirSync(elsewhere), [], 'no data directory, log or cache of its own');
      assert.match(await agent.waitForLog(SECOND_INSTANCE), LOG_LINE);
      assert.equal((await DesktopAgent.windowInfo(windowId)).mapState, 'IsViewable');
      assert.ok(agent.running());
    } finally {
      fs.rmSync(elsewhere, { recursive: true, force: true });
    }
  });

  test('closing hides the window; a second start and "Show Settings" bring back the same page', async () => {
    // Something only this document holds: the code the page was given.
    await page.press('start-pairing-btn');
    const shown = await page.until((all) => PAIRING_CODE.test(PageReader.textOf(all, 'pairing-code') ?? ''), 'a pairing code');
    const code = PageReader.textOf(shown, 'pairing-code');

    await DesktopAgent.requestClose(windowId);
    await DesktopAgent.waitForMapState(windowId, 'IsUnMapped');
    assert.equal(await agent.shownWindow(), null);
    assert.ok(agent.running());
    assert.ok(await listening(FIRST_PORT), 'the endpoint serves on');
    assert.equal((await panel.menu()).length, 3, 'the tray stays');

    const seen = agent.countLog(SECOND_INSTANCE);
    const elsewhere = emptyDir();
    try {
      assert.equal((await secondStart(session, elsewhere)).code, 0);
    } finally {
      fs.rmSync(elsewhere, { recursive: true, force: true });
    }
    assert.equal(await agent.waitForWindow(), windowId, 'the same window');
    await eventually(() => agent.countLog(SECOND_INSTANCE) === seen + 1, 'the second-instance line');
    assert.equal((await tool('xdotool', ['getwindowfocus', 'getwindowname'])).stdout, `${TITLE}\n`);
    assert.equal(PageReader.textOf(await page.read(), 'pairing-code'), code, 'not reloaded');

    await DesktopAgent.requestClose(windowId);
    await DesktopAgent.waitForMapState(windowId, 'IsUnMapped');
    await panel.click('Show Settings');
    assert.equal(await agent.waitForWindow(), windowId);
    assert.equal(PageReader.textOf(await page.read(), 'pairing-code'), code, 'not reloaded');
  });

  test('"Quit Dovrel Print Agent" in the tray ends it with code 0 after its log line', async () => {
    await panel.click('Quit Dovrel Print Agent');
    assert.deepEqual(await agent.exited, { code: 0, signal: null }, agent.stderr);
    assert.match(agent.logLines().at(-1), / INFO dovrel_print_agent_lib: quit requested from tray menu$/);
    assert.equal(agent.stderr, '');
    assert.equal(await listening(FIRST_PORT), false);
  });
});

describe('the settings window with a printer and a paired device', () => {
  let session;
  let sink;
  let agent;
  let page;
  let windowId;

  before(async () => {
    sink = await TcpSink.start();
    session = await Session.start();
    // Set up before the start, as the agent's previous run would have left it.
    fs.mkdirSync(session.dataDir, { recursive: true });
    fs.writeFileSync(path.join(session.dataDir, 'printers.json'), JSON.stringify({
      printers: [
        { id: 'p-front', role: 'receipt', label: 'Front counter', target: { type: 'tcp', host: '127.0.0.1', port: sink.port } },
      ],
    }, null, 2));
    ({ agent, windowId, page } = await startShown(session));
  });
  after(async () => {
    await agent?.stop();
    await session?.stop();
    await sink?.stop();
  });

  test('lists the registered printer as the status pass found it', async () => {
    const elements = await page.until(
      (all) => (PageReader.textOf(all, 'printers-list') ?? '').includes('online'),
      'the printer online in the list',
    );
    assert.equal(PageReader.textOf(elements, 'printers-list'),
      `receipt · Front counter\nTCP: 127.0.0.1:${sink.port} · online\nEdit\nPrint test\nRemove`);
    assert.equal(PageReader.textOf(elements, 'printers-empty'), null, 'the empty note is hidden');
  });

  test('"Print test" sends the test receipt through the queue to the printer', async () => {
    await page.pressNamed('Print test');
    const [receipt] = await sink.waitFor(1);
    assert.equal(receipt.length, 120);
    assert.ok(receipt.includes('Printer test successful'));
    await page.until((all) => PageReader.textOf(all, 'printer-form-msg') === 'Test receipt sent to "Front counter".',
      'the page saying so');
  });

  test('a page of the web app pairs with the code the window shows, and the window lists it', async () => {
    await page.press('start-pairing-btn');
    const shown = await page.until((all) => PAIRING_CODE.test(PageReader.textOf(all, 'pairing-code') ?? ''), 'a pairing code');
    const code = PageReader.textOf(shown, 'pairing-code');

    const webApp = await Client.open(`ws://127.0.0.1:${FIRST_PORT}/`, DEV_ORIGIN);
    const reply = await webApp.request('complete_pairing', 'pair-1', { code, label: 'Till 1', cafeId: 'cafe-1', shopId: 'Main St' });
    assert.equal(reply.type, 'pairing_complete', JSON.stringify(reply));
    await webApp.authenticate(reply.payload.token);
    webApp.close();

    // The page's next poll of the devices: the code has served, its box closes.
    const listed = await page.until(
      (all) => (PageReader.textOf(all, 'devices-list') ?? '').includes('Till 1') && PageReader.textOf(all, 'pairing-code') === null,
      'the device listed and the code gone',
    );
    assert.equal(PageReader.textOf(listed, 'devices-list'), 'Till 1\nShop: Main St · Last used just now\nRevoke');

    // What a person sees from the top of the page; kept for one to look at.
    await page.scrollTo(TITLE);
    fs.mkdirSync(ARTIFACT_DIR, { recursive: true });
    const shot = path.join(ARTIFACT_DIR, 'agent_window.png');
    assert.ok((await DesktopAgent.screenshot(windowId, shot)) > 16, 'the window has a picture');
    const size = await tool('identify', ['-format', '%wx%h', shot]);
    assert.equal(size.stdout, '560x760');
  });
});

describe('the settings window and the tray while printers do not answer', () => {
  let printers;
  let session;
  let agent;

  before(async () => {
    printers = await SilentPrinters.start(3);
    session = await Session.start();
    fs.mkdirSync(session.dataDir, { recursive: true });
    fs.writeFileSync(path.join(session.dataDir, 'printers.json'), JSON.stringify({
      printers: printers.ports.map((port, i) => ({
        id: `p-${i}`, role: `till-${i}`, label: `Till ${i}`, target: { type: 'tcp', host: '127.0.0.1', port },
      })),
    }, null, 2));
  });
  after(async () => {
    await agent?.stop();
    await session?.stop();
    await printers?.stop();
  });

  test('the tray menu, "Start Pairing" and "Quit" answer at once through a status pass', async () => {
    const panel = await Panel.start(session);
    let page;
    ({ agent, page } = await startShown(session));
    const menu = await PanelMenu.open(panel);

    // Every probe waits out its 3 s: a pass holds the statuses for 9 s of every 10, and each
    // printer list the page asks for meanwhile waits for it. The menu is asked from now until
    // the next pass is under way.
    const stopAsking = askMenuOverAndOver(menu);
    let codeShownAfter;
    let failure = null;
    try {
      await page.until((all) => all.some((element) => element.id === 'start-pairing-btn'), 'the page');
      // The first probe has timed out: the first pass goes on for two more.
      await agent.waitForLog('printer status changed');
      await page.press('refresh-printers-btn');
      const pressed = performance.now();
      await page.press('start-pairing-btn');
      await page.until((all) => PAIRING_CODE.test(PageReader.textOf(all, 'pairing-code') ?? ''), 'a pairing code');
      codeShownAfter = performance.now() - pressed;

      // The first pass is over; the second, due 10 s after the first began, holds the
      // statuses again.
      await eventually(() => agent.countLog('printer status changed') === 3, 'the first pass over');
      const changes = agent.logLines().filter((line) => line.includes('printer status changed'));
      assert.equal(changes.filter((line) => line.includes('connection timed out')).length, 3, changes.join('\n'));
      await sleep(1500);
      await page.press('refresh-printers-btn');
    } catch (error) {
      failure = error;
    }
    // A menu that waited is the first thing to know of: the page's trouble may come from it.
    const answers = await stopAsking();
    assert.deepEqual(answers.slow, [], `of ${answers.count} answers of the menu`);
    if (failure) throw failure;
    assert.ok(codeShownAfter < AT_ONCE_MS, `the code was shown ${Math.round(codeShownAfter)} ms after the press`);

    const quitAt = Date.now();
    await menu.click('Quit Dovrel Print Agent');
    const ended = await agent.exited;
    const freed = !(await listening(FIRST_PORT));
    // The agent took the Quit when it stamped its end's line. What follows is bounded apart (the
    // log's flush), or is the system's: the exit of the process, which took seconds on a busy
    // machine.
    const endLine = agent.logLines().at(-1) ?? '';
    const takenAfter = Date.parse(endLine.split(' ')[0]) - quitAt;

    assert.deepEqual(ended, { code: 0, signal: null }, agent.stderr);
    assert.match(endLine, / INFO dovrel_print_agent_lib: quit requested from tray menu$/);
    assert.ok(takenAfter < AT_ONCE_MS, `the agent took the Quit ${takenAfter} ms after the click`);
    assert.ok(freed, 'port 7654 is free');
  });
});

describe('the agent ends at once and hands over only when it is ready', () => {
  test('"Quit" during an update download that does not move ends it, and the next start gets port 7654', async () => {
    // A proxy that takes the update run's connection and never answers: the run waits on it
    // (for 15 s, its connect time limit).
    const held = [];
    const proxy = http.createServer();
    proxy.on('connect', (request, socket) => held.push(socket));
    await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
    const proxyUrl = `http://127.0.0.1:${proxy.address().port}`;
    const session = await Session.start();
    try {
      const panel = await Panel.start(session);
      const agent = DesktopAgent.start(session, { env: { https_proxy: proxyUrl, HTTPS_PROXY: proxyUrl } });
      await agent.waitForLog('WebSocket server listening');
      await panel.click('Check for Updates');
      await eventually(() => held.length > 0, 'the update run at the proxy');

      const asked = performance.now();
      await panel.click('Quit Dovrel Print Agent');
      assert.deepEqual(await agent.exited, { code: 0, signal: null }, agent.stderr);
      const took = performance.now() - asked;
      // An end that waited for the run would take the rest of its 15 s; the whole Quit, the
      // process's exit included, which the system carries out, took 4.6 s on a busy machine.
      assert.ok(took < 10_000, `the agent ended ${Math.round(took)} ms after the click`);
      assert.match(agent.logLines().at(-1), / INFO dovrel_print_agent_lib: quit requested from tray menu$/);
      assert.equal(await listening(FIRST_PORT), false);

      const next = DesktopAgent.start(session);
      try {
        await eventually(() => next.countLog('WebSocket server listening') === 2 || !next.running(), 'the next start serving');
        assert.match(next.logLines().filter((line) => line.includes('WebSocket server listening')).at(-1), / port=7654$/);
      } finally {
        await next.stop();
      }
    } finally {
      for (const socket of held) socket.destroy();
      proxy.close();
      await session.stop();
    }
  });

  test('a start during a quit that is held open becomes the agent on port 7654 once the first has gone', async () => {
    const session = await Session.start();
    let clicked;
    let next;
    try {
      const panel = await Panel.start(session);
      // The quit's flush of the log waits for its whole bound.
      const log = await holdLogOpen(session);
      const first = DesktopAgent.start(session);
      await eventually(() => listening(FIRST_PORT), 'the first agent serving');
      await log.fill();

      // Its answer comes at the end of the quit, or never.
      clicked = panel.click('Quit Dovrel Print Agent');
      await eventually(async () => (await handOverAnswer(session)) === 'dropped', 'the quitting agent no longer answering');
      next = DesktopAgent.start(session);
      assert.ok(first.running(), 'the quit was over before the next start came');
      assert.deepEqual(await first.exited, { code: 0, signal: null }, first.stderr);
      await eventually(async () => (await listening(FIRST_PORT)) || !next.running(), 'the next start serving');
      assert.ok(next.running(), `the next start ended: ${next.stderr}`);
      assert.equal(next.stderr, '', 'it was not handed over');
      for (let port = FIRST_PORT + 1; port <= LAST_PORT; port += 1) assert.equal(await listening(port), false, `port ${port}`);
      assert.equal(await handOverAnswer(session), 'acknowledged', 'the next start is the running agent');
      log.drain();
    } finally {
      await next?.stop();
      await session.stop();
      await clicked;
    }
  });

  test('a tray that cannot be built stops it with the reason as the last line of its log', async () => {
    const session = await Session.start();
    try {
      // The tray's icon goes into a folder of this name, where a file stands instead.
      fs.writeFileSync(path.join(session.runtimeDir, `${IDENTIFIER}-${process.getuid()}-tray`), '');
      const agent = DesktopAgent.start(session);
      const ended = await agent.exited;
      assert.notDeepEqual(ended, { code: 0, signal: null });
      const reason = agent.stderr.match(/^fatal: (Failed to setup app: .+)$/m)?.[1];
      assert.ok(reason, agent.stderr);
      assert.equal(agent.logLines().at(-1).replace(/^\S+ /, ''), `ERROR dovrel_print_agent_lib: ${reason}`);
      for (let port = FIRST_PORT; port <= LAST_PORT; port += 1) assert.equal(await listening(port), false, `port ${port}`);
    } finally {
      await session.stop();
    }
  });
});

describe('SIGTERM, SIGINT and SIGHUP end the agent as Quit does', () => {
  let session;
  before(async () => {
    session = await Session.start();
  });
  after(async () => {
    await session?.stop();
  });

  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    test(`${signal} at once after a warning: the warning and then the stop end the log, exit code 0`, async () => {
      const agent = DesktopAgent.start(session, { env: { DOVREL_AGENT_DEV_ORIGINS: DEV_ORIGIN } });
      let page;
      try {
        // The session's log holds the runs before this one.
        const served = agent.countLog('WebSocket server listening');
        await eventually(() => agent.countLog('WebSocket server listening') > served || !agent.running(), 'the agent serving');
        page = await Client.open(`ws://127.0.0.1:${FIRST_PORT}/`, DEV_ORIGIN);
        // A warning that leaves the connection open, so that nothing of it comes after: it is
        // queued before the answer goes out, and the writer may still hold it.
        const refused = await page.request('complete_pairing', 'p1', { code: 'AAAA-AAAA' });
        assert.equal(refused.type, 'error', JSON.stringify(refused));
        process.kill(agent.pid, signal);
        assert.deepEqual(await agent.exited, { code: 0, signal: null }, agent.stderr);
        const [warning, stop] = agent.logLines().slice(-2).map((line) => line.replace(/^\S+ /, ''));
        assert.match(warning, /^ WARN \S+: pairing attempt failed /);
        assert.equal(stop, ` INFO dovrel_print_agent_lib: stop requested by signal signal="${signal}"`);
        assert.equal(agent.stderr, '');
        assert.equal(await listening(FIRST_PORT), false);
        assert.deepEqual(fs.readdirSync(session.runtimeDir).filter((name) => name.startsWith(IDENTIFIER)),
          [`${IDENTIFIER}-${process.getuid()}-tray`, `${IDENTIFIER}-${process.getuid()}.lock`], 'the socket and the icon removed');
        assert.deepEqual(fs.readdirSync(path.join(session.runtimeDir, `${IDENTIFIER}-${process.getuid()}-tray`)), []);
      } finally {
        page?.close();
        await agent.stop();
      }
    });
  }
});

describe('the agent when its display goes away', () => {
  const LOST = 'ERROR dovrel_print_agent_lib: display connection lost \u2014 ending the agent';
  let session;
  before(async () => {
    session = await Session.start();
  });
  after(async () => {
    await session?.stop();
  });

  // SIGTERM ends the X server; SIGHUP resets it, which closes every client's connection.
  for (const signal of ['SIGTERM', 'SIGHUP']) {
    test(`an X server that gets ${signal} ends it as Quit does, with an ERROR line and exit code 1`, async () => {
      const display = await VirtualDisplay.start();
      const agent = DesktopAgent.start(session, { env: { DISPLAY: display.name } });
      try {
        // The session's log holds the runs before this one.
        const served = agent.countLog('WebSocket server listening');
        await eventually(() => agent.countLog('WebSocket server listening') > served || !agent.running(), 'the agent serving');
        display.child.kill(signal);
        assert.deepEqual(await agent.exited, { code: 1, signal: null }, agent.stderr);
        assert.equal(agent.logLines().at(-1).replace(/^\S+ /, ''), `${LOST} display=${display.name}`);
        assert.equal(await listening(FIRST_PORT), false);
        assert.deepEqual(fs.readdirSync(session.runtimeDir).filter((name) => name.startsWith(IDENTIFIER)),
          [`${IDENTIFIER}-${process.getuid()}-tray`, `${IDENTIFIER}-${process.getuid()}.lock`], 'the socket and the icon removed');
      } finally {
        await agent.stop();
        await display.stop();
      }
    });
  }

  // The agent on a display of its own, serving, with its log held open (holdLogOpen) and the
  // pipe full; `body` gets { session, display, log, agent }.
  async function withLogHeld(body) {
    const held = await Session.start();
    const display = await VirtualDisplay.start();
    let agent;
    try {
      const log = await holdLogOpen(held);
      agent = DesktopAgent.start(held, { env: { DISPLAY: display.name } });
      await eventually(() => listening(FIRST_PORT), 'the agent serving');
      await log.fill();
      await body({ session: held, display, log, agent });
    } finally {
      await agent?.stop();
      await display.stop();
      await held.stop();
    }
  }

  test('while its end waits for the log, it answers no hand-over', () => withLogHeld(async ({ session: held, display, log, agent }) => {
    assert.equal(await handOverAnswer(held), 'acknowledged');
    display.child.kill('SIGTERM');
    await eventually(async () => (await handOverAnswer(held)) === 'dropped' || !agent.running(), 'the ending agent no longer answering');
    assert.ok(agent.running(), `it ended before a hand-over found it ending: ${agent.stderr}`);
    log.drain();
    assert.deepEqual(await agent.exited, { code: 1, signal: null }, agent.stderr);
  }));

  test('during an end by a stop signal it changes nothing: that end\'s line and exit code 0 stand', () => withLogHeld(async ({ session: held, display, log, agent }) => {
    process.kill(agent.pid, 'SIGTERM');
    await eventually(async () => (await handOverAnswer(held)) === 'dropped' || !agent.running(), 'the end under way');
    display.child.kill('SIGTERM');
    await display.exited;
    // Time for the agent to find its connection gone, well within the bound of the end's
    // flush (2 s), which lasts until the log is read.
    await sleep(300);
    assert.ok(agent.running(), `it ended when the display went: ${agent.stderr}`);
    log.drain();
    assert.deepEqual(await agent.exited, { code: 0, signal: null }, agent.stderr);
    // Lines of other threads may come after the stop's (a refused connection's last line, a
    // hand-over answered just before the end began): the stop's is the end's one line.
    const lines = await log.copiedLines();
    assert.deepEqual(lines.filter((line) => / (INFO|ERROR) dovrel_print_agent_lib: (stop|display)/.test(line)),
      [' INFO dovrel_print_agent_lib: stop requested by signal signal="SIGTERM"']);
  }));
});

describe('a job database that cannot be opened stops the agent before it serves', () => {
  const cases = [
    {
      name: 'a directory in its place',
      make: (file) => fs.mkdirSync(file),
      error: 'could not open queue database: unable to open database file',
    },
    {
      name: 'a file that is not a database',
      make: (file) => fs.writeFileSync(file, 'these are not the pages of a database\n'.repeat(200)),
      error: 'could not enable WAL mode: file is not a database',
    },
  ];
  for (const { name, make, error } of cases) {
    test(name, async () => {
      const session = await Session.start();
      try {
        fs.mkdirSync(session.dataDir, { recursive: true });
        make(path.join(session.dataDir, 'print_queue.sqlite3'));
        const agent = DesktopAgent.start(session);
        const ended = await agent.exited;
        assert.notDeepEqual(ended, { code: 0, signal: null });
        const message = `print queue database must open \u2014 a print agent that can't persist its queue can't do its job: "${error}"`;
        assert.ok(agent.stderr.includes(message), agent.stderr);
        // The log says why, after every line before it.
        const lines = agent.logLines();
        assert.ok(lines.some((line) => line.includes('loaded printer registry')), lines.join('\n'));
        assert.match(lines.at(-1), new RegExp(` ERROR dovrel_print_agent_lib: ${message.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
        assert.equal(lines.filter((line) => line.includes('WebSocket server')).length, 0);
        for (let port = FIRST_PORT; port <= LAST_PORT; port += 1) assert.equal(await listening(port), false, `port ${port}`);
      } finally {
        await session.stop();
      }
    });
  }
});
