// The PROFILE and LOG pages in the real desktop window: the Operator's Log of a seeded
// ledger pages, filters, deletes, exports and clears; the Connections page scans stand-in
// runtimes on the four well-known ports, keeps keys in a real gnome-keyring across a
// restart, posts a test event to a loopback receiver, blocks a custom port for the next
// dispatch and hashes a file. Run by scripts/with-desktop.sh (see CMakeLists.txt).
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';
import { screenOf } from './support/screen.mjs';
import { StandinRuntime } from './support/standin.mjs';
import { Driver, Keys, freePort } from './support/webdriver.mjs';

const execFileAsync = promisify(execFile);
const binary = process.env.BASTION_ANVIL_BIN;
const artifacts = process.env.ANVIL_ARTIFACTS ?? join(process.cwd(), 'artifacts');
assert.ok(binary, 'BASTION_ANVIL_BIN must name the executable');

const home = mkdtempSync(join(tmpdir(), 'anvil-e2e-pages-'));
const runtimeDir = join(home, 'run');
mkdirSync(runtimeDir, { mode: 0o700 });
const downloads = join(home, 'Downloads');
mkdirSync(downloads);
mkdirSync(join(home, '.config'));
writeFileSync(join(home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: join(home, '.local', 'share'),
  XDG_CONFIG_HOME: join(home, '.config'),
  XDG_RUNTIME_DIR: runtimeDir,
};
const ledger = join(env.XDG_DATA_HOME, 'dev.bastionanvil.console', 'telemetry.jsonl');

let driver;
let screen;
let keyring;
const runtimes = [];
let receiver;
const received = [];

// --- the seeded ledger: 51 records, the oldest first as the file keeps them ---------------

const SESSION = '0b4a3c1e-7f2d-4c55-9b61-2f8e5d7a9c10';
function record(i) {
  const threat = i % 10 === 0;
  return {
    id: `evt_${1767600000000 + i}_seed${i}`,
    created_at: new Date(Date.UTC(2026, 0, 5, 12, 0, i)).toISOString(),
    session_id: SESSION,
    model: i === 50 ? '=HYPERLINK("x"),vllm' : threat ? 'vllm' : 'ollama',
    event_type: threat ? 'injection_blocked' : 'token_tick',
    tokens_consumed: threat ? 0 : 1000 + i,
    cost_usd: 0,
    rft_level: 2,
    wandb_mode: 'LOCAL',
    metadata: null,
  };
}
const seeded = Array.from({ length: 51 }, (_, i) => record(i));
const practice = [
  { wpm: 18, attempted: 12, correct: 12, id: 'cw_1767620000000_abc123', timestamp: '2026-01-05T13:33:20.000Z' },
  { wpm: 15, attempted: 10, correct: 7, id: 'cw_1767610000000_def456', timestamp: '2026-01-05T10:46:40.000Z' },
];

const ledgerIds = () =>
  existsSync(ledger)
    ? readFileSync(ledger, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l).id)
    : [];

// --- the surroundings: keyring, runtimes, webhook receiver ---------------------------------

async function startKeyring() {
  const daemon = spawn('gnome-keyring-daemon', ['--unlock', '--foreground', '--components=secrets'], {
    env,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  daemon.stdin.end('anvil-test-password');
  // Waited for without blocking, so that the password above is written meanwhile.
  await execFileAsync('gdbus', ['wait', '--session', '--timeout', '10', 'org.freedesktop.secrets'], { env });
  return daemon;
}

function keyringValue(provider) {
  try {
    return execFileSync('secret-tool', ['lookup', 'service', 'bastion-anvil', 'account', provider], { env }).toString();
  } catch {
    return null; // secret-tool exits 1 when there is no such item
  }
}

function startReceiver() {
  return new Promise((resolve) => {
    const server = createServer((req, res) => {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        received.push({ method: req.method, url: req.url, headers: req.headers, body });
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end('{"text":"Success","code":0}');
      });
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

async function openApp() {
  await driver.newSession(binary);
  await driver.waitFor('return document.readyState === "complete" && !!document.querySelector(\'[data-testid="console-deck"]\')');
  await driver.waitFor('return window.innerHeight > 500');
}

async function openView(view, marker) {
  await screen.click(`view-${view}`);
  await driver.waitFor(`return !!document.querySelector('[data-testid="${marker}"]')`);
}

async function snapshot(name) {
  await screen.renderedFrames(3);
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), Buffer.from(await driver.screenshot(), 'base64'));
}

// --------------------------------------------------------------------------------------------

describe('the PROFILE and LOG pages in the desktop window', () => {
  before(async () => {
    mkdirSync(join(env.XDG_DATA_HOME, 'dev.bastionanvil.console'), { recursive: true });
    writeFileSync(ledger, seeded.map((r) => JSON.stringify(r)).join('\n') + '\n');
    keyring = await startKeyring();
    receiver = await startReceiver();
    // Three of the four well-known runtimes answer; Text Gen WebUI's port stays closed.
    for (const [port, models] of [
      [11434, ['llama3.2:3b']],
      [1234, ['qwen2.5-coder-7b-instruct']],
      [8000, ['mistral-7b']],
    ]) {
      runtimes.push(await StandinRuntime.start({ models, port }));
    }
    driver = await Driver.start(env);
    screen = screenOf(driver);
    await openApp();
    // The periodic detection pass looks only where earlier sessions left the channels
    // (closed ports here), so only DETECT ENVIRONMENT can find the stand-ins.
    const closed = await freePort();
    const endpoints = Object.fromEntries(['tgwui', 'local2', 'local3', 'ollama', 'lmstudio', 'vllm'].map((id) => [id, closed]));
    await driver.execute('localStorage.setItem("bastion-anvil.local-endpoints", arguments[0]);', [JSON.stringify(endpoints)]);
    // Two Morse practice runs, as the Morse panel logs them (newest first).
    await driver.execute('localStorage.setItem("bastion-anvil.cw-practice-log", arguments[0]);', [JSON.stringify(practice)]);
    await driver.refresh();
    await driver.waitFor('return document.readyState === "complete" && !!document.querySelector(\'[data-testid="console-deck"]\')');
  });

  after(async () => {
    await driver?.stop();
    await Promise.all(runtimes.map((r) => r.stop()));
    receiver?.close();
    if (keyring && keyring.exitCode === null) {
      const exited = new Promise((r) => keyring.once('exit', r));
      keyring.kill('SIGTERM');
      await exited;
    }
    rmSync(home, { recursive: true, force: true });
  });

  it('shows the seeded ledger newest first, 50 a page, and pages to the 51st', async () => {
    await openView('telemetry', 'operators-log');
    await screen.see('log-lead', '51 entries — every exchange this rig has logged, on this machine only');
    assert.match(await screen.see('log-path', /^Stored only on this machine —/), new RegExp(`—\\s+${ledger}$`));
    await screen.see('log-range', '1–50 of 51');
    const first = await driver.execute(`return document.querySelector('[data-testid="log-row"]').dataset.id;`);
    assert.equal(first, seeded[50].id);
    await snapshot('e2e-log.png');
    const runs = await driver.execute(
      `return [...document.querySelectorAll('[data-testid="log-practice-entry"]')].map((e) => e.innerText.replace(/\\s+/g, ' ').trim());`,
    );
    const local = (iso) => driver.execute(
      `return new Date(arguments[0]).toLocaleString('en-US', { month: 'short', day: '2-digit', hour: '2-digit', minute: '2-digit' });`,
      [iso],
    );
    assert.deepEqual(runs, [
      `${await local(practice[0].timestamp)} 18 WPM 12/12 (100%)`,
      `${await local(practice[1].timestamp)} 15 WPM 7/10 (70%)`,
    ]);
    await driver.execute(`document.querySelector('[data-testid="log-practice"]').scrollIntoView({ block: 'end' });`);
    await snapshot('e2e-log-end.png');
    await screen.click('log-next');
    await screen.see('log-range', '51–51 of 51');
    assert.equal(await driver.execute(`return document.querySelectorAll('[data-testid="log-row"]').length;`), 1);
    await screen.click('log-prev');
    await screen.see('log-range', '1–50 of 51');
  });

  it('filters by category and by model', async () => {
    await driver.click(await driver.find('[aria-label="Category"] button:nth-of-type(3)'));
    await screen.until('the threats', async () => (await driver.execute(`return document.querySelectorAll('[data-testid="log-row"]').length;`)) === 6);
    const fourth = await driver.execute(`return [...document.querySelectorAll('[data-testid="log-figure"]')][3].innerText;`);
    assert.match(fourth, /Threats on Page\s+6/i);
    await driver.click(await driver.find('[aria-label="Category"] button:nth-of-type(1)'));
    await screen.fill('log-filter', 'vllm');
    await screen.until('the vLLM rows', async () => (await driver.execute(`return document.querySelectorAll('[data-testid="log-row"]').length;`)) === 6);
    await screen.see('log-lead', '6 entries — every exchange this rig has logged, on this machine only');
  });

  it('exports the page on screen as CSV into the download folder and says where', async () => {
    const before = readdirSync(downloads);
    await screen.click('log-csv');
    const note = await screen.see('log-export-note', /^Saved to /);
    const saved = note.slice('Saved to '.length);
    assert.match(saved, new RegExp(`^${downloads}/telemetry-\\d{13}\\.csv$`));
    assert.deepEqual(readdirSync(downloads), [...before, saved.slice(downloads.length + 1)]);
    const rows = seeded.filter((r) => r.model.includes('vllm')).reverse();
    const expected = [
      'Logged,Log Entry,Callsign,Traffic,Tokens,Cost USD,RFT Level',
      ...rows.map((r) =>
        [
          r.created_at,
          '5d7a9c10',
          r.model.startsWith('=') ? `"'=HYPERLINK(""x""),vllm"` : 'vLLM',
          r.event_type,
          r.tokens_consumed,
          '0.00000000',
          2,
        ].join(','),
      ),
    ].join('\n');
    assert.equal(readFileSync(saved, 'utf8'), expected);
  });

  it('deletes a row from the file and clears the ledger after confirmation', async () => {
    await screen.fill('log-filter', '');
    await screen.see('log-range', '1–50 of 51');
    const target = seeded[49].id;
    await driver.click(await driver.find(`[data-id="${target}"] [title="Delete row"]`));
    await screen.until('the row to go', async () => !ledgerIds().includes(target));
    assert.equal(ledgerIds().length, 50);
    await screen.see('log-lead', '50 entries — every exchange this rig has logged, on this machine only');

    await screen.click('log-clear');
    await screen.see('log-confirm', /^Delete all 50 records\?/);
    assert.equal(ledgerIds().length, 50, 'nothing is cleared before the confirmation');
    await screen.click('log-confirm-yes');
    await screen.see('log-empty', /^No log entries yet\./);
    assert.deepEqual(ledgerIds(), []);
  });

  it('DETECT ENVIRONMENT finds three runtimes, arms their channels and shows LOCKED — 3/4', async () => {
    await openView('profile', 'connections');
    for (const id of ['ollama', 'lmstudio', 'vllm']) {
      assert.equal(await driver.execute(`return document.querySelector('[data-testid="chip-${id}"]').className;`), 'chip chip--halted');
    }
    await screen.click('detect-button');
    await screen.see('squelch-words', 'LOCKED — 3/4');
    const log = await screen.seen('scan-log');
    assert.match(log, /\[OK\] Ollama detected on :11434 — 1 model\(s\): llama3\.2:3b/);
    assert.match(log, /\[MISS\] No response from :7860 \(Text Gen WebUI\)/);
    assert.match(log, /\[DONE\] 3 local server\(s\) detected\. Endpoints auto-populated\./);
    for (const id of ['ollama', 'lmstudio', 'vllm']) {
      await screen.until(`channel ${id} armed`, async () =>
        (await driver.execute(`return document.querySelector('[data-testid="chip-${id}"]').className;`)) === 'chip chip--armed');
    }
    await snapshot('e2e-profile.png');
  });

  it('keeps a saved key in the keyring across a restart, and DELETE removes it', async () => {
    await screen.click('keys-toggle');
    await screen.fill('key-field-ollama', 'http://localhost:11434');
    await screen.click('key-save-ollama');
    const hint = await screen.see('key-hint-ollama', /\S/);
    assert.match(await screen.seen('key-ollama'), /KEYCHAIN/);
    assert.equal(keyringValue('ollama'), 'http://localhost:11434');

    await driver.deleteSession();
    await openApp();
    await openView('profile', 'connections');
    await screen.click('keys-toggle');
    await screen.see('key-hint-ollama', hint);
    await screen.click('key-delete-ollama');
    await screen.see('key-ollama', /No key stored for this provider\./);
    assert.equal(keyringValue('ollama'), null);
  });

  it('SEND TEST EVENT reaches the receiver with the authorisation header', async () => {
    const url = `http://127.0.0.1:${receiver.address().port}/services/collector/event`;
    await screen.fill('webhook-url', url);
    await screen.click('webhook-save');
    await screen.fill('webhook-auth', 'Splunk 8c1f-test-token');
    await screen.click('webhook-auth-save');
    await screen.see('webhook-auth-stored', /KEYCHAIN/);
    await screen.click('webhook-test');
    await screen.see('webhook-delivered', 'Delivered');
    assert.equal(received.length, 1);
    const [post] = received;
    assert.equal(post.method, 'POST');
    assert.equal(post.url, '/services/collector/event');
    assert.equal(post.headers.authorization, 'Splunk 8c1f-test-token');
    const { event } = JSON.parse(post.body);
    assert.equal(event.session_id, 'siem-test');
    assert.equal(event.event_type, 'injection_blocked');
    assert.deepEqual(event.metadata, { note: 'This is a test event from Bastion Anvil — Send Test Event button.' });
  });

  it("a file's SHA-256 matches sha256sum", async () => {
    const file = join(home, 'model weights.gguf');
    writeFileSync(file, randomBytes(3 * 1024 * 1024 + 17));
    const expected = execFileSync('sha256sum', [file]).toString().split(' ')[0];
    assert.equal(expected, createHash('sha256').update(readFileSync(file)).digest('hex'));
    await screen.fill('hash-path', `  ${file}  `);
    await screen.click('hash-button');
    await screen.see('hash-digest', expected);
    await screen.fill('hash-expected', expected.toUpperCase());
    await screen.see('hash-verdict', 'MATCH — this file is exactly what that hash describes');
  });

  it('a custom port added here makes the next dispatch to that port fail as blocked', async () => {
    await screen.fill('port-field', '11434');
    await screen.click('port-add');
    await screen.see('port-chips', /11434/);
    await driver.execute(`document.querySelector('[data-testid="siem-webhook"]').scrollIntoView({ block: 'start' });`);
    await snapshot('e2e-profile-controls.png');
    const [ollama] = runtimes;
    await ollama.forgetRequests();
    await openView('dashboard', 'composer');
    // Ollama is the only target.
    const targets = await driver.execute(
      `return [...document.querySelectorAll('[aria-label="Targets"] button')].map((b) => [b.innerText.trim(), b.classList.contains('composer__target--lit')]);`,
    );
    for (const [i, [label, lit]] of targets.entries()) {
      if (lit !== (label === 'OLLAMA') && !(await driver.execute(`return document.querySelectorAll('[aria-label="Targets"] button')[${i}].disabled;`))) {
        await driver.click(await driver.find(`[aria-label="Targets"] button:nth-of-type(${i + 1})`));
      }
    }
    const task = 'Name the June solstice date.';
    await driver.type(await driver.find('[data-testid="composer"] textarea'), task);
    await driver.chord(Keys.Control, Keys.Enter);
    await screen.see('reply-ollama', /Blocked by Port Director/);
    const reached = (await ollama.calls()).filter((c) => JSON.stringify(c.body ?? '').includes(task));
    assert.deepEqual(reached, [], 'the blocked request never reached the runtime');
  });
});
