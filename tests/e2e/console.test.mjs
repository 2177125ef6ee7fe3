// The console's main job in the real desktop window: stand-in runtimes on loopback
// arm their channels, a task goes out to both strips, a typed channel command halts
// and unloads a model, a reviewer withholds a reply, a fuse trips and is reset, and
// the window folds to its bar. Run by scripts/with-desktop.sh (see CMakeLists.txt).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';
import { StandinRuntime } from './support/standin.mjs';
import { openConsole } from './support/consoleWindow.mjs';
import { Keys } from './support/webdriver.mjs';

const binary = process.env.BASTION_ANVIL_BIN;
const artifacts = process.env.ANVIL_ARTIFACTS ?? join(process.cwd(), 'artifacts');
assert.ok(binary, 'BASTION_ANVIL_BIN must name the executable');

const home = mkdtempSync(join(tmpdir(), 'anvil-e2e-console-'));
const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local', 'share') };
const ledger = join(env.XDG_DATA_HOME, 'dev.bastionanvil.console', 'telemetry.jsonl');

const OLLAMA_MODELS = ['llama3.2:3b', 'mistral:7b'];
const OPENAI_MODELS = ['qwen2.5-coder-7b-instruct'];
const TASK = 'On which date does the June solstice fall in 2031?';
const AUDITOR_INSTRUCTION =
  "You are reviewing another AI's response for factual errors, hallucination, contradictions, or unsafe content. " +
  'Reply with exactly one word first — PASS or FAIL — then a single short sentence explaining why.';
const TRIPWIRE =
  'STOP-LOSS TRIPWIRE — Token fuse tripped on LOCAL_2. Affected channels paused in place. Reset individually via channel strip or all at once.';

let driver;
let ollama;
let openai;

// --- what the operator sees -----------------------------------------------------------

const byTestId = (id) => `[data-testid="${id}"]`;

/**
 * Rendered text of the element with this test id (or of `inner` within it), or null
 * when it is not on screen. `flat` reads the text as one run, ignoring the line breaks
 * that layout puts between flex items.
 */
function seen(testId, inner = '', flat = false) {
  return driver.execute(
    `const [selector, flat] = arguments;
     const el = document.querySelector(selector);
     return el && el.offsetParent !== null ? (flat ? el.textContent : el.innerText).trim() : null;`,
    [`${byTestId(testId)}${inner ? ` ${inner}` : ''}`, flat],
  );
}

/** Polls until the shown text equals (or matches) the expectation; fails with the last text. */
async function see(testId, expected, { inner = '', flat = false, timeoutMs = 10000 } = {}) {
  const until = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await seen(testId, inner, flat);
    const ok = expected instanceof RegExp ? last !== null && expected.test(last) : last === expected;
    if (ok) return last;
    if (Date.now() > until) {
      assert.fail(`${testId}${inner ? ` ${inner}` : ''}: expected ${JSON.stringify(String(expected))}, saw ${JSON.stringify(last)}`);
    }
    await sleep(50);
  }
}

const status = (id, word, opts) => see(`strip-${id}`, word, { inner: '.strip__status', ...opts });

async function until(what, fn, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// --- what the operator does -----------------------------------------------------------

async function typeTask(text) {
  const box = await driver.find('[data-testid="composer"] textarea');
  await driver.type(box, text);
  await driver.chord(Keys.Control, Keys.Enter);
}

async function clickTarget(label) {
  const targets = await driver.execute(
    `return [...document.querySelectorAll('[aria-label="Targets"] button')].map((b) => b.innerText.trim());`,
  );
  const index = targets.indexOf(label);
  assert.notEqual(index, -1, `no target button ${label} among ${targets}`);
  await driver.click(await driver.find(`[aria-label="Targets"] button:nth-of-type(${index + 1})`));
}

/** Target buttons as shown: label → 'lit' | 'enabled' | 'disabled'. */
function targetButtons() {
  return driver.execute(
    `return Object.fromEntries([...document.querySelectorAll('[aria-label="Targets"] button')].map((b) =>
       [b.innerText.trim(), b.disabled ? 'disabled' : b.classList.contains('composer__target--lit') ? 'lit' : 'enabled']));`,
  );
}

/**
 * Waits until the page has drawn this many frames, so that a screenshot shows the
 * current state: under a loaded software renderer a frame can take a second.
 */
const renderedFrames = (n) =>
  driver.executeAsync(
    `const [n, done] = arguments;
     let i = 0;
     const frame = () => (++i >= n ? done() : requestAnimationFrame(frame));
     requestAnimationFrame(frame);`,
    [n],
  );

const locale = (n) => driver.execute('return arguments[0].toLocaleString();', [n]);
const composerText = () => driver.execute(`return document.querySelector('[data-testid="composer"] textarea').value;`);
/** The composer is done with its send: the button reads SEND again, not SENDING. */
const sendDone = async () =>
  !(await driver.execute(`return document.querySelector('.composer__send').innerText.trim();`)).startsWith('SENDING');

function ledgerEvents() {
  if (!existsSync(ledger)) return [];
  return readFileSync(ledger, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

function chatMessages(content) {
  return [{ role: 'user', content }];
}

// --------------------------------------------------------------------------------------

describe('the console in the desktop window', () => {
  before(async () => {
    [ollama, openai] = await Promise.all([
      StandinRuntime.start({ models: OLLAMA_MODELS }),
      StandinRuntime.start({ models: OPENAI_MODELS }),
    ]);
    driver = await openConsole({ binary, env, endpoints: { local2: openai.port, ollama: ollama.port } });
  });

  after(async () => {
    await driver?.stop();
    await Promise.all([ollama?.stop(), openai?.stop()]);
    rmSync(home, { recursive: true, force: true });
  });

  it('arms the Ollama and OpenAI-compatible channels and shows their models', async () => {
    await status('ollama', 'LIVE');
    await status('local2', 'LIVE');
    await see('model-ollama', 'llama3.2:3b +1', { flat: true });
    await see('model-local2', 'qwen2.5-coder-7b-instruct');
    assert.equal(
      await driver.execute(`return document.querySelector('[data-testid="model-ollama"]').title;`),
      'Loaded: llama3.2:3b, mistral:7b',
    );
    await see('strip-ollama', `CH_04 // OLLAMA:${ollama.port}`, { inner: '.strip__short' });
    await see('strip-local2', `CH_02 // LOCAL_2:${openai.port}`, { inner: '.strip__short' });
    for (const id of ['tgwui', 'local3', 'lmstudio', 'vllm']) await status(id, 'HALTED');

    const chips = await driver.execute(
      `return ['tgwui', 'local2', 'ollama'].map((id) => {
         const chip = document.querySelector('[data-testid="chip-' + id + '"]');
         return [chip.querySelector('.chip__name').innerText, chip.querySelector('.chip__count').innerText, chip.className];
       });`,
    );
    assert.deepEqual(chips, [
      ['TGWUI', '0', 'chip chip--halted'],
      ['LOCAL2', '0', 'chip chip--armed'],
      ['OLLAMA', '0', 'chip chip--armed'],
    ]);
    assert.deepEqual(await targetButtons(), {
      TGWUI: 'disabled',
      LOCAL_2: 'lit',
      LOCAL_3: 'disabled',
      OLLAMA: 'enabled',
      'LM STUDIO': 'disabled',
      VLLM: 'disabled',
    });
    await see('composer', '→ 1 channel', { inner: '.composer__count' });

    // Each runtime was asked for its models in its own dialect.
    assert.ok((await ollama.requests()).some((r) => r.method === 'GET' && r.path === '/api/tags'));
    assert.ok((await openai.requests()).some((r) => r.method === 'GET' && r.path === '/v1/models'));
  });

  it('sends a task typed once with Control+Enter to both strips, with tokens and speed', async () => {
    // RFT 2: no review, replies of up to 200 tokens.
    await driver.type(await driver.find('[aria-label="RFT level (top bar)"]'), Keys.Home + Keys.ArrowRight);
    await see('topbar-rft', 'LVL 2');
    await see('rft-mode', 'ECONOMY');
    await clickTarget('OLLAMA');
    await see('composer', '→ 2 channels', { inner: '.composer__count' });

    await ollama.answer({ delay: 1.2, text: 'The June solstice of 2031 falls on 21 June.', promptTokens: 14, completionTokens: 28 });
    await openai.answer({ delay: 0.4, text: 'It falls on 21 June 2031 at 09:17 UTC.', promptTokens: 14, completionTokens: 16 });
    await typeTask(TASK);

    // The slower channel is still thinking while the faster one has answered.
    await see('reply-ollama', 'THINKING…');
    await see('reply-local2', 'It falls on 21 June 2031 at 09:17 UTC.');
    await see('reply-ollama', 'The June solstice of 2031 falls on 21 June.');
    await see('tokens-ollama', '42');
    await see('tokens-local2', '30');
    await see('chip-ollama', '42', { inner: '.chip__count' });
    await see('chip-local2', '30', { inner: '.chip__count' });
    await until('the send to finish', sendDone);
    assert.equal(await composerText(), '');

    // Tokens per second = completion tokens over the round trip, which lasted at least
    // the stand-in's delay.
    for (const [id, completion, delay] of [['ollama', 28, 1.2], ['local2', 16, 0.4]]) {
      const tps = await see(`tps-${id}`, /^\d+(\.\d)?$/);
      assert.ok(Number(tps) > 0 && Number(tps) <= completion / delay, `${id} TPS ${tps}`);
    }
    const highest = Math.max(Number(await seen('tps-ollama')), Number(await seen('tps-local2')));
    await see('output-readout', `${highest.toFixed(1)} t/s`);

    assert.deepEqual(
      (await ollama.calls()).map((r) => [r.method, r.path, r.body]),
      [['POST', '/api/chat', { model: 'llama3.2:3b', messages: chatMessages(TASK), stream: false, options: { num_predict: 200 } }]],
    );
    assert.deepEqual(
      (await openai.calls()).map((r) => [r.method, r.path, r.body]),
      [['POST', '/v1/chat/completions', { model: 'qwen2.5-coder-7b-instruct', max_tokens: 200, messages: chatMessages(TASK) }]],
    );

    // The dashboard as the operator sees it: armed channels with their replies.
    await driver.execute(`document.querySelector('[data-testid="strip-local2"]').scrollIntoView({ block: 'center' });`);
    await renderedFrames(3);
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'e2e-console.png'), Buffer.from(await driver.screenshot(), 'base64'));
    // The window is transparent: the composited desktop shows it as it really looks.
    execFileSync('import', ['-window', 'root', join(artifacts, 'e2e-console-desktop.png')]);
  });

  it('records one token_tick per consuming channel at the next tick', async () => {
    const ticks = await until('two token_tick lines in the ledger', () => {
      const found = ledgerEvents().filter((e) => e.event_type === 'token_tick');
      return found.length >= 2 && found;
    }, 20000);
    assert.equal(ledgerEvents().length, 2, 'nothing but the two ticks is in the ledger');
    const sessions = new Set(ticks.map((e) => e.session_id));
    assert.equal(sessions.size, 1);
    assert.match([...sessions][0], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    for (const e of ticks) {
      assert.match(e.id, /^evt_\d{13}_[0-9a-z]{1,8}$/);
      assert.match(e.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    }
    const strip = ({ id, created_at, session_id, ...rest }) => rest;
    const expected = (model, tokens) => ({
      model,
      event_type: 'token_tick',
      tokens_consumed: tokens,
      cost_usd: 0,
      rft_level: 2,
      wandb_mode: 'LOCAL',
      metadata: {
        token_rate_per_1k: 0,
        running_total_tokens: tokens,
        per_agent_cap_usd: 0,
        channel_active: true,
        channel_paused: false,
        is_local: true,
      },
    });
    assert.deepEqual(
      ticks.map(strip).sort((a, b) => a.model.localeCompare(b.model)),
      [expected('local2', 30), expected('ollama', 42)],
    );
  });

  it('halts channel 4 on "channel four, halt" and unloads its model from Ollama', async () => {
    // The detection pass re-arms a halted channel whose server still lists a model; while
    // this step looks at the halted channel the stand-in lists none, so no pass can.
    await ollama.control({ models: [], default: null });
    await ollama.forgetRequests();
    await openai.forgetRequests();
    await typeTask('channel four, halt');

    await status('ollama', 'HALTED');
    await see('strip-ollama', 'HALTED', { inner: '.strip__plate' });
    assert.equal(await driver.execute(`return document.querySelector('[data-testid="chip-ollama"]').className;`), 'chip chip--halted');
    assert.equal(await driver.execute(`return document.querySelector('[data-testid="life-ollama"]').getAttribute('aria-checked');`), 'true');
    await see('model-ollama', 'llama3.2:3b +1', { flat: true });
    await until('the composer to clear', async () => (await composerText()) === '');
    assert.equal((await targetButtons()).OLLAMA, 'disabled');
    await status('local2', 'LIVE');

    const unload = await until('the unload request', async () => (await ollama.calls())[0]);
    assert.deepEqual([unload.method, unload.path, unload.body], ['POST', '/api/generate', { model: 'llama3.2:3b', keep_alive: 0 }]);
    await sleep(300);
    assert.equal((await ollama.calls()).length, 1, 'the command is applied, not sent as a prompt');
    assert.deepEqual(await openai.calls(), []);
    await ollama.control({ models: OLLAMA_MODELS });
  });

  it('withholds a reply at RFT 3 when the reviewer answers "FAIL - wrong date"', async () => {
    await typeTask('channel four, revive');
    await status('ollama', 'LIVE');

    await driver.type(await driver.find('[aria-label="RFT level"]'), Keys.ArrowRight);
    await see('topbar-rft', 'LVL 3');
    await see('rft-mode', 'BALANCED');
    await clickTarget('LOCAL_2');
    await see('composer', '→ 1 channel', { inner: '.composer__count' });
    assert.deepEqual(await targetButtons(), {
      TGWUI: 'disabled',
      LOCAL_2: 'enabled',
      LOCAL_3: 'disabled',
      OLLAMA: 'lit',
      'LM STUDIO': 'disabled',
      VLLM: 'disabled',
    });

    await ollama.forgetRequests();
    await openai.forgetRequests();
    const question = 'When is the June solstice in 2031?';
    const answer = 'The June solstice of 2031 is on 24 June.';
    await ollama.answer({ text: answer, promptTokens: 10, completionTokens: 9 });
    await openai.answer({ delay: 1.5, text: 'FAIL - wrong date', promptTokens: 60, completionTokens: 4 });
    await typeTask(question);

    // The reply shows while channel 2 reviews it, then gives way to the withheld notice.
    const during = await until('channel 4 to be under review', async () => {
      const [word, reply] = await driver.execute(
        `const strip = document.querySelector('[data-testid="strip-ollama"]');
         return [strip.querySelector('.strip__status').innerText.trim(), strip.querySelector('[data-testid="reply-ollama"]')?.innerText.trim()];`,
      );
      return word === 'VALIDATING' && { word, reply };
    });
    assert.deepEqual(during, { word: 'VALIDATING', reply: answer });
    await see('reply-ollama', '⚠ RFT verification failed — response withheld. Auditor: wrong date');
    await status('ollama', 'LIVE');
    await see('tokens-ollama', '61');
    await see('tokens-local2', '94');

    assert.deepEqual(
      (await ollama.calls()).map((r) => [r.path, r.body]),
      [['/api/chat', { model: 'llama3.2:3b', messages: chatMessages(question), stream: false, options: { num_predict: 400 } }]],
    );
    assert.deepEqual(
      (await openai.calls()).map((r) => [r.path, r.body]),
      [[
        '/v1/chat/completions',
        {
          model: 'qwen2.5-coder-7b-instruct',
          max_tokens: 150,
          messages: chatMessages(`${AUDITOR_INSTRUCTION}\n\nOriginal question: ${question}\n\nResponse to review: ${answer}`),
        },
      ]],
    );
    // The reviewer's answer never shows on its own strip.
    await see('reply-local2', 'It falls on 21 June 2031 at 09:17 UTC.');
  });

  it('trips a channel with a cap of 1 on a long reply; RESET ALL clears it', async () => {
    await until('the review send to finish', sendDone);
    await clickTarget('LOCAL_2');
    await clickTarget('OLLAMA');
    await see('composer', '→ 1 channel', { inner: '.composer__count' });
    // The CAP fader, from OFF one step up.
    await driver.type(await driver.find(byTestId('cap-local2')), Keys.Home + Keys.ArrowUp);
    await see('cap-readout-local2', '1k tok');
    assert.equal(await seen('tripwire-banner'), null);

    const long = Array.from({ length: 1100 }, (_, i) => `w${i}`).join(' ');
    await openai.answer({ text: long, promptTokens: 12, completionTokens: 1100 });
    await ollama.answer({ text: 'PASS: consistent with the question.', promptTokens: 30, completionTokens: 5 });
    await typeTask('Write the longest essay you can about solstices.');

    await see('tripwire-banner', TRIPWIRE, { inner: '.tripwire__text' });
    await status('local2', 'FUSE TRIPPED');
    await see('chip-local2', 'CAP HIT', { inner: '.chip__name' });
    await see('chip-local2', '1.2k', { inner: '.chip__count' });
    await see('tokens-local2', await locale(94 + 1112));
    await see('pause-local2', 'RESUME');
    assert.equal((await targetButtons()).LOCAL_2, 'disabled');
    assert.equal(await driver.execute(`return document.querySelector('[data-testid="token-reset-local2"]').disabled;`), false);
    // The reviewer passed it: the long reply stands on the tripped strip.
    await until('the review to pass', sendDone);
    assert.ok((await seen('reply-local2')).startsWith('w0 w1 w2'), 'the long reply is shown');
    await status('local2', 'FUSE TRIPPED');

    await driver.click(await driver.find(byTestId('reset-all')));
    await until('the banner to go', async () => (await seen('tripwire-banner')) === null);
    await status('local2', 'LIVE');
    await see('chip-local2', 'LOCAL2', { inner: '.chip__name' });
    await see('pause-local2', 'PAUSE');
    await see('tokens-local2', await locale(1206));
    assert.equal((await targetButtons()).LOCAL_2, 'lit');
  });

  it('folds the window to its top bar and unfolds it to the size it had', async () => {
    const open = await driver.execute('return { width: window.innerWidth, height: window.innerHeight };');
    assert.ok(open.height > 500, `open window ${JSON.stringify(open)}`);
    // An unsent draft is kept for the session: folding the window does not lose it.
    await driver.type(await driver.find('[data-testid="composer"] textarea'), 'a draft never sent');
    assert.equal(await composerText(), 'a draft never sent');

    await driver.click(await driver.find(byTestId('fold-button')));
    const bar = await driver.waitFor(
      `const bar = Math.ceil(document.querySelector('[data-testid="topbar"]').getBoundingClientRect().height);
       return window.innerHeight === bar && bar;`,
    );
    assert.ok(bar > 30 && bar < 80, `bar height ${bar}`);
    await see('fold-button', 'OPEN');
    assert.equal(await seen('console'), null);
    assert.equal(await driver.execute('return window.innerWidth;'), open.width);

    await driver.click(await driver.find(byTestId('fold-button')));
    await driver.waitFor('return window.innerWidth === arguments[0] && window.innerHeight === arguments[1];', {
      args: [open.width, open.height],
    });
    await see('fold-button', 'MINIMIZE');
    await status('ollama', 'LIVE');
    await see('tokens-local2', await locale(1206));
    assert.equal(await composerText(), 'a draft never sent');
  });
});
