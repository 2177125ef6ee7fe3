// A long session in the real window: three stand-in runtimes on loopback, a task sent
// every 2 s, token ticks running, the LOG page opened now and then. Reports memory (PSS
// of all the application's processes) after the warm-up and at the end, the bridge round
// trip (median and p99) at the start and at the end, and the ledger read back whole.
// Run inside scripts/with-desktop.sh:
//   node bench/shell/soak.mjs APP [MINUTES]      (default 30; warm-up = min(5, MINUTES/6))
// Goals: memory growth after the warm-up <= 10 %, round trip within 1.5x of its start.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { children, commOf, pssOf, tree } from '../../tests/e2e/support/processes.mjs';
import { bridgeBatches } from './bridge_batches.mjs';
import { StandinRuntime } from '../../tests/e2e/support/standin.mjs';
import { Driver, Keys, freePort } from '../../tests/e2e/support/webdriver.mjs';

const [app, minutesArg] = process.argv.slice(2);
if (!app) {
  console.error('usage: node bench/shell/soak.mjs APP [MINUTES]');
  process.exit(2);
}
const minutes = Number(minutesArg ?? process.env.SOAK_MINUTES ?? 30);
const warmupMs = Math.min(5, minutes / 6) * 60000;
const endAt = Date.now() + minutes * 60000;

const pssMB = (root) => tree(root).reduce((sum, pid) => sum + pssOf(pid), 0);

// PSS per process of the tree, by command name (the shell, WebKit's web and network
// processes), for the trace lines.
const pssByName = (root) => {
  const out = {};
  for (const pid of tree(root)) out[commOf(pid)] = (out[commOf(pid)] ?? 0) + pssOf(pid);
  return Object.entries(out)
    .map(([name, mb]) => `${name} ${mb.toFixed(1)}`)
    .join(', ');
};
// The largest PSS shares of the web process by mapping (a file, [heap], or anonymous
// memory), to tell the engine's heaps from libraries and caches.
const webMappings = (root) => {
  for (const pid of tree(root)) {
    try {
      if (!commOf(pid).startsWith('WebKitWebProces')) continue;
      const sums = {};
      let name = '';
      for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
        const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
        if (head) name = head[1] || '[anon]';
        const pss = /^Pss:\s+(\d+)/.exec(line);
        if (pss) sums[name] = (sums[name] ?? 0) + Number(pss[1]) / 1024;
      }
      return Object.entries(sums)
        .sort((a, b) => b[1] - a[1])
        .slice(0, 4)
        .map(([n, mb]) => `${n.split('/').pop()} ${mb.toFixed(1)}`)
        .join(', ');
    } catch {
      // the process ended meanwhile
    }
  }
  return '';
};
// The web process's JavaScript heap grows and shrinks by tens of MB between
// collections, so a single sample says little about what is really kept. The settled
// figure is the lowest PSS seen over 30 s without any work (the engine collects and
// returns free pages when it is idle); it is taken the same way at both points.
const settledPss = async (root) => {
  let low = Infinity;
  for (let i = 0; i < 15; i++) {
    await sleep(2000);
    low = Math.min(low, pssMB(root));
  }
  return low;
};
// SOAK_TRACE=1 prints one line a minute: tasks sent, PSS per process, DOM size.
const trace = process.env.SOAK_TRACE === '1';

const home = mkdtempSync(join(tmpdir(), 'anvil-soak-'));
const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data') };
const runtimes = await Promise.all([
  StandinRuntime.start({ models: ['llama3.2:3b'] }),
  StandinRuntime.start({ models: ['qwen2.5-coder-7b-instruct'] }),
  StandinRuntime.start({ models: ['mistral-7b-instruct'] }),
]);
const driver = await Driver.start(env);

// The round trip at rest: 8 rounds 1.5 s apart, each 25 batches of 20 calls; median
// and p99 over all 200 batch means. One round alone swings between 0.4 and 0.7 ms
// depending on whether the page paints a frame meanwhile, so a single round at each end
// made the start-to-end ratio mostly chance.
async function roundTrip() {
  const times = [];
  for (let round = 0; round < 8; round++) {
    if (round) await sleep(1500);
    times.push(...(await bridgeBatches(driver)));
  }
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)], p99: times[Math.floor(times.length * 0.99)] };
}

try {
  await driver.newSession(app);
  const ready = 'return document.readyState === "complete" && !!document.querySelector(\'[data-testid="console-deck"]\')';
  await driver.waitFor(ready, { timeoutMs: 30000 });
  const closed = await freePort();
  const [ollama, local2, vllm] = runtimes;
  const endpoints = { tgwui: closed, local2: local2.port, ollama: ollama.port, lmstudio: closed, vllm: vllm.port };
  await driver.execute('localStorage.setItem("bastion-anvil.local-endpoints", arguments[0]);', [JSON.stringify(endpoints)]);
  await driver.refresh();
  await driver.waitFor(ready, { timeoutMs: 30000 });
  const appPid = children(driver.child.pid)[0];
  for (const [i, r] of runtimes.entries())
    await r.answer({ text: `PASS. Stand-in ${i + 1} answers the soak task.`, promptTokens: 12, completionTokens: 24 });
  await sleep(3000);
  // Every live channel is a target (checked again after each LOG visit: a channel can
  // arm after the first look).
  const targetAll = () =>
    driver.execute(`for (const b of document.querySelectorAll('[aria-label="Targets"] button'))
      if (!b.disabled && !b.className.includes('lit')) b.click(); return 1;`);
  await targetAll();

  const start = await roundTrip();
  let pssWarm = null;
  let settledWarm = null;
  let sent = 0;
  let logVisits = 0;
  let nextTrace = Date.now();
  while (Date.now() < endAt) {
    const t0 = Date.now();
    if (trace && t0 >= nextTrace) {
      nextTrace += 60000;
      const nodes = await driver.execute('return document.getElementsByTagName("*").length;').catch(() => '?');
      const at = ((t0 - (endAt - minutes * 60000)) / 60000).toFixed(1);
      console.log(`${at} min: ${sent} sent; PSS MB ${pssByName(appPid)}; ${nodes} DOM nodes; web: ${webMappings(appPid)}`);
    }
    if (sent % 30 === 29) {
      // The LOG page now and then, and back to the console.
      await driver.click(await driver.find('[data-testid="view-telemetry"]'));
      await sleep(800);
      await driver.click(await driver.find('[data-testid="view-dashboard"]')).catch(() => {});
      await driver.waitFor(ready, { timeoutMs: 10000 }).catch(() => {});
      logVisits++;
      await targetAll();
    }
    const box = await driver.find('[data-testid="composer"] textarea').catch(() => null);
    if (box) {
      await driver.type(box, `Soak task ${sent + 1}`);
      await driver.chord(Keys.Control, Keys.Enter);
      sent++;
    }
    if (pssWarm === null && Date.now() - (endAt - minutes * 60000) >= warmupMs) {
      pssWarm = pssMB(appPid);
      settledWarm = await settledPss(appPid);
    }
    await sleep(Math.max(0, 2000 - (Date.now() - t0)));
  }
  await sleep(3000);
  const pssEnd = pssMB(appPid);
  const settledEnd = await settledPss(appPid);
  const end = await roundTrip();
  const ledger = await driver.invoke('read_telemetry', { offset: 0, limit: 1000000 });
  const records = ledger.ok ? (ledger.value.records ?? ledger.value.entries ?? ledger.value.rows ?? []) : [];
  const lines = readFileSync(join(env.XDG_DATA_HOME, 'dev.bastionanvil.console', 'telemetry.jsonl'), 'utf8')
    .split('\n')
    .filter(Boolean);
  const parsed = lines.filter((l) => {
    try {
      JSON.parse(l);
      return true;
    } catch {
      return false;
    }
  }).length;

  const answered = await Promise.all(runtimes.map(async (r) => (await r.calls()).length));
  const f = (x) => x.toFixed(2);
  console.log(
    `soak: ${minutes} min, ${sent} tasks sent, LOG page opened ${logVisits} times; requests answered by the stand-ins: ${answered.join(', ')}`,
  );
  console.log(
    `memory PSS: ${f(pssWarm ?? pssEnd)} MB after ${f(warmupMs / 60000)} min, ${f(pssEnd)} MB at the end, growth ${f(100 * (pssEnd / (pssWarm ?? pssEnd) - 1))} % (goal <= 10 %)`,
  );
  console.log(
    `memory PSS settled (lowest over 30 s at rest): ${f(settledWarm ?? settledEnd)} MB after the warm-up, ${f(settledEnd)} MB at the end, growth ${f(100 * (settledEnd / (settledWarm ?? settledEnd) - 1))} %`,
  );
  console.log(
    `bridge round trip: start median ${f(start.median)} ms p99 ${f(start.p99)} ms; end median ${f(end.median)} ms p99 ${f(end.p99)} ms; ratio ${f(end.median / start.median)} (goal <= 1.5)`,
  );
  console.log(
    `ledger: ${lines.length} lines on disk, ${parsed} parse as JSON; read back through the bridge: ${ledger.ok ? `${records.length} records${ledger.value.total !== undefined ? ` (total ${ledger.value.total})` : ''}` : `error ${ledger.error}`}`,
  );
} finally {
  await driver.stop();
  await Promise.all(runtimes.map((r) => r.stop()));
  rmSync(home, { recursive: true, force: true });
}
