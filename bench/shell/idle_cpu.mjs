// CPU the window costs while nothing happens: the application's processes (the shell
// and its WebKit helpers) against a blank WebKitGTK window, over the same span, for the
// open console (focused and not), the folded bar, and the minimised window. Run inside
// scripts/with-desktop.sh:
//   node bench/shell/idle_cpu.mjs APP BLANK [SECONDS]
// Reported as a percentage of one core (user + system time of the process tree).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Driver } from '../../tests/e2e/support/webdriver.mjs';

const [app, blank, secondsArg] = process.argv.slice(2);
if (!app || !blank) {
  console.error('usage: node bench/shell/idle_cpu.mjs APP BLANK [SECONDS]');
  process.exit(2);
}
const seconds = Number(secondsArg ?? process.env.IDLE_SECONDS ?? 20);
const ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

function children(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').split(' ').filter(Boolean).map(Number);
  } catch {
    return [];
  }
}
function tree(pid) {
  return [pid, ...children(pid).flatMap(tree)];
}
// User + system clock ticks of a process (its own threads; children are counted separately).
function ticks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]);
  } catch {
    return 0;
  }
}
// Percentage of one core used by the processes under each root over the same `seconds`.
async function cpu(...roots) {
  const before = roots.map((root) => new Map(tree(root).map((p) => [p, ticks(p)])));
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  return roots.map((root, i) => {
    let used = 0;
    for (const p of tree(root)) used += ticks(p) - (before[i].get(p) ?? 0);
    return (100 * used) / ticksPerSecond / elapsed;
  });
}

function windowsOf(pid) {
  try {
    return execFileSync('xdotool', ['search', '--pid', String(pid)]).toString().trim().split('\n').filter(Boolean);
  } catch {
    return [];
  }
}
const xdo = (...args) => execFileSync('xdotool', args.map(String), { stdio: 'ignore' });

const home = mkdtempSync(join(tmpdir(), 'anvil-idle-'));
const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data') };
const blankProc = spawn(blank, ['100000000'], { stdio: 'ignore', env });
const driver = await Driver.start(env);
const rows = [];
try {
  await driver.newSession(app);
  await driver.waitFor(
    'return document.readyState === "complete" && !!document.querySelector(".frame--open [data-testid=fold-button]")',
  );
  const appPid = children(driver.child.pid)[0];
  const appWindows = windowsOf(appPid);
  const blankWindows = windowsOf(blankProc.pid);
  const focus = async (wins) => {
    for (const w of wins) xdo('windowactivate', '--sync', w);
    await sleep(1500);
  };
  const measure = async (label) => {
    const animations = await driver.execute(
      'return document.getAnimations().filter((a) => a.playState === "running").length',
    );
    const focused = await driver.execute('return document.hasFocus()');
    const [a, b] = await cpu(appPid, blankProc.pid);
    rows.push({ label, app: a, blank: b, animations, focused });
  };

  await focus(appWindows);
  await measure('open console, focused');
  await focus(blankWindows);
  await measure('open console, not focused');
  await focus(appWindows);
  await driver.click(await driver.find('[data-testid=fold-button]'));
  await driver.waitFor('return !!document.querySelector(".frame--folded")');
  await focus(appWindows);
  await measure('folded bar, focused');
  await driver.click(await driver.find('[data-testid=fold-button]'));
  await driver.waitFor('return !!document.querySelector(".frame--open")');
  for (const w of [...appWindows, ...blankWindows]) xdo('windowminimize', '--sync', w);
  await sleep(1500);
  await measure('minimised window');
} finally {
  await driver.stop();
  blankProc.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
}

console.log(`idle CPU over ${seconds} s, % of one core (goal: app <= 2 %)`);
console.log('state                        app    blank  running animations  page focused');
for (const r of rows)
  console.log(
    `${r.label.padEnd(28)} ${r.app.toFixed(1).padStart(5)}  ${r.blank.toFixed(1).padStart(5)}  ${String(r.animations).padStart(18)}  ${r.focused}`,
  );
