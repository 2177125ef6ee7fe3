// Live replies through the real window against the real llama-server, run on demand
// (cmake --build BUILD --target bench_stream, inside scripts/with-desktop.sh):
//
// 1. Time to first token: the same streamed request made N times through the window
//    (the page's bridge call dispatch_local_stream to its first dispatch-delta event)
//    and N times by node's http straight to the server, interleaved, medians compared.
//    Goal: at most 3 ms more through the window. The web view's clock reads whole
//    milliseconds, so the window's figures move in steps of 1 ms.
// 2. Six concurrent streams on the six strips with LIVE on (five channels on one
//    llama-server with six slots, the Ollama channel on the streaming stand-in), sent
//    again as each round ends, for a few seconds: the page's frames per second while
//    anything streams (from each round's first dispatch-delta event to its last) and the
//    dispatch-delta events per second the bridge delivers;
//    then the same with five fast OpenAI-compatible stand-ins in the server's place, so
//    the window's own share shows apart from the model's. Goal: at least 50 frames per
//    second. The window's first round is run before, and its figure printed apart.
//
//   BASTION_ANVIL_BIN=... ANVIL_LLAMA_SERVER=... ANVIL_TINY_GGUF=... node bench/stream/stream_bench.mjs [N] [SECONDS]
import { request } from "node:http";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { openConsole } from "../../tests/e2e/support/consoleWindow.mjs";
import {
  findLlamaServer,
  LlamaServer,
} from "../../tests/e2e/support/llamaServer.mjs";
import { OllamaStream } from "../../tests/e2e/support/ollamaStream.mjs";
import { OpenAiStream } from "../../tests/e2e/support/openaiStream.mjs";
import { READ_TIMELINE, START_SPLIT, START_TIMELINE } from "./frameSplit.mjs";
import { readySixStrips, streamRounds } from "./sixStreams.mjs";

const rounds = Number(process.argv[2] ?? 30);
const seconds = Number(process.argv[3] ?? 8);
const binary = process.env.BASTION_ANVIL_BIN;
const found = findLlamaServer();
if (found.skip || !binary) {
  console.log(`skipped: ${found.skip ?? "BASTION_ANVIL_BIN not set"}`);
  process.exit(0);
}

const PROMPT = "Describe the harbor at dawn.";
const MAX_TOKENS = 16;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2
    ? s[(s.length - 1) / 2]
    : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (ms) => `${ms.toFixed(2)} ms`;

/** The request the back end sends for an OpenAI-compatible channel, made by node: ms to the first text. */
function directTtft(port) {
  const body = JSON.stringify({
    model: "tiny-chat",
    messages: [{ role: "user", content: PROMPT }],
    max_tokens: MAX_TOKENS,
    stream: true,
    stream_options: { include_usage: true },
  });
  return new Promise((resolve, reject) => {
    const t0 = performance.now();
    let first;
    let buffer = "";
    const req = request(
      {
        host: "127.0.0.1",
        port,
        path: "/v1/chat/completions",
        method: "POST",
        headers: { "Content-Type": "application/json" },
      },
      (res) => {
        res.setEncoding("utf8");
        res.on("data", (chunk) => {
          buffer += chunk;
          if (first === undefined && /"content":"[^"]/.test(buffer))
            first = performance.now() - t0;
        });
        res.on("end", () =>
          first === undefined ? reject(new Error("no text")) : resolve(first),
        );
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

/** The same through the window: the bridge call to its first delta event, timed in the page. */
const windowTtft = (driver, port, n) =>
  driver.executeAsync(
    `const [port, prompt, maxTokens, n, done] = arguments;
     const b = window.__BASTION_ANVIL__;
     const requestId = 'bench-' + n;
     let t0, first;
     const stop = b.listen('dispatch-delta', (d) => {
       if (d.requestId === requestId && d.text && first === undefined) first = performance.now() - t0;
     });
     t0 = performance.now();
     b.invoke('dispatch_local_stream', { channel: 'vllm', port, model: 'tiny-chat', prompt, maxTokens, requestId }).then(
       () => { stop(); done(first ?? null); },
       (e) => { stop(); done('error: ' + e); });`,
    [port, PROMPT, MAX_TOKENS, n],
  );

/**
 * Sends to all six strips with LIVE on, again as each round ends, for `seconds`, and
 * reports the frames the page drew and the delta events it got while anything streamed.
 */
async function sixStreams(driver, label, openaiIds) {
  await readySixStrips(driver, ollama, openaiIds);
  const idleFps = await driver.executeAsync(`
    const done = arguments[0]; let n = 0; const t0 = performance.now();
    const tick = () => { n++; if (performance.now() - t0 < 2000) requestAnimationFrame(tick); else done(n / ((performance.now() - t0) / 1000)); };
    requestAnimationFrame(tick);`);

  // One round first, not counted: the window's first streams pay one-time costs (the page's
  // code compiled, glyphs rasterised, the first replies formatted), printed apart.
  if (process.env.TIMELINE) {
    await driver.execute(START_SPLIT);
    await driver.execute(START_TIMELINE);
  }
  const warm = await streamRounds(driver, 0.1);
  if (process.env.TIMELINE)
    console.log(`  the first round's frames (gap ms:thinking/text/stop): ${await driver.execute(READ_TIMELINE)}`);
  const r = await streamRounds(driver, seconds);
  console.log(
    `six streams (${label}), ${r.sends} sends, ${r.seconds.toFixed(1)} s streaming: ${r.fps.toFixed(1)} frames/s ` +
      `(idle ${idleFps.toFixed(1)}; longest frame ${r.maxGap.toFixed(0)} ms; goal at least 50: ${r.fps >= 50 ? "met" : "missed"}), ` +
      `${r.eventsPerSecond.toFixed(0)} dispatch-delta events/s; the first round, not counted: ${warm.fps.toFixed(1)} frames/s; ` +
      `while a strip shows STOP: ${r.whileStopShownFps.toFixed(1)} frames/s`,
  );
  if (process.env.TIMELINE)
    console.log(`  frames (gap ms:thinking/text/stop): ${await driver.execute(READ_TIMELINE)}`);
}

const home = mkdtempSync(join(tmpdir(), "anvil-bench-stream-"));
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: join(home, ".local", "share"),
};
let llama;
let ollama;
let driver;
let fast = [];
try {
  [llama, ollama] = await Promise.all([
    LlamaServer.start(found, { extraArgs: ["-np", "6", "--ignore-eos"] }),
    OllamaStream.start({ models: ["llama3.2:3b"] }),
  ]);
  const openai = {
    tgwui: llama.port,
    local2: llama.port,
    local3: llama.port,
    lmstudio: llama.port,
    vllm: llama.port,
  };
  driver = await openConsole({
    binary,
    env,
    endpoints: { ...openai, ollama: ollama.port },
  });

  // --- 1. time to first token ---------------------------------------------------------
  for (let i = 0; i < 3; i++) {
    await directTtft(llama.port);
    await windowTtft(driver, llama.port, `warm-${i}`);
  }
  const direct = [];
  const through = [];
  for (let i = 0; i < rounds; i++) {
    direct.push(await directTtft(llama.port));
    const t = await windowTtft(driver, llama.port, i);
    if (typeof t !== "number") throw new Error(`window stream failed: ${t}`);
    through.push(t);
  }
  const extra = median(through) - median(direct);
  console.log(
    `time to first token, median of ${rounds}: node http ${fmt(median(direct))}, window ${fmt(median(through))}, ` +
      `window costs ${fmt(extra)} more (goal at most 3 ms: ${extra <= 3 ? "met" : "missed"})`,
  );

  // --- 2. six streams on six strips ---------------------------------------------------
  await sixStreams(driver, "real server", Object.keys(openai));
  // Again with every channel on a fast stand-in: the window's own cost, the model's taken out.
  await driver.stop();
  fast = await Promise.all(
    ["tgwui", "local2", "local3", "lmstudio", "vllm"].map((id) =>
      OpenAiStream.start({
        model: `fast-${id}`,
        pieces: Array.from({ length: 200 }, (_, i) => `t${i} `),
        pieceDelayMs: 3,
      }),
    ),
  );
  const fastPorts = Object.fromEntries(
    ["tgwui", "local2", "local3", "lmstudio", "vllm"].map((id, i) => [
      id,
      fast[i].port,
    ]),
  );
  driver = await openConsole({
    binary,
    env,
    endpoints: { ...fastPorts, ollama: ollama.port },
  });
  await sixStreams(driver, "stand-ins", Object.keys(fastPorts));
} finally {
  await driver?.stop();
  await Promise.all([
    llama?.stop(),
    ollama?.stop(),
    ...fast.map((f) => f.stop()),
  ]);
  rmSync(home, { recursive: true, force: true });
}
