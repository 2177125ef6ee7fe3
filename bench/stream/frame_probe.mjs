// Where the window's frames go while six strips stream: the six-stream round of
// stream_bench.mjs on fast stand-ins only, run once per variant, each variant a style
// sheet laid over the page (hide a part, drop animations or shadows, contain a box), so
// one part's share of the frame time shows by taking it away. On demand, read by eye:
//
//   BASTION_ANVIL_BIN=... VARIANTS=base,nostrips scripts/with-desktop.sh node bench/stream/frame_probe.mjs [SECONDS]
//
// SPLIT=1 prints where each streaming frame's time went (frameSplit.mjs); EXTRA=SCRIPT is
// evaluated after each variant and its answer printed on its line; PIECES=N makes each
// reply N words (200 unless told), to see how the cost grows with the reply. MARK=1 prints
// "MARK variant epoch-ms" as each variant starts, to line its frames up with the rectangles
// the desktop repainted, as damage_log (built beside this file) writes them:
//
//   scripts/with-desktop.sh bash -c 'MARK=1 node bench/stream/frame_probe.mjs 8 > probe.txt &
//     BUILD/bench/stream/damage_log 120 > damage.txt; wait'

import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openConsole } from "../../tests/e2e/support/consoleWindow.mjs";
import { OllamaStream } from "../../tests/e2e/support/ollamaStream.mjs";
import { OpenAiStream } from "../../tests/e2e/support/openaiStream.mjs";
import {
  READ_SPLIT,
  READ_TIMELINE,
  START_SPLIT,
  START_TIMELINE,
} from "./frameSplit.mjs";
import { readySixStrips, streamRounds } from "./sixStreams.mjs";
const seconds = Number(process.argv[2] ?? 4);
const pieces = Number(process.env.PIECES ?? 200);
const variants = {
  base: "",
  nospin: ".strip__thinking .spinner{animation:none!important}",
  spinon: ":root[data-streaming='text'] .strip__thinking .spinner{animation-play-state:running!important}",
  noanim:
    "*,*::before,*::after{animation:none!important;transition:none!important}",
  noshadow:
    "*,*::before,*::after{box-shadow:none!important;text-shadow:none!important;filter:none!important}",
  noreply: ".strip__response{display:none!important}",
  contain:
    ".strip{contain:layout paint} .strip__response{contain:strict;height:340px}",
  nodeck: ".deck{display:none!important}",
  nocomposer: "[data-testid=composer]{display:none!important}",
  vis: ".deck{visibility:hidden!important}",
  textonly: ".strip__text{display:none!important}",
  fixedreply: ".strip__response{height:340px!important;contain:strict}",
  novu: ".vu{display:none!important}",
  respcontent: ".strip__response{contain:content}",
  stripcontent: ".strip{contain:content}",
  stripstrict: ".deck__strips .strip{contain:strict;height:1000px}",
  noknobs: ".deck__knobs{display:none!important}",
  nobus: ".master-bus{display:none!important}",
  nobar: ".strip__reply-bar,.strip__tokens{display:none!important}",
  noctl:
    ".strip__meters,.strip__lamps,.strip select,.strip input,.strip__meter-row{display:none!important}",
  noresp: ".strip__response{display:none!important}",
  stripshadow: ".strip{box-shadow:none!important;transition:none!important}",
  nobus2: ".strip__bus,.strip__status{display:none!important}",
  ariahidden: "",
  nofont: ".strip *{font-family:monospace!important}",
  nostrips: ".deck__strips{display:none!important}",
  nosb: ".strip__response::-webkit-scrollbar{display:none}",
  sbnone: ".strip__response{scrollbar-width:none}",
  nomd: ".strip__response .md{display:none!important}",
  nohead: ".strip>:not(.strip__response):not(.strip__reply-bar){visibility:hidden!important}",
  compactthinking: ".strip__response--live:has(.strip__thinking){height:auto!important}",
  flat: "*,*::before,*::after{background-image:none!important;border-radius:0!important;box-shadow:none!important;text-shadow:none!important;filter:none!important;backdrop-filter:none!important;animation:none!important;transition:none!important;opacity:1!important;mix-blend-mode:normal!important}",
  quietall:
    "*,*::before,*::after{animation:none!important;transition:none!important} .strip>:not(.strip__response){display:none!important}",
  // Only the strips' reply boxes change: no chip counts, master bus, composer or knobs.
  onlyreplies:
    "*,*::before,*::after{animation:none!important;transition:none!important} .strip>:not(.strip__response),.topbar,.master-bus,[data-testid=composer],.deck__knobs{opacity:0!important}",
  bareall:
    "*,*::before,*::after{animation:none!important;transition:none!important;box-shadow:none!important;text-shadow:none!important;filter:none!important} .strip{background:#17140f!important} .frame{background:#0f0d0a!important} .strip>:not(.strip__response){display:none!important}",
};
const pick = (process.env.VARIANTS ?? Object.keys(variants).join(",")).split(
  ",",
);
const ids = ["tgwui", "local2", "local3", "lmstudio", "vllm"];
const home = mkdtempSync(join(tmpdir(), "anvil-fps-"));
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: join(home, ".local", "share"),
};
let ollama,
  driver,
  fast = [];
try {
  ollama = await OllamaStream.start({ models: ["llama3.2:3b"] });
  fast = await Promise.all(
    ids.map((id) =>
      OpenAiStream.start({
        model: `fast-${id}`,
        pieces: Array.from({ length: pieces }, (_, i) => `t${i} `),
        pieceDelayMs: 3,
      }),
    ),
  );
  driver = await openConsole({
    binary: process.env.BASTION_ANVIL_BIN,
    env,
    endpoints: {
      ...Object.fromEntries(ids.map((id, i) => [id, fast[i].port])),
      ollama: ollama.port,
    },
  });
  await readySixStrips(driver, ollama, ids, pieces);
  if (process.env.SPLIT) await driver.execute(START_SPLIT);
  if (process.env.TIMELINE) await driver.execute(START_TIMELINE);
  for (const v of pick) {
    if (v === "ariahidden")
      await driver.execute(
        `document.querySelector('.deck__strips').setAttribute('aria-hidden','true')`,
      );
    await driver.execute(
      `let s=document.getElementById('probe'); if(!s){s=document.createElement('style');s.id='probe';document.head.append(s);} s.textContent=arguments[0];`,
      [variants[v]],
    );
    if (process.env.MARK) console.log(`MARK ${v} ${Date.now()}`);
    const r = await streamRounds(driver, seconds);
    console.log(
      `${v}: ${r.sends} sends ${r.seconds.toFixed(1)} s: ${r.fps.toFixed(1)} fps, max ${r.maxGap.toFixed(0)} ms, ${r.eventsPerSecond.toFixed(0)} ev/s ${process.env.SPLIT ? JSON.stringify(await driver.execute(READ_SPLIT)) : ""} ${process.env.EXTRA ? JSON.stringify(await driver.execute(process.env.EXTRA)) : ""}`,
    );
    if (process.env.TIMELINE)
      console.log(`  frames (gap ms:thinking/text/stop): ${await driver.execute(READ_TIMELINE)}`);
  }
} finally {
  await driver?.stop();
  await Promise.all([ollama?.stop(), ...fast.map((f) => f.stop())]);
  rmSync(home, { recursive: true, force: true });
}
