// The settings window's command bridge for a page in Chromium: `window.__DOVREL__.core.invoke`
// as the shell injects it, each call answered in Node by `answer(name, args)`, which returns
// (or resolves to) `{ ok: RESULT }` or `{ error: 'TEXT' }`, the harness's reply form. The page
// sees a promise that resolves with RESULT or rejects with the plain TEXT.
//
// `answer` is a running agent's settings commands (see `fromAgent`), or a small script of
// answers (see `scripted`) for what no agent answers, such as a malformed result.

const BINDING = '__dovrelTestCommand';
const RECORD = '__dovrelTestCalls';

// Runs in the page. The calls are recorded there, in the order the page made them, so that a
// test can count them at any moment without racing the answers on their way back. A call is
// marked answered, with its reply, when the reply reaches the page; the page's own handling of
// it is done by the time the test's next evaluation runs.
function pageBridge({ binding, record }) {
  window[record] = [];
  window.__DOVREL__ = {
    core: {
      invoke(name, args) {
        const call = { name, args: args ?? {}, answered: false };
        window[record].push(call);
        return window[binding](name, call.args).then((reply) => {
          call.answered = true;
          call.reply = reply;
          return Object.hasOwn(reply, 'error') ? Promise.reject(reply.error) : reply.ok;
        });
      },
    },
  };
}

async function sleep(ms) {
  await new Promise((resolve) => setTimeout(resolve, ms));
}

// Installs the bridge before the page's own script runs; call before `goto`.
export async function installBridge(page, answer) {
  await page.exposeFunction(BINDING, async (name, args) => (await answer(name, args)) ?? { ok: null });
  await page.addInitScript(pageBridge, { binding: BINDING, record: RECORD });
  const calls = () => page.evaluate((record) => window[record], RECORD);
  return {
    calls,
    // The arguments of every call of one command so far.
    of: async (name) => (await calls()).filter((call) => call.name === name).map((call) => call.args),
    // The replies to the calls of one command that have been answered so far.
    replies: async (name) =>
      (await calls()).filter((call) => call.name === name && call.answered).map((call) => call.reply),
    // Waits until every call made so far has had its answer, and the page has handled it.
    async settled(timeoutMs = 30_000) {
      const deadline = Date.now() + timeoutMs;
      while ((await calls()).some((call) => !call.answered)) {
        if (Date.now() > deadline) throw new Error('a command call was never answered');
        await sleep(10);
      }
    },
  };
}

// Answers from a table: command name -> a reply, or a function of the arguments that returns
// one (or a promise of one). A name not in the table is refused the way the shell refuses an
// unknown command.
export function scripted(table) {
  return async (name, args) => {
    const entry = table[name];
    if (entry === undefined) return { error: `Command ${name} not found` };
    return typeof entry === 'function' ? entry(args) : entry;
  };
}

// Answers from a running agent (lib/agent.mjs): every call runs the settings command through
// the window's permission check and dispatcher, and its reply is the harness's. `hold(name,
// args)` may return a promise that the call waits for before it goes to the agent, for a test
// that looks at the page while a call is out.
export function fromAgent(agent, hold = () => undefined) {
  return async (name, args) => {
    await hold(name, args);
    return agent.settings(name, args);
  };
}
