// The desktop window end to end: the real executable under a virtual desktop, driven
// through WebKitWebDriver. Run by scripts/with-desktop.sh (see CMakeLists.txt).
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { closeSync, constants as fsConstants, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { commOf, tree } from './support/processes.mjs';
import { Driver } from './support/webdriver.mjs';

const binary = process.env.BASTION_ANVIL_BIN;
const artifacts = process.env.ANVIL_ARTIFACTS ?? join(process.cwd(), 'artifacts');
assert.ok(binary, 'BASTION_ANVIL_BIN must name the executable');

const home = mkdtempSync(join(tmpdir(), 'anvil-e2e-'));
const maps = join(home, 'BastionAnvil', 'nomad', 'maps');
mkdirSync(maps, { recursive: true });
writeFileSync(join(maps, 'tiles.pmtiles'), '0123456789');
writeFileSync(join(home, 'secret.txt'), 'do not read');
const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local', 'share') };

describe('desktop window', () => {
  let driver;
  before(async () => {
    driver = await Driver.start(env);
    await driver.newSession(binary);
    await driver.waitFor('return document.readyState === "complete" && !!window.__BASTION_ANVIL__');
  });
  after(async () => {
    await driver?.stop();
  });

  it('loads the embedded page with the back end present', async () => {
    const info = await driver.execute('return { title: document.title, origin: location.origin, href: location.href }');
    assert.equal(info.title, 'Bastion Anvil');
    assert.equal(info.href, 'bastion://app/index.html');
  });

  it('starts the web process with whole-heap script collections', () => {
    // Set before the web process starts, or it has no effect there.
    const web = tree(driver.child.pid).filter((pid) => commOf(pid).startsWith('WebKitWebProces'));
    assert.ok(web.length > 0, 'no web process under the driver');
    for (const pid of web) assert.ok(readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes('JSC_useGenerationalGC=false'));
  });

  it('answers default_blocked_ports through the global object', async () => {
    assert.deepEqual(await driver.invoke('default_blocked_ports', {}), {
      ok: true,
      value: [22, 23, 25, 465, 587, 3389, 6667, 6697],
    });
  });

  it('rejects unknown commands and bad arguments with plain strings', async () => {
    const cases = [
      ['nope', {}, 'command nope not found'],
      ['Default_Blocked_Ports', {}, 'command Default_Blocked_Ports not found'],
      ['set_toolbar_expanded', {}, 'invalid args `expanded` for command `set_toolbar_expanded`: missing field `expanded`'],
      ['set_toolbar_expanded', { expanded: 'yes' }, 'invalid args `expanded` for command `set_toolbar_expanded`: invalid type: string "yes", expected a boolean'],
    ];
    for (const [command, args, message] of cases) {
      assert.deepEqual(await driver.invoke(command, args), { ok: false, type: 'string', isError: false, error: message });
    }
  });

  it('resizes the window to the strip and back', async () => {
    // The virtual screen is 1920 x 1080: 1600 wide at most, 1080 - 100 tall when open.
    assert.deepEqual(await driver.invoke('set_toolbar_expanded', { expanded: false, collapsedHeight: 52.3 }), { ok: true, value: null });
    await driver.waitFor('return window.innerHeight === 53 && window.innerWidth === 1600');
    assert.deepEqual(await driver.invoke('set_toolbar_expanded', { expanded: true }), { ok: true, value: null });
    await driver.waitFor('return window.innerHeight === 980 && window.innerWidth === 1600');
  });

  it('remembers the geometry once the window is still', async () => {
    const file = join(env.XDG_DATA_HOME, 'dev.bastionanvil.console', 'window-state.json');
    let saved;
    for (let i = 0; i < 50 && !saved?.includes('"height":980'); i++) {
      await new Promise((r) => setTimeout(r, 100));
      saved = existsSync(file) ? readFileSync(file, 'utf8') : undefined;
    }
    assert.match(saved ?? '', /^\{"x":-?\d+,"y":-?\d+,"width":1600,"height":980\}$/);
  });

  it('serves byte ranges from the maps folder and nothing outside it', async () => {
    const result = await driver.executeAsync(
      `const [maps, done] = arguments;
       const get = (url, headers) => fetch(url, { headers }).then(
         async (r) => ({ status: r.status, range: r.headers.get('Content-Range'), body: await r.text() }),
         (e) => ({ status: 'blocked' }));
       Promise.all([
         get('asset://localhost' + maps + '/tiles.pmtiles', { Range: 'bytes=2-5' }),
         get('asset://localhost' + maps + '/tiles.pmtiles', { Range: 'bytes=50-' }),
         get('asset://localhost' + maps + '/tiles.pmtiles'),
         get('asset://localhost' + maps + '/..%2f..%2f..%2f..%2fsecret.txt'),
         get('asset://localhost' + maps + '/../../../../secret.txt'),
       ]).then(done);`,
      [maps],
    );
    assert.deepEqual(result[0], { status: 206, range: 'bytes 2-5/10', body: '2345' });
    assert.equal(result[1].status, 416);
    assert.equal(result[1].range, 'bytes */10');
    assert.deepEqual(result[2], { status: 200, range: null, body: '0123456789' });
    for (const refused of result.slice(3)) {
      assert.notEqual(refused.status, 200);
      assert.notEqual(refused.body, 'do not read');
    }
  });

  it('keeps answering the page while it asks the asset scheme for a FIFO no one writes', async () => {
    // Opening such a FIFO waits for a writer. Were that done on the window thread, no
    // window event and no bridge answer would get through until one came.
    const fifo = join(maps, 'pipe.pmtiles');
    execFileSync('mkfifo', [fifo]);
    // Should the window block after all, a writer lets it go so that the suite ends.
    const rescue = setTimeout(() => {
      try {
        closeSync(openSync(fifo, fsConstants.O_WRONLY | fsConstants.O_NONBLOCK));
      } catch {
        /* no reader: nothing waits on it */
      }
    }, 15000);
    try {
      const result = await driver.executeAsync(
        `const [url, done] = arguments;
         const asked = fetch(url).then(
           async (r) => ({ status: r.status, body: await r.text() }),
           () => ({ status: 'failed' }));
         const noAnswer = new Promise((resolve) => setTimeout(() => resolve('no answer within 10 s'), 10000));
         Promise.race([window.__BASTION_ANVIL__.invoke('default_blocked_ports', {}), noAnswer]).then(async (ports) =>
           done({ ports, fifo: await Promise.race([asked, noAnswer]) }));`,
        ['asset://localhost' + fifo],
      );
      assert.deepEqual(result, {
        ports: [22, 23, 25, 465, 587, 3389, 6667, 6697],
        fifo: { status: 404, body: 'pipe.pmtiles is not a regular file' },
      });
    } finally {
      clearTimeout(rescue);
      rmSync(fifo, { force: true });
    }
  });

  it('blocks page fetches to other origins by its content-security policy', async () => {
    // The request never leaves the page: the policy refuses it before any connection.
    const outcome = await driver.executeAsync(
      `const done = arguments[0];
       const seen = [];
       document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));
       fetch('http://192.0.2.1:9/').then(() => done({ fetched: true, seen }), () => setTimeout(() => done({ fetched: false, seen }), 50));`,
    );
    assert.equal(outcome.fetched, false);
    assert.ok(outcome.seen.some((d) => d.startsWith('connect-src')), JSON.stringify(outcome));
  });

  it('stays on its own page and opens no new windows', async () => {
    // Both are refused by the shell before any request is made.
    const opened = await driver.execute('return window.open("bastion://app/index.html") === null');
    assert.equal(opened, true);
    await driver.execute('location.href = "http://127.0.0.1:9/elsewhere"; return true');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await driver.execute('return location.href'), 'bastion://app/index.html');
  });

  it('keeps a screenshot of the window', async () => {
    const png = await driver.screenshot();
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'e2e-shell.png'), Buffer.from(png, 'base64'));
  });
});

// The main window's X id: the largest visible window named "Bastion Anvil" (the
// tray's fallback icon shares the name).
async function mainWindowId() {
  const area = (id) => {
    try {
      const g = execFileSync('xdotool', ['getwindowgeometry', id]).toString().match(/Geometry: (\d+)x(\d+)/);
      return g ? Number(g[1]) * Number(g[2]) : 0;
    } catch {
      return 0;
    }
  };
  for (let i = 0; i < 150; i++) {
    let ids = [];
    try {
      ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Bastion Anvil$']).toString().trim().split('\n');
    } catch {
      /* none yet */
    }
    const best = ids.map((id) => [id, area(id)]).sort((a, b) => b[1] - a[1])[0];
    if (best && best[1] > 10000) return best[0];
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the main window did not appear');
}

describe('outside the window', () => {
  after(() => rmSync(home, { recursive: true, force: true }));

  it('quits with code 0 on Control+Q', async () => {
    const child = spawn(binary, [], { env, stdio: 'ignore' });
    try {
      const main = await mainWindowId();
      execFileSync('xdotool', ['windowfocus', '--sync', main]);
      execFileSync('xdotool', ['key', 'ctrl+q']);
      const code = await new Promise((resolve) => child.once('exit', (c) => resolve(c)));
      assert.equal(code, 0);
    } finally {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
  });

  it('brings the running window forward on a second start instead of opening another', async () => {
    const first = spawn(binary, [], { env, stdio: 'ignore' });
    try {
      const main = await mainWindowId();
      execFileSync('xdotool', ['windowminimize', '--sync', main]);
      const second = spawnSync(binary, [], { env, timeout: 20000 });
      assert.equal(second.status, 0, second.stderr.toString());
      assert.equal(first.exitCode, null, 'the first window must keep running');
      // The first window is shown again, and it is the only console window.
      assert.equal(await mainWindowId(), main);
      const large = execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Bastion Anvil$'])
        .toString()
        .trim()
        .split('\n')
        .filter((id) => {
          const g = execFileSync('xdotool', ['getwindowgeometry', id]).toString().match(/Geometry: (\d+)x(\d+)/);
          return g && Number(g[1]) * Number(g[2]) > 10000;
        });
      assert.deepEqual(large, [main]);
    } finally {
      if (first.exitCode === null && first.signalCode === null) first.kill('SIGKILL');
      await new Promise((resolve) => (first.exitCode !== null || first.signalCode !== null ? resolve() : first.once('exit', resolve)));
    }
  });

  it('says clearly that it needs a display', () => {
    const noDisplay = { ...env };
    delete noDisplay.DISPLAY;
    delete noDisplay.WAYLAND_DISPLAY;
    let failure;
    try {
      execFileSync(binary, [], { env: noDisplay, stdio: 'pipe' });
    } catch (e) {
      failure = e;
    }
    assert.ok(failure, 'the program should fail without a display');
    assert.equal(failure.status, 1);
    assert.match(failure.stderr.toString(), /^error while running Bastion Anvil: cannot open a display/);
  });

  it('runs one command headless and reports errors on stderr', () => {
    const out = execFileSync(binary, ['invoke', 'default_blocked_ports'], { env }).toString();
    assert.equal(out, '[22,23,25,465,587,3389,6667,6697]\n');
    let failure;
    try {
      execFileSync(binary, ['invoke', 'quit_app'], { env, stdio: 'pipe' });
    } catch (e) {
      failure = e;
    }
    assert.equal(failure.status, 1);
    assert.equal(failure.stderr.toString(), 'this command needs the application window\n');
  });
});
