// Which activity makes the web process grow: one kind of work repeated for a few
// minutes in the real window, with the web process's PSS, the bridge round trip and the
// running animations printed every 30 s.
// Run inside scripts/with-desktop.sh:
//   node bench/shell/leak_probe.mjs APP MODE [MINUTES]
// MODE: invoke (bridge calls), dispatch (model requests through the bridge), type (tasks
// typed to a channel with no model), task (tasks to one live channel), review (tasks to
// three live channels, with reviews), idle (three live channels, nothing typed), log and
// logfull (LOG page visits, with an empty ledger or with 400 records).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { children, commOf, pssOf, tree } from '../../tests/e2e/support/processes.mjs';
import { bridgeBatches } from './bridge_batches.mjs';
import { StandinRuntime } from '../../tests/e2e/support/standin.mjs';
import { Driver, Keys, freePort } from '../../tests/e2e/support/webdriver.mjs';

const [app, mode, minutesArg] = process.argv.slice(2);
const minutes = Number(minutesArg ?? 4);
const web = (root) => pssOf(tree(root).find((pid) => commOf(pid).startsWith('WebKitWebProces')) ?? 0) || NaN;
const home = mkdtempSync(join(tmpdir(), 'anvil-leak-'));
const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data') };
const rt = await StandinRuntime.start({ models: ['llama3.2:3b'] });
const rt2 = await StandinRuntime.start({ models: ['qwen2.5-coder-7b-instruct'] });
const rt3 = await StandinRuntime.start({ models: ['mistral-7b-instruct'] });
const driver = await Driver.start(env);
try {
  await driver.newSession(app);
  const ready = 'return document.readyState === "complete" && !!document.querySelector(\'[data-testid="console-deck"]\')';
  await driver.waitFor(ready, { timeoutMs: 30000 });
  const closed = await freePort();
  await driver.execute('localStorage.setItem("bastion-anvil.local-endpoints", arguments[0]);', [JSON.stringify(mode === 'review' || mode === 'idle' ? { tgwui: closed, local2: rt2.port, ollama: rt.port, lmstudio: closed, vllm: rt3.port } : { tgwui: closed, local2: closed, ollama: rt.port, lmstudio: closed, vllm: closed })]);
  await driver.refresh();
  await driver.waitFor(ready, { timeoutMs: 30000 });
  const appPid = children(driver.child.pid)[0];
  for (const r of [rt, rt2, rt3]) await r.answer({ text: 'PASS. ok.', promptTokens: 12, completionTokens: 24 });
  await sleep(3000);
  if (mode === 'task' || mode === 'review')
    await driver.execute(`for (const b of document.querySelectorAll('[aria-label="Targets"] button'))
      if (!b.disabled && !b.className.includes('lit')) b.click(); return 1;`);
  if (mode === 'logfull')
    await driver.executeAsync(`const done = arguments[0]; (async () => {
      const events = [];
      for (let i = 0; i < 400; i++) events.push({ id: 'evt_' + i, created_at: new Date().toISOString(), session_id: 's', model: 'ollama', event_type: 'token_tick', tokens_consumed: 36, cost_usd: 0, rft_level: 3, wandb_mode: 'LOCAL', metadata: { channel_active: true } });
      await window.__BASTION_ANVIL__.invoke('append_telemetry', { events });
      done(1); })();`);
  const start = Date.now();
  let n = 0;
  let next = start;
  while (Date.now() - start < minutes * 60000) {
    if (Date.now() >= next) {
      next += 30000;
      const rtt = (await bridgeBatches(driver)).sort((x, y) => x - y)[12];
      const running = await driver.execute(`return document.getAnimations().filter((a) => a.playState === 'running').map((a) => a.animationName ?? a.constructor.name).join(' ');`);
      console.log(`${((Date.now() - start) / 60000).toFixed(1)} min ${n} ops web ${web(appPid).toFixed(1)} MB; round trip ${rtt.toFixed(2)} ms; running animations: ${running || 'none'}`);
    }
    if (mode === 'invoke') {
      await driver.executeAsync(`const done = arguments[0]; (async () => { for (let i = 0; i < 200; i++) await window.__BASTION_ANVIL__.invoke('default_blocked_ports', {}); done(1); })();`);
      n += 200;
    } else if (mode === 'dispatch') {
      await driver.executeAsync(`const done = arguments[0]; (async () => { for (let i = 0; i < 20; i++) await window.__BASTION_ANVIL__.invoke('dispatch_local_request', {channel:'ollama', port:${rt.port}, model:'llama3.2:3b', prompt:'hi', maxTokens: 100, customBlocklist: []}).catch(()=>0); done(1); })();`);
      n += 20;
    } else if (mode === 'idle') {
      await sleep(1000);
    } else if (mode === 'log' || mode === 'logfull') {
      await driver.click(await driver.find('[data-testid="view-telemetry"]'));
      await sleep(800);
      await driver.click(await driver.find('[data-testid="view-dashboard"]')).catch(() => {});
      await driver.waitFor(ready, { timeoutMs: 10000 }).catch(() => {});
      n++;
    } else if (mode === 'type' || mode === 'task' || mode === 'review') {
      const box = await driver.find('[data-testid="composer"] textarea');
      await driver.type(box, `task ${n}`);
      await driver.chord(Keys.Control, Keys.Enter);
      n++;
      await sleep(300);
    }
  }
  console.log(`end ${n} ops web ${web(appPid).toFixed(1)} MB`);
} finally {
  await driver.stop();
  await Promise.all([rt, rt2, rt3].map((r) => r.stop()));
  rmSync(home, { recursive: true, force: true });
}
