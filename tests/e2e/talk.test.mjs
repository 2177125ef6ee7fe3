// Push-to-talk in the real desktop window, against a private PulseAudio server: hold
// the talk button, speak into the virtual microphone (espeak-ng), let go. Without a
// speech model a press says at once where to put one, never shows the recording state,
// and the text stays; with the small
// generated model the transcript joins the text, or the message says nothing usable was
// heard. Run by scripts/with-desktop.sh and scripts/with-pulse.sh (see CMakeLists.txt).
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Driver } from './support/webdriver.mjs';

const binary = process.env.BASTION_ANVIL_BIN;
const modelWriter = process.env.ANVIL_WRITE_SPEECH_MODEL;
const artifacts = process.env.ANVIL_ARTIFACTS ?? join(process.cwd(), 'artifacts');
assert.ok(binary, 'BASTION_ANVIL_BIN must name the executable');
assert.ok(modelWriter, 'ANVIL_WRITE_SPEECH_MODEL must name the model writer');
assert.ok(process.env.PULSE_SERVER, 'run under scripts/with-pulse.sh');

const scratch = mkdtempSync(join(tmpdir(), 'anvil-e2e-talk-'));
const home = join(scratch, 'home');
const dataDir = join(home, '.local', 'share', 'dev.bastionanvil.console');
mkdirSync(dataDir, { recursive: true });
const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local', 'share') };
const speech = join(scratch, 'speech.wav');
execFileSync('espeak-ng', ['-w', speech, 'summarise the logs']);

let driver;
const button = '[data-testid="talk-button"]';
const state = () => driver.execute(`return document.querySelector(arguments[0]).className.replace('talk-button talk-button--', '');`, [button]);
const message = () => driver.execute(`const el = document.querySelector('[data-testid="talk-message"]'); return el ? el.innerText.trim() : null;`);
const composerText = () => driver.execute(`return document.querySelector('textarea[aria-label="Task"]').value;`);

async function pointer(kind) {
  const [x, y] = await driver.execute(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];`,
    [button],
  );
  const actions =
    kind === 'down'
      ? [{ type: 'pointerMove', origin: 'viewport', x, y }, { type: 'pointerDown', button: 0 }]
      : [{ type: 'pointerUp', button: 0 }];
  await driver.request('POST', driver.s('/actions'), {
    actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions }],
  });
}

// Holds the button while the phrase plays into the microphone; answers when the
// button is back to idle.
async function holdAndSpeak(shot) {
  await pointer('down');
  await driver.waitFor(`return document.querySelector(arguments[0]).className.includes('--recording')`, { args: [button] });
  if (shot) {
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, shot), Buffer.from(await driver.screenshot(), 'base64'));
  }
  const played = spawnSync('paplay', ['--device=mic_feed', speech], { env: process.env });
  assert.equal(played.status, 0, String(played.stderr));
  await pointer('up');
  await driver.waitFor(`return document.querySelector(arguments[0]).className.endsWith('--idle')`, {
    args: [button],
    timeoutMs: 120000,
  });
}

describe('the talk button in the desktop window', () => {
  before(async () => {
    driver = await Driver.start(env);
    await driver.newSession(binary);
    await driver.waitFor(`return document.readyState === 'complete' && !!document.querySelector('${button}')`);
    await driver.waitFor('return window.innerHeight > 500');
  });

  after(async () => {
    await driver?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  it('without a speech model a press names both places at once, never records, and the text is untouched', async () => {
    await driver.type(await driver.find('textarea[aria-label="Task"]'), 'keep this');
    await pointer('down');
    await driver.waitFor(`return !!document.querySelector('[data-testid="talk-message"]')`);
    assert.equal(await state(), 'idle');
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'e2e-talk-no-model.png'), Buffer.from(await driver.screenshot(), 'base64'));
    await pointer('up');
    const shown = await message();
    assert.match(
      shown,
      /^Could not locate speech model: ggml-tiny\.en\.bin is neither at .*resources\/ggml-tiny\.en\.bin nor at .*dev\.bastionanvil\.console\/ggml-tiny\.en\.bin\. Put ggml-tiny\.en\.bin in one of those places; the README's section "Dictation and its speech model" says where to get it\.$/,
    );
    assert.equal(await state(), 'idle');
    assert.equal(await composerText(), 'keep this');
  });

  it('with a model the transcript joins the text, or the message says nothing usable was heard', async () => {
    execFileSync(modelWriter, [join(dataDir, 'ggml-tiny.en.bin')]);
    await holdAndSpeak('e2e-talk-recording.png');
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'e2e-talk.png'), Buffer.from(await driver.screenshot(), 'base64'));
    const text = await composerText();
    const shown = await message();
    if (shown === null) assert.match(text, /^keep this \S/);
    else {
      assert.equal(shown, 'Heard nothing usable — hold the button and try again.');
      assert.equal(text, 'keep this');
    }
    assert.equal(await state(), 'idle');
  });
});
