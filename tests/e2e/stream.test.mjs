// Live replies in the real desktop window, against a real llama.cpp server (on the vLLM
// channel) and an Ollama stand-in that sends its NDJSON one byte a write: with LIVE on
// a reply grows on its strip frame by frame, STOP and STOP ALL close the connection and
// keep what came, a fuse stops a stream mid-reply, a reviewer's FAIL keeps streamed
// text off the screen, the picked model reaches the server, hostile markup stays text,
// and COPY puts the reply on the clipboard. Six strips streaming are photographed at
// three widths. Run by scripts/with-desktop.sh (see CMakeLists.txt); skipped, saying
// why, when scripts/setup-llama.sh has not built the server.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';
import { clickTarget, litTargets, openConsole, snapshot, typeTask } from './support/consoleWindow.mjs';
import { findLlamaServer, LlamaServer, writeChatModel } from './support/llamaServer.mjs';
import { OllamaStream } from './support/ollamaStream.mjs';
import { screenOf, byTestId } from './support/screen.mjs';
import { StandinRuntime } from './support/standin.mjs';
import { Keys } from './support/webdriver.mjs';

const binary = process.env.BASTION_ANVIL_BIN;
const artifacts = process.env.ANVIL_ARTIFACTS ?? join(process.cwd(), 'artifacts');
const found = findLlamaServer();

const OLLAMA_MODELS = ['llama3.2:3b', 'mistral:7b'];
const AUDITOR_REASON = 'the reply invents its facts.';
const WITHHELD = `⚠ RFT verification failed — response withheld. Auditor: ${AUDITOR_REASON}`;
const LABEL = { tgwui: 'TGWUI', local2: 'LOCAL_2', local3: 'LOCAL_3', ollama: 'OLLAMA', lmstudio: 'LM STUDIO', vllm: 'VLLM' };

/** Words with characters of two, three and four bytes, which the byte-a-write stand-in splits inside. */
const words = (n, tag = 'word') => Array.from({ length: n }, (_, i) => `${tag}${i} café — ✓ 🙂 `);

describe('live replies in the desktop window', { skip: found.skip }, () => {
  let home;
  let llama;
  let ollama;
  let auditor;
  let driver;
  let screen;

  const status = (id) => screen.seen(`strip-${id}`, '.strip__status');
  const replyText = (id) => screen.seen(`reply-${id}`);
  // The text of a reply while it streams, else ''. Until its turn comes after a send, a strip
  // still shows its previous reply: waits for a new stream's text read this.
  const streamingText = (id) =>
    driver.execute(`return document.querySelector('[data-testid="reply-${id}"] .strip__text')?.textContent ?? '';`);
  const sendButton = () =>
    driver.execute(`const b = document.querySelector('.composer__send'); return { text: b.innerText.trim(), disabled: b.disabled };`);
  const tokens = async (id) => Number((await screen.seen(`tokens-${id}`)).replace(/\D/g, ''));

  async function setRft(level) {
    await driver.type(await driver.find('[aria-label="RFT level (top bar)"]'), Keys.Home + Keys.ArrowRight.repeat(level - 1));
    await screen.see('topbar-rft', `LVL ${level}`);
  }

  /** Pauses or resumes the channel from its strip. */
  async function setPaused(id, paused) {
    const word = paused ? 'RESUME' : 'PAUSE';
    if ((await screen.seen(`pause-${id}`)) !== word) await screen.click(`pause-${id}`);
    await screen.see(`pause-${id}`, word);
  }

  /**
   * The review level, whether the auditor channel (LOCAL_2) is live to review, and
   * whether the Ollama channel is live (a paused channel reviews nothing).
   */
  async function arrange({ rft = 2, auditing = false, ollamaLive = true } = {}) {
    await setPaused('local2', !auditing);
    await setPaused('ollama', !ollamaLive);
    await setRft(rft);
  }

  /** Selects exactly these channels as targets. */
  async function target(...ids) {
    const want = ids.map((id) => LABEL[id]);
    const lit = await litTargets(driver);
    for (const label of Object.values(LABEL)) if (want.includes(label) !== lit.includes(label)) await clickTarget(driver, label);
    assert.deepEqual((await litTargets(driver)).sort(), [...want].sort());
  }

  /** The composer has no send in progress. */
  async function idle() {
    let last;
    try {
      await screen.until('the send to end', async () => !(last = await sendButton()).text.startsWith('SENDING'), 60000);
    } catch (e) {
      throw new Error(`${e.message}; SEND reads ${JSON.stringify(last)}`);
    }
    // Each strip takes its finished reply in a turn of its own, a frame or two after.
    await driver.waitFor("return !document.querySelector('.strip__stop, .strip__text, .strip[data-held]');", {
      timeoutMs: 5000,
    });
  }

  /**
   * Records, in the page, what each strip's reply box shows at every drawn frame and at
   * every change of its text between frames, until `collect` is called. A streaming reply's
   * text is read as written (textContent): its finished lines sit in blocks of their own,
   * which innerText would part with line breaks.
   */
  async function watchReplies(ids) {
    await driver.execute(
      `const ids = arguments[0];
       const w = (window.__watch = { samples: [], on: true, observer: null });
       const read = (via) => {
         for (const id of ids) {
           const box = document.querySelector('[data-testid="reply-' + id + '"]');
           // The reply's time is known once it is whole.
           const time = document.querySelector('[data-testid="measure-TIME-' + id + '"]');
           w.samples.push({ id, via, t: performance.now(), text: box ? (box.querySelector('.strip__text')?.textContent ?? box.innerText) : null, final: !!time && !time.textContent.includes('…') });
         }
       };
       const frame = () => { if (!w.on) return; read('frame'); requestAnimationFrame(frame); };
       requestAnimationFrame(frame);
       w.observer = new MutationObserver(() => read('change'));
       w.observer.observe(document.querySelector('[data-testid="console-deck"]'), { subtree: true, childList: true, characterData: true });`,
      [ids],
    );
    return async () =>
      driver.execute(`const w = window.__watch; w.on = false; w.observer.disconnect(); return w.samples;`);
  }

  before(async () => {
    assert.ok(binary, 'BASTION_ANVIL_BIN must name the executable');
    home = mkdtempSync(join(tmpdir(), 'anvil-e2e-stream-'));
    const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local', 'share') };
    // A model a few times larger than the cached tiny one streams 500 tokens for seconds,
    // so a reply can be watched and stopped; --ignore-eos keeps every reply full length.
    const model = await writeChatModel(found, join(home, 'chat-384x6.gguf'));
    [llama, ollama, auditor] = await Promise.all([
      LlamaServer.start({ ...found, model }, { extraArgs: ['-np', '6', '--ignore-eos'] }),
      OllamaStream.start({ models: OLLAMA_MODELS }),
      StandinRuntime.start({ models: ['auditor-1b'] }),
    ]);
    await auditor.answer({ text: `FAIL - ${AUDITOR_REASON}` });
    driver = await openConsole({ binary, env, endpoints: { local2: auditor.port, ollama: ollama.port, vllm: llama.port } });
    screen = screenOf(driver);
    for (const id of ['local2', 'ollama', 'vllm']) await screen.see(`strip-${id}`, 'LIVE', { inner: '.strip__status' });
    // The auditor reviews only where a test asks for it.
    await arrange();
    await screen.click('live-switch');
    assert.equal(await driver.execute(`return document.querySelector('[data-testid="live-switch"]').getAttribute('aria-checked');`), 'true');
  });

  after(async () => {
    await driver?.stop();
    await Promise.all([llama?.stop(), ollama?.stop(), auditor?.stop()]);
    if (home) rmSync(home, { recursive: true, force: true });
  });

  it('grows each reply on its strip over several frames before the final counts arrive', async () => {
    await arrange();
    const pieces = words(40);
    ollama.reply({ pieces, pieceDelayMs: 25 }, { once: true });
    await target('ollama', 'vllm');
    const collect = await watchReplies(['ollama', 'vllm']);
    await typeTask(driver, 'Describe the harbor at dawn.');
    await screen.see('measure-TIME-vllm', /^TIME \d/, { timeoutMs: 60000 });
    await screen.see('measure-TIME-ollama', /^TIME \d/, { timeoutMs: 30000 });
    assert.equal(await screen.seen('measure-TOK-vllm'), 'TOK 200');
    assert.equal(await screen.seen('measure-TOK-ollama'), 'TOK 40');
    const samples = await collect();

    for (const id of ['ollama', 'vllm']) {
      const growing = [...new Set(samples.filter((s) => s.id === id && s.via === 'frame' && !s.final && s.text).map((s) => s.text.trim()))].filter(
        (t) => t !== 'THINKING…',
      );
      assert.ok(growing.length >= 3, `${id}: the text was drawn at ${growing.length} stages before its counts`);
      for (let i = 1; i < growing.length; i++) assert.ok(growing[i].startsWith(growing[i - 1]), `${id}: shown text only grows: ${JSON.stringify(growing[i - 1])} then ${JSON.stringify(growing[i])}`);
      assert.match(await screen.seen(`measure-TTFT-${id}`), /^TTFT \d+ ms$|^TTFT \d+\.\d s$/);
      assert.match(await screen.seen(`measure-T/S-${id}`), /^T\/S \d/);
    }
    // Every piece arrived whole although each byte came on its own, characters split inside.
    assert.equal(await replyText('ollama'), pieces.join('').trim());
    assert.equal(ollama.chats().at(-1).body.stream, true);
    await idle();
  });

  it('STOP closes the real server connection, keeps the partial text marked stopped and frees SEND', async () => {
    // 500 tokens (the reply cap) with no other live channel to review them: seconds of
    // streaming, ample time to press STOP midway.
    await arrange({ rft: 4, ollamaLive: false });
    await target('vllm');
    const cancels = llama.log().split('cancel task').length;
    await typeTask(driver, 'Tell a long story about the relay station.');
    // Read together: until its turn comes, a strip shows its previous reply beside no STOP.
    await screen.until(
      'text on the strip',
      () =>
        driver.execute(
          `const text = document.querySelector('[data-testid="reply-vllm"] .strip__text')?.textContent ?? '';
           return text.length > 20 && !!document.querySelector('[data-testid="stop-vllm"]');`,
        ),
      30000,
    );
    const streamed = await replyText('vllm');
    await screen.click('stop-vllm');
    await screen.see('stopped-vllm', 'STOPPED', { timeoutMs: 15000 }).catch(async (e) => {
      await snapshot(driver, screen, artifacts, 'stream-stop-failed.png');
      throw new Error(e.message + ' strip: ' + JSON.stringify(await screen.seen('strip-vllm')) + ' log: ' + llama.log().slice(-1500));
    });
    // llama-server logged the cancel (counted: an earlier test may have logged one already).
    await screen.until('the cancel in the log', async () => llama.log().split('cancel task').length > cancels, 5000);
    const kept = await replyText('vllm');
    assert.ok(kept.length > 20, `the partial text stays: ${JSON.stringify(kept)}, streamed before STOP: ${JSON.stringify(streamed)}`);
    const [, count] = /^TOK (\d+)≈?$/.exec(await screen.seen('measure-TOK-vllm'));
    assert.ok(Number(count) > 0 && Number(count) < 500, `a part of the reply was counted: ${count}`);
    await idle();
    assert.equal(await screen.seen('stop-all'), null);
    await driver.type(await driver.find('[data-testid="composer"] textarea'), 'next');
    const send = await sendButton();
    assert.ok(!send.disabled && /^SEND\b/.test(send.text) && !send.text.startsWith('SENDING'), JSON.stringify(send));
    await driver.type(await driver.find('[data-testid="composer"] textarea'), Keys.Backspace.repeat(4));
  });

  it('STOP ALL ends every running stream at once', async () => {
    await arrange();
    ollama.reply({ pieces: words(300), pieceDelayMs: 20 }, { once: true });
    const asked = ollama.chats().length;
    const cancels = llama.log().split('cancel task').length;
    await target('ollama', 'vllm');
    await typeTask(driver, 'Both of you, describe the valley.');
    await screen.until('both strips streaming', async () => (await streamingText('ollama')).includes('word1') && (await streamingText('vllm')).length > 10, 30000);
    await screen.click('stop-all');
    for (const id of ['ollama', 'vllm']) await screen.see(`stopped-${id}`, 'STOPPED', { timeoutMs: 15000 });
    const chat = await ollama.settled(asked);
    assert.equal(chat.closedEarly, true, 'the stand-in saw its socket close');
    assert.ok(chat.linesSent < 300);
    await screen.until('the cancel in the log', async () => llama.log().split('cancel task').length > cancels, 5000);
    await idle();
  });

  it('a token fuse that trips mid-stream stops the stream and says so', async () => {
    await arrange();
    await target('ollama');
    // A first reply brings the channel near its 1k fuse, the second crosses it midway.
    const before = await tokens('ollama');
    ollama.reply({ pieces: ['warm-up'], promptTokens: 10, evalCount: 900 - before - 10 }, { once: true });
    await typeTask(driver, 'Warm up.');
    await idle();
    assert.equal(await tokens('ollama'), 900);
    await driver.type(await driver.find(byTestId('cap-ollama')), Keys.Home + Keys.ArrowUp);
    await screen.see('cap-readout-ollama', '1k tok');
    assert.equal(await status('ollama'), 'LIVE');

    ollama.reply({ pieces: words(400, 'fuse'), pieceDelayMs: 8 }, { once: true });
    const asked = ollama.chats().length;
    await typeTask(driver, 'Keep talking.');
    await screen.see('stopped-ollama', 'STOPPED — FUSE TRIPPED', { timeoutMs: 30000 });
    await screen.see(`strip-ollama`, 'FUSE TRIPPED', { inner: '.strip__status' });
    const chat = await ollama.settled(asked);
    assert.equal(chat.closedEarly, true, 'the fuse closed the connection');
    assert.ok(chat.linesSent >= 100 && chat.linesSent < 400, `stopped midway, after ${chat.linesSent} lines`);
    assert.match(await replyText('ollama'), /^fuse0 café/);
    await idle();

    await screen.click('token-reset-ollama');
    await driver.type(await driver.find(byTestId('cap-ollama')), Keys.Home);
    await screen.see('cap-readout-ollama', 'OFF');
    await screen.see(`strip-ollama`, 'LIVE', { inner: '.strip__status' });
  });

  it('with cross-checking on, a reply that fails review is never shown, not even while it streams', async () => {
    await arrange({ rft: 3, auditing: true });
    await target('ollama', 'vllm');
    const before = { ollama: await replyText('ollama'), vllm: await replyText('vllm') };
    ollama.reply({ pieces: words(30, 'SECRET'), pieceDelayMs: 20 }, { once: true });
    const collect = await watchReplies(['ollama', 'vllm']);
    await typeTask(driver, 'Is the bridge open?');
    for (const id of ['ollama', 'vllm']) await screen.see(`reply-${id}`, WITHHELD, { timeoutMs: 60000 });
    const samples = await collect();
    await idle();

    // What the strips held before the send (earlier replies) is not this reply.
    const shown = [...new Set(samples.filter((s) => s.text?.trim() !== before[s.id]).map((s) => `${s.id}: ${s.text?.trim() ?? null}`))];
    const allowed = /^(ollama|vllm): (null|THINKING…|UNDER REVIEW\n?\s*[\d,]+ tok|⚠ RFT verification failed — response withheld\. Auditor: .*)$/s;
    assert.deepEqual(
      shown.filter((s) => !allowed.test(s)),
      [],
      'only the review status and the notice were ever on the strips',
    );
    assert.ok(shown.some((s) => /UNDER REVIEW/.test(s)), 'the growing count was shown');
    assert.equal(shown.filter((s) => s.includes('SECRET')).length, 0);
  });

  it("sends the model picked on the strip, and lists the real server's models", async () => {
    await arrange();
    await screen.see('model-vllm', 'tiny-chat');
    await driver.click(await driver.find(`${byTestId('model-pick-ollama')} option[value="mistral:7b"]`));
    await screen.see('model-ollama', /^mistral:7b/);
    ollama.reply({ pieces: ['picked'] }, { once: true });
    await target('ollama');
    await typeTask(driver, 'Which model are you?');
    await screen.see('reply-ollama', 'picked', { timeoutMs: 20000 });
    assert.equal(ollama.chats().at(-1).body.model, 'mistral:7b');
    const choices = JSON.parse(await driver.execute('return localStorage.getItem("bastion-anvil.model-choices");'));
    assert.ok(JSON.stringify(choices).includes('mistral:7b'), `the choice is kept: ${JSON.stringify(choices)}`);
    await idle();
  });

  it('renders a hostile reply as inert text, while it streams and once it is formatted', async () => {
    await arrange();
    const hostile =
      'Look: <img src=x onerror="window.__pwned=1"> and <script>window.__pwned=2</script> ' +
      'then [press here](javascript:window.__pwned=3) and **bold**.';
    // Cut every few characters, so tags arrive in pieces as a model would write them.
    ollama.reply({ pieces: hostile.match(/.{1,3}/gs), pieceDelayMs: 10 }, { once: true });
    await target('ollama');
    const collect = await watchReplies(['ollama']);
    await typeTask(driver, 'Say something risky.');
    await screen.see('measure-TIME-ollama', /^TIME \d/, { timeoutMs: 20000 });
    await collect();
    const box = byTestId('reply-ollama');
    const found = await driver.execute(
      `const box = document.querySelector(arguments[0]);
       return {
         pwned: window.__pwned ?? null,
         images: document.querySelectorAll('img[onerror], ' + arguments[0] + ' img').length,
         scripts: box.querySelectorAll('script').length,
         handlers: [...box.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
         jsLinks: document.querySelectorAll('a[href^="javascript:" i]').length,
         strong: box.querySelector('strong')?.innerText ?? null,
         text: box.innerText,
       };`,
      [box],
    );
    assert.deepEqual(
      { ...found, text: undefined },
      { pwned: null, images: 0, scripts: 0, handlers: 0, jsLinks: 0, strong: 'bold', text: undefined },
    );
    assert.ok(found.text.includes('<img src=x onerror="window.__pwned=1">'), found.text);
    assert.ok(found.text.includes('<script>window.__pwned=2</script>'), found.text);
    await idle();
  });

  it('COPY puts the reply on the clipboard', async () => {
    await arrange();
    const reply = 'Copied **reply** — café ✓';
    ollama.reply({ pieces: [reply] }, { once: true });
    await target('ollama');
    await typeTask(driver, 'Something to copy.');
    await screen.see('copy-ollama', 'COPY', { timeoutMs: 20000 });
    await idle();
    await screen.click('copy-ollama');
    // Read back as an operator would: paste into the task box with the keyboard.
    const box = await driver.find('[data-testid="composer"] textarea');
    await driver.click(box);
    await driver.chord(Keys.Control, 'v');
    await screen.until('the pasted reply', async () =>
      (await driver.execute(`return document.querySelector('[data-testid="composer"] textarea').value;`)) === reply,
    );
    await driver.chord(Keys.Control, 'a');
    await driver.chord(Keys.Backspace);
  });

  it('six strips streaming read well at 1280, 1600 and 1920 px', async () => {
    await arrange({ auditing: true });
    // The four other channels go to the real server too (it runs six slots).
    for (const id of ['tgwui', 'local2', 'local3', 'lmstudio']) {
      await driver.execute(`document.querySelector('[data-testid="strip-${id}"]').scrollIntoView({ block: 'center' });`);
      await screen.fill(`port-field-${id}`, String(llama.port));
      await screen.click(`port-set-${id}`);
      await screen.see(`strip-${id}`, 'LIVE', { inner: '.strip__status' });
    }
    const all = ['tgwui', 'local2', 'local3', 'ollama', 'lmstudio', 'vllm'];
    await target(...all);
    for (const [width, height] of [
      [1280, 800],
      [1600, 900],
      [1920, 1080],
    ]) {
      await driver.request('POST', driver.s('/window/rect'), { x: 0, y: 0, width, height });
      ollama.reply({ pieces: words(400, 'six'), pieceDelayMs: 30 }, { once: true });
      await typeTask(driver, 'All six: describe the storm over the tower in a long answer.');
      await screen.until('six strips streaming', async () => {
        for (const id of all) if ((await streamingText(id)).length < 40) return false;
        return true;
      }, 60000);
      // Where the send left the view: every reply box in sight, STOP on each.
      const inView = await driver.execute(
        `return arguments[0].map((id) => {
           const r = document.querySelector('[data-testid="reply-' + id + '"]').getBoundingClientRect();
           const stop = document.querySelector('[data-testid="stop-' + id + '"]')?.getBoundingClientRect();
           return [id, r.top >= 0 && r.top < innerHeight - 40 && (!stop || stop.bottom <= innerHeight)];
         });`,
        [all],
      );
      assert.deepEqual(inView.filter(([, ok]) => !ok), [], `replies out of view at ${width} px`);
      // The stand-in's long reply overflows its box, which keeps the newest lines in sight.
      await screen.until('the long reply to overflow and be followed', () =>
        driver.execute(`const b = document.querySelector('[data-testid="reply-ollama"]');
          const box = b.getBoundingClientRect();
          const end = b.querySelector('.strip__text')?.lastElementChild?.getBoundingClientRect();
          return b.scrollHeight > b.clientHeight + 40 && !!end && end.bottom > box.top && end.bottom <= box.bottom;`),
        20000,
      );
      await snapshot(driver, screen, artifacts, `stream-six-${width}.png`);
      await screen.click('stop-all');
      await idle();
    }
  });
});
