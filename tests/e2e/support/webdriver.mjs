// A small W3C WebDriver client for driving the desktop window through WebKitWebDriver.
// The application is started by the driver (with --automation) inside the caller's
// virtual desktop; everything here talks to 127.0.0.1 only.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

// The W3C element reference key and the special keys used by the tests.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
export const Keys = Object.freeze({
  Backspace: '\uE003',
  Control: '\uE009',
  Enter: '\uE007',
  Home: '\uE011',
  ArrowLeft: '\uE012',
  ArrowUp: '\uE013',
  ArrowRight: '\uE014',
  ArrowDown: '\uE015',
});

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class Driver {
  constructor(port, child) {
    this.base = `http://127.0.0.1:${port}`;
    this.child = child;
    this.session = null;
  }

  static async start(env = process.env) {
    const port = await freePort();
    const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { stdio: ['ignore', 'ignore', 'inherit'], env });
    const driver = new Driver(port, child);
    for (let i = 0; i < 100; i++) {
      try {
        const r = await fetch(`${driver.base}/status`);
        if (r.ok) return driver;
      } catch {
        /* not listening yet */
      }
      await sleep(100);
    }
    driver.stop();
    throw new Error('WebKitWebDriver did not start');
  }

  async request(method, path, body) {
    const r = await fetch(`${this.base}${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  async newSession(binary, args = []) {
    const value = await this.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] } } },
    });
    this.session = value.sessionId;
    return value;
  }

  s(path) {
    return `/session/${this.session}${path}`;
  }

  // Runs an async script: its last argument is the callback that ends it.
  executeAsync(script, args = []) {
    return this.request('POST', this.s('/execute/async'), { script, args });
  }

  execute(script, args = []) {
    return this.request('POST', this.s('/execute/sync'), { script, args });
  }

  // Calls a back-end command through the page's global object and reports how the
  // promise settled: { ok: true, value } or { ok: false, type, error }.
  invoke(command, args) {
    return this.executeAsync(
      `const [command, args, done] = arguments;
       window.__BASTION_ANVIL__.invoke(command, args).then(
         (value) => done({ ok: true, value }),
         (error) => done({ ok: false, type: typeof error, isError: error instanceof Error, error: String(error) }));`,
      [command, args],
    );
  }

  async waitFor(script, { timeoutMs = 15000, args = [] } = {}) {
    const until = Date.now() + timeoutMs;
    let last;
    while (Date.now() < until) {
      last = await this.execute(script, args).catch((e) => e);
      if (last && !(last instanceof Error)) return last;
      await sleep(100);
    }
    throw new Error(`timed out waiting for: ${script} (last: ${last})`);
  }

  // Reloads the page, as the browser's reload does.
  refresh() {
    return this.request('POST', this.s('/refresh'), {});
  }

  screenshot() {
    return this.request('GET', this.s('/screenshot'));
  }

  // Elements, as a user reaches them: found by CSS selector, clicked, typed into.
  async find(css) {
    const found = await this.request('POST', this.s('/element'), { using: 'css selector', value: css });
    return found[ELEMENT];
  }

  click(element) {
    return this.request('POST', this.s(`/element/${element}/click`), {});
  }

  // Types into the element (focusing it first); special keys come from `Keys`.
  type(element, text) {
    return this.request('POST', this.s(`/element/${element}/value`), { text });
  }

  // Presses the keys together in order and releases them in reverse, into the focused element.
  async chord(...keys) {
    const down = keys.map((value) => ({ type: 'keyDown', value }));
    const up = [...keys].reverse().map((value) => ({ type: 'keyUp', value }));
    await this.request('POST', this.s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }] });
    await this.request('DELETE', this.s('/actions'));
  }

  async deleteSession() {
    if (!this.session) return;
    await this.request('DELETE', this.s('')).catch(() => {});
    this.session = null;
  }

  async stop() {
    await this.deleteSession();
    if (this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once('exit', resolve));
      this.child.kill('SIGTERM');
      await exited;
    }
  }
}
