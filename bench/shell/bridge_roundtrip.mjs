// Round trip of a trivial command from the page (default_blocked_ports through the
// registry) beside a reply-only message handler that bypasses it, in the same window.
// Run inside scripts/with-desktop.sh with BASTION_ANVIL_BIN set.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Driver } from '../../tests/e2e/support/webdriver.mjs';

const home = mkdtempSync(join(tmpdir(), 'anvil-bench-'));
const driver = await Driver.start({ ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data') });
try {
  await driver.newSession(process.env.BASTION_ANVIL_BIN);
  await driver.waitFor('return document.readyState === "complete" && !!window.__BASTION_ANVIL__');
  const result = await driver.executeAsync(`
    const done = arguments[0];
    const calls = 1000;
    const stats = (t) => { t.sort((a, b) => a - b); return { median: t[Math.floor(t.length / 2)], p99: t[Math.floor(t.length * 0.99)] }; };
    // WebKit coarsens performance.now() to whole milliseconds, finer than one call:
    // time batches of 20 calls and take the per-call time of each batch.
    const batch = 20;
    const run = async (call) => {
      for (let i = 0; i < 50; i++) await call(); // warm up
      const times = [];
      for (let b = 0; b < calls / batch; b++) {
        const t0 = performance.now();
        for (let i = 0; i < batch; i++) await call();
        times.push((performance.now() - t0) / batch);
      }
      return stats(times);
    };
    (async () => {
      const registry = [], raw = [];
      // Interleave rounds so that both see the same machine load.
      for (let round = 0; round < 4; round++) {
        registry.push(await run(() => window.__BASTION_ANVIL__.invoke('default_blocked_ports', {})));
        raw.push(await run(() => window.webkit.messageHandlers.anvilRaw.postMessage({ cmd: 'default_blocked_ports', args: {} })));
      }
      done({ registry, raw });
    })();`);
  const med = (xs) => xs.map((x) => x.median).sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const p99 = (xs) => xs.map((x) => x.p99).sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const r = { median: med(result.registry), p99: p99(result.registry) };
  const b = { median: med(result.raw), p99: p99(result.raw) };
  console.log(`bridge round trip over 1000 calls (per-call time of 50 batches of 20): registry median ${r.median.toFixed(3)} ms p99 ${r.p99.toFixed(3)} ms; ` +
    `raw handler median ${b.median.toFixed(3)} ms p99 ${b.p99.toFixed(3)} ms; median ratio ${(r.median / b.median).toFixed(2)} (goal <= 1.30)`);
} finally {
  await driver.stop();
  rmSync(home, { recursive: true, force: true });
}
