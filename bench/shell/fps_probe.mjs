// Frames the page draws per second in the real window, open and folded.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Driver } from '../../tests/e2e/support/webdriver.mjs';

const home = mkdtempSync(join(tmpdir(), 'anvil-bench-'));
const driver = await Driver.start({ ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data') });
try {
  await driver.newSession(process.env.BASTION_ANVIL_BIN);
  await driver.waitFor('return document.readyState === "complete" && !!document.querySelector("[data-testid=fold-button]")');
  await new Promise((r) => setTimeout(r, 2000));
  const fps = await driver.executeAsync(`
    const done = arguments[0]; let n = 0; const t0 = performance.now();
    const tick = () => { n++; if (performance.now() - t0 < 3000) requestAnimationFrame(tick); else done(n / ((performance.now() - t0) / 1000)); };
    requestAnimationFrame(tick);`);
  console.log(`open window: ${fps.toFixed(1)} frames/s`);
} finally {
  await driver.stop();
  rmSync(home, { recursive: true, force: true });
}
