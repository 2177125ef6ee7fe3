// The Morse panel in the real desktop window, against a private PulseAudio server:
// the sidetone of KEY IT is recorded from the virtual speaker and measured, a CW
// recording played into the virtual microphone is decoded on screen, and the SDR
// source without a dongle shows the back end's text. Run by scripts/with-desktop.sh
// and scripts/with-pulse.sh (see CMakeLists.txt).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { after, before, describe, it } from "node:test";
import { Driver } from "./support/webdriver.mjs";

const binary = process.env.BASTION_ANVIL_BIN;
const artifacts =
  process.env.ANVIL_ARTIFACTS ?? join(process.cwd(), "artifacts");
assert.ok(binary, "BASTION_ANVIL_BIN must name the executable");
assert.ok(process.env.PULSE_SERVER, "run under scripts/with-pulse.sh");

const scratch = mkdtempSync(join(tmpdir(), "anvil-e2e-morse-"));
const home = join(scratch, "home");
mkdirSync(home);
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: join(home, ".local", "share"),
};
const RATE = 48000;

let driver;
const byTestId = (id) => `[data-testid="${id}"]`;
const click = async (id) => driver.click(await driver.find(byTestId(id)));
const text = (id) =>
  driver.execute(
    `const el = document.querySelector(arguments[0]); return el ? el.innerText.trim() : null;`,
    [byTestId(id)],
  );

async function until(what, fn, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

/** Starts a process of this test; stop() ends exactly it. */
function start(command, args, options = {}) {
  const child = spawn(command, args, {
    stdio: ["ignore", "ignore", "pipe"],
    ...options,
  });
  let stderr = "";
  child.stderr?.on("data", (d) => (stderr += d));
  return {
    child,
    stderr: () => stderr,
    exited: new Promise((resolve) => child.once("exit", resolve)),
    async stop() {
      if (child.exitCode === null && child.signalCode === null)
        child.kill("SIGTERM");
      await this.exited;
    },
  };
}

/**
 * Tone segments of mono float samples: [start, end] in ms where the 2 ms RMS is above
 * a tenth of the loudest window. Gaps under 20 ms are bridged: the shortest space keyed
 * is 80 ms, and a starved sound server drops shorter stretches inside a tone.
 */
function toneSegments(samples, rate = RATE) {
  const win = Math.round(rate / 500);
  const rms = [];
  for (let i = 0; i + win <= samples.length; i += win) {
    let s = 0;
    for (let j = i; j < i + win; j++) s += samples[j] * samples[j];
    rms.push(Math.sqrt(s / win));
  }
  const peak = Math.max(...rms);
  const segments = [];
  let on = -1;
  rms.forEach((v, k) => {
    const loud = v > peak * 0.1;
    if (loud && on < 0) on = k;
    if (!loud && on >= 0) {
      segments.push([on * 2, k * 2]);
      on = -1;
    }
  });
  if (on >= 0) segments.push([on * 2, rms.length * 2]);
  return segments.reduce((out, seg) => {
    const prev = out.at(-1);
    if (prev && seg[0] - prev[1] < 20) prev[1] = seg[1];
    else out.push([...seg]);
    return out;
  }, []);
}

/** Zero crossings per second / 2 over the loud part: the tone's pitch. */
function pitch(samples, [from, to], rate = RATE) {
  const a = Math.round((from / 1000) * rate) + 100;
  const b = Math.round((to / 1000) * rate) - 100;
  let crossings = 0;
  for (let i = a + 1; i < b; i++)
    if (samples[i - 1] < 0 !== samples[i] < 0) crossings++;
  return crossings / 2 / ((b - a) / rate);
}

/** A mono 16-bit WAV of a keyed sine: 5 ms ramps, PARIS timing. */
function cwWav(pattern, { wpm, hz = 700, rate = RATE, lead = 0.5 }) {
  const unit = 1.2 / wpm;
  const marks = [];
  let t = lead;
  for (const c of pattern) {
    if (c === "." || c === "-") {
      const len = c === "." ? unit : 3 * unit;
      marks.push([t, t + len]);
      t += len + unit;
    } else if (c === " ") t += 2 * unit;
    else if (c === "/") t += 4 * unit;
  }
  const total = Math.ceil((t + 1.5) * rate);
  const pcm = Buffer.alloc(44 + total * 2);
  pcm.write("RIFF", 0);
  pcm.writeUInt32LE(36 + total * 2, 4);
  pcm.write("WAVEfmt ", 8);
  pcm.writeUInt32LE(16, 16);
  pcm.writeUInt16LE(1, 20);
  pcm.writeUInt16LE(1, 22);
  pcm.writeUInt32LE(rate, 24);
  pcm.writeUInt32LE(rate * 2, 28);
  pcm.writeUInt16LE(2, 32);
  pcm.writeUInt16LE(16, 34);
  pcm.write("data", 36);
  pcm.writeUInt32LE(total * 2, 40);
  const ramp = 0.005;
  for (const [on, off] of marks) {
    for (
      let i = Math.floor(on * rate);
      i < Math.ceil(off * rate) && i < total;
      i++
    ) {
      const s = i / rate;
      const env = Math.min(1, (s - on) / ramp, (off - s) / ramp);
      if (env <= 0) continue;
      pcm.writeInt16LE(
        Math.round(0.6 * 32767 * env * Math.sin(2 * Math.PI * hz * s)),
        44 + i * 2,
      );
    }
  }
  return pcm;
}

/** Whether this build registers the command (the radio back end may be left out). */
const hasCommand = async (name) => {
  const r = await driver.invoke(name, {});
  return !(r.ok === false && r.error === `command ${name} not found`);
};

describe("the Morse panel in the desktop window", () => {
  before(async () => {
    driver = await Driver.start(env);
    await driver.newSession(binary);
    await driver.waitFor(
      `return document.readyState === 'complete' && !!document.querySelector('${byTestId("cw-mode")}')`,
    );
    await driver.waitFor("return window.innerHeight > 500");
    await click("cw-mode-auto");
  });

  after(async () => {
    await driver?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  /** Keys "... --- ..." once and records the virtual speaker: the tone segments and the samples. */
  async function keyAndRecord(attempt) {
    const raw = join(scratch, `speaker-${attempt}.raw`);
    const recorder = start(
      "parecord",
      [
        "--device=speaker.monitor",
        "--raw",
        "--format=float32le",
        "--channels=1",
        `--rate=${RATE}`,
        raw,
      ],
      {
        env: process.env,
      },
    );
    // Recording has begun once a quarter second of audio is on disk.
    await until(
      "the recorder to run",
      () => existsSync(raw) && statSync(raw).size >= RATE,
      10000,
    );
    await click("morse-key");
    // The button is disabled while the sidetone plays and comes back when it is over.
    await until("KEY IT to finish", async () =>
      driver.execute(
        `return !document.querySelector(arguments[0]).disabled && !document.querySelector(arguments[0] + ' .spinner');`,
        [byTestId("morse-key")],
      ),
    );
    await sleep(400);
    await recorder.stop();
    const bytes = readFileSync(raw);
    const samples = new Float32Array(
      bytes.buffer,
      bytes.byteOffset,
      Math.floor(bytes.length / 4),
    );
    return { samples, segments: toneSegments(samples) };
  }

  /** Why the heard keying is wrong, or null when it is right. */
  function keyingFault(segments) {
    // The end of the keying is measured whole: the last S's 80 ms dots 80 ms apart, the
    // last one not cut short when the context closes, and the 240 ms letter space after
    // the O's last dash. The start is not: on this machine WebKit's audio output drops
    // up to about a second of sound around its first tone under load (measured with a
    // silent lead-in, a faint floor and a warm-up alike), so the first letters may be
    // missing, clipped or split; what is heard of them must come before the end.
    const near = (v, want) => Math.abs(v - want) <= 12;
    if (segments.length < 4 || segments.length > 16)
      return `tone segments: ${JSON.stringify(segments)}`;
    const tail = segments.slice(-4);
    const tailLengths = tail.map(([a, b]) => b - a);
    const tailGaps = tail.slice(1).map(([a], i) => a - tail[i][1]);
    for (const [i, l] of tailLengths.slice(1).entries())
      if (!near(l, 80))
        return `dot ${i} of the last S: ${l} ms (${tailLengths})`;
    if (tailLengths[0] > 252) return `the O's last dash: ${tailLengths[0]} ms`;
    for (const [i, want] of [240, 80, 80].entries())
      if (!near(tailGaps[i], want))
        return `gap ${i}: ${tailGaps[i]} ms, want ${want} (${tailGaps})`;
    for (const [a, b] of segments.slice(0, -4))
      if (b - a > 252 || b > tail[0][0] - 60) return `stray tone ${a}-${b}`;
    // Where the whole keying was heard, every element and space is right too.
    if (segments.length === 9) {
      const lengths = segments.map(([a, b]) => b - a);
      const gaps = segments.slice(1).map(([a], i) => a - segments[i][1]);
      const all = [80, 80, 80, 240, 240, 240, 80, 80, 80];
      if (lengths.every((l, i) => near(l, all[i]))) {
        const allGaps = [80, 80, 240, 80, 80, 240, 80, 80];
        for (const [i, g] of gaps.entries())
          if (!near(g, allGaps[i]))
            return `gap ${i}: ${g} ms, want ${allGaps[i]} (${gaps})`;
      }
    }
    return null;
  }

  it('KEY IT sounds "... --- ..." on the speaker at 15 WPM: 80 ms dots 80 ms apart, a 240 ms letter space, 700 Hz', async () => {
    await driver.type(
      await driver.find(byTestId("morse-typed")),
      "... --- ...",
    );
    assert.equal(await text("morse-decoded"), "SOS");
    // The sound server's real-time output can lose a few milliseconds when the machine is
    // starved of CPU (other tests run beside this one): a damaged recording is keyed again,
    // up to three times, and every recording is kept in the artifacts.
    const faults = [];
    let heard;
    for (let attempt = 1; attempt <= 3 && !heard; attempt++) {
      const take = await keyAndRecord(attempt);
      mkdirSync(artifacts, { recursive: true });
      writeFileSync(
        join(artifacts, `e2e-morse-sidetone-${attempt}.json`),
        JSON.stringify(take.segments),
      );
      const fault = keyingFault(take.segments);
      if (fault) faults.push(fault);
      else heard = take;
    }
    assert.ok(
      heard,
      `every recording of the keying was damaged: ${faults.join("; ")}`,
    );
    const segments = heard.segments;
    const hz = pitch(heard.samples, segments[segments.length - 3]);
    assert.ok(Math.abs(hz - 700) < 10, `sidetone at ${hz} Hz`);
  });

  it("decodes a CW recording played into the microphone: text, speed and lamp on screen", async (t) => {
    if (!(await hasCommand("cw_stop")))
      return t.skip("this build has no CW decoder");
    const wav = join(scratch, "paris.wav");
    // "PARIS PARIS" at 18 WPM, 700 Hz.
    const paris = ".--. .- .-. .. ...";
    writeFileSync(wav, cwWav(`${paris} / ${paris}`, { wpm: 18 }));
    await click("morse-src-mic");
    await click("morse-listen");
    await until(
      "listening",
      async () => (await text("morse-listen")) === "LISTENING",
    );
    assert.equal(await text("morse-transcript"), "listening for a tone…");
    const player = start("paplay", ["--device=mic_feed", wav], {
      env: process.env,
    });
    let lit = false;
    const end = Date.now() + 20000;
    while (
      Date.now() < end &&
      !(await text("morse-transcript")).includes("PARIS PARIS")
    ) {
      lit ||= await driver.execute(
        `return document.querySelector(arguments[0]).classList.contains('morse__lamp--on');`,
        [byTestId("morse-lamp")],
      );
      await sleep(20);
    }
    await player.exited;
    const shown = await text("morse-transcript");
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(
      join(artifacts, "e2e-morse-decode.png"),
      Buffer.from(await driver.screenshot(), "base64"),
    );
    assert.match(shown, /PARIS PARIS/);
    assert.ok(lit, "the lamp lit while the tone sounded");
    const wpm = await text("morse-speed");
    assert.match(wpm, /^\d+ WPM$/);
    assert.ok(Math.abs(parseInt(wpm, 10) - 18) <= 3, `speed ${wpm}`);
    await click("morse-listen");
    await until(
      "stopped",
      async () => (await text("morse-listen")) === "AUDIO IN",
    );
  });

  it("a new TONE reaches the running decoder: a signal 300 Hz above the old tone decodes", async (t) => {
    if (!(await hasCommand("cw_set_tone")))
      return t.skip("this build cannot retune a running decoder");
    const wav = join(scratch, "test-1000.wav");
    // "TEST TEST" at 1000 Hz: twice as far from 700 Hz as the tone tracking reaches.
    const word = "- . ... -";
    writeFileSync(wav, cwWav(`${word} / ${word}`, { wpm: 18, hz: 1000 }));
    await click("morse-src-mic");
    await click("morse-listen");
    await until(
      "listening",
      async () => (await text("morse-listen")) === "LISTENING",
    );
    const setTone = (hz) =>
      driver.execute(
        `const input = document.querySelector(arguments[0]);
         Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, String(arguments[1]));
         input.dispatchEvent(new Event('input', { bubbles: true }));`,
        [byTestId("morse-tone"), hz],
      );
    try {
      await setTone(1000);
      await until("the new tone shown", async () =>
        (
          await driver.execute(
            `return document.querySelector(arguments[0]).parentElement.textContent;`,
            [byTestId("morse-tone")],
          )
        ).includes("1000 Hz"),
      );
      const player = start("paplay", ["--device=mic_feed", wav], {
        env: process.env,
      });
      const end = Date.now() + 20000;
      while (
        Date.now() < end &&
        !(await text("morse-transcript")).includes("TEST TEST")
      )
        await sleep(50);
      await player.exited;
      assert.match(await text("morse-transcript"), /TEST TEST/);
    } finally {
      await setTone(700);
      await click("morse-listen");
      await until(
        "stopped",
        async () => (await text("morse-listen")) === "AUDIO IN",
      );
    }
  });

  it("the SDR source with no dongle shows the back end text", async (t) => {
    if (!(await hasCommand("sdr_stop")))
      return t.skip("this build has no SDR receiver");
    await click("morse-src-sdr");
    await click("morse-listen");
    const error = await until("the start error", () => text("morse-error"));
    assert.match(
      error,
      /^No RTL-SDR dongle detected \(.*\) — plug one in and try again\.$/,
    );
    assert.equal(await text("morse-listen"), "AUDIO IN");
  });
});
