// The six-stream round the live-reply benchmark and the frame probe share: six strips
// made ready to stream (LIVE on, every target lit, cross-checking off so nothing is
// held for review), then sends repeated as each round ends for a while, with the
// frames the page drew and the dispatch-delta events it got while any strip streamed.
import { setTimeout as sleep } from "node:timers/promises";
import {
  clickTarget,
  litTargets,
} from "../../tests/e2e/support/consoleWindow.mjs";
import { screenOf } from "../../tests/e2e/support/screen.mjs";
import { Keys } from "../../tests/e2e/support/webdriver.mjs";

const TARGETS = ["TGWUI", "LOCAL_2", "LOCAL_3", "OLLAMA", "LM STUDIO", "VLLM"];

// Recorded in the page: each frame's time, whether it showed a STOP, and each
// dispatch-delta event's arrival; `cut` marks the end of a round. A round streams from its
// first delta to its last: the frames drawn between the two are the ones counted, with
// their longest gap. (Counting while a strip shows STOP would also count the frames after
// the last delta in which strips take their finished look, a turn each, with nothing else
// to draw.)
const START_FRAME_COUNT = `
  const m = (window.__bench = { on: true, frames: [], stops: [], deltas: [], cuts: [] });
  m.unlisten = window.__BASTION_ANVIL__.listen('dispatch-delta', () => m.deltas.push(performance.now()));
  m.cut = () => m.cuts.push(performance.now());
  const tick = (t) => {
    if (!m.on) return;
    m.frames.push(t);
    m.stops.push(!!document.querySelector('.strip__stop'));
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;

const STOP_FRAME_COUNT = `
  const m = window.__bench;
  m.on = false;
  m.unlisten();
  let frames = 0, ms = 0, maxGap = 0, events = 0, stopFrames = 0, stopMs = 0;
  let from = 0;
  for (const cut of m.cuts) {
    const d = m.deltas.filter((x) => x > from && x <= cut);
    from = cut;
    if (d.length < 2) continue;
    events += d.length;
    const [first, last] = [d[0], d[d.length - 1]];
    let prev = null;
    for (const t of m.frames) {
      if (t < first || t > last) continue;
      if (prev !== null) { frames++; ms += t - prev; maxGap = Math.max(maxGap, t - prev); }
      prev = t;
    }
  }
  for (let i = 1; i < m.frames.length; i++)
    if (m.stops[i] && m.stops[i - 1]) { stopFrames++; stopMs += m.frames[i] - m.frames[i - 1]; }
  return { frames, ms, maxGap, events, stopFrames, stopMs };`;

/**
 * Waits for the channels of `ids` and Ollama to be live, turns cross-checking down to
 * LVL 2 and LIVE on, lights all six targets, and gives the Ollama stand-in a reply of
 * `pieces` words.
 */
export async function readySixStrips(driver, ollama, ids, pieces = 200) {
  const screen = screenOf(driver);
  for (const id of ids.concat("ollama"))
    await screen.see(`strip-${id}`, "LIVE", {
      inner: ".strip__status",
      timeoutMs: 30000,
    });
  await driver.type(
    await driver.find('[aria-label="RFT level (top bar)"]'),
    Keys.Home + Keys.ArrowRight,
  );
  await screen.see("topbar-rft", "LVL 2");
  if (
    (await driver.execute(
      `return document.querySelector('[data-testid="live-switch"]').getAttribute('aria-checked');`,
    )) !== "true"
  )
    await screen.click("live-switch");
  const lit = await litTargets(driver);
  for (const label of TARGETS)
    if (!lit.includes(label)) await clickTarget(driver, label);
  ollama.reply({
    pieces: Array.from({ length: pieces }, (_, i) => `w${i} `),
    pieceDelayMs: 3,
    wholeLines: true,
  });
}

/**
 * Sends to the lit strips, again as each round ends, for `seconds`. Answers
 * { sends, seconds (streaming), fps, maxGap (ms), eventsPerSecond, whileStopShownFps }.
 */
export async function streamRounds(driver, seconds) {
  const screen = screenOf(driver);
  await driver.execute(START_FRAME_COUNT);
  const box = await driver.find('[data-testid="composer"] textarea');
  const sending = async () =>
    (
      await driver.execute(
        `return document.querySelector('.composer__send').innerText.trim();`,
      )
    ).startsWith("SENDING");
  // The composer empties its text when the send has ended.
  const emptied = () =>
    driver.execute(
      `return document.querySelector('[data-testid="composer"] textarea').value === '';`,
    );
  const end = Date.now() + seconds * 1000;
  let sends = 0;
  while (Date.now() < end) {
    await driver.type(box, "All six: describe the storm over the tower.");
    await driver.chord(Keys.Control, Keys.Enter);
    sends++;
    await screen.until(
      "the round to end",
      async () => (await emptied()) && !(await sending()),
      60000,
    );
    await driver.execute("window.__bench.cut();");
    await sleep(50);
  }
  const m = await driver.execute(STOP_FRAME_COUNT);
  const streaming = m.ms / 1000;
  return {
    sends,
    seconds: streaming,
    fps: m.frames / streaming,
    maxGap: m.maxGap,
    eventsPerSecond: m.events / streaming,
    // Frames a second while any strip showed STOP, as this benchmark counted before.
    whileStopShownFps: m.stopFrames / (m.stopMs / 1000),
  };
}
