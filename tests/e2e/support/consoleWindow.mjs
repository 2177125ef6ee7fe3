// Opening the console window the way every window suite does, and the operator's
// common moves on it. The runtimes under test are found where an operator's earlier
// session left them, on stored endpoints; every well-known channel not named is
// pointed at a closed port, so that a runtime that happens to run on this machine
// cannot join the test.
//
//   const driver = await openConsole({ binary, env, endpoints: { ollama: port } });
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { Driver, Keys, freePort } from './webdriver.mjs';

export const appReady =
  'return document.readyState === "complete" && !!document.querySelector(\'[data-testid="console-deck"]\')';

/**
 * Starts the driver and the window with these endpoints stored; resolves once the console
 * is unfolded. A busy machine (or a window under a tracer) can take a while to start.
 */
export async function openConsole({ binary, env, endpoints }) {
  const driver = await Driver.start(env);
  try {
    await driver.newSession(binary);
    await driver.waitFor(appReady, { timeoutMs: 30000 });
    const closed = await freePort();
    const stored = { tgwui: closed, ollama: closed, lmstudio: closed, vllm: closed, ...endpoints };
    await driver.execute('localStorage.setItem("bastion-anvil.local-endpoints", arguments[0]);', [JSON.stringify(stored)]);
    await driver.refresh();
    await driver.waitFor(appReady, { timeoutMs: 30000 });
    // The window opens as the bar and unfolds to the console once the page is up.
    await driver.waitFor('return window.innerHeight > 500');
    return driver;
  } catch (e) {
    await driver.stop();
    throw e;
  }
}

/** Presses the composer's target button with this label. */
export async function clickTarget(driver, label) {
  const targets = await driver.execute(
    `return [...document.querySelectorAll('[aria-label="Targets"] button')].map((b) => b.innerText.trim());`,
  );
  const index = targets.indexOf(label);
  assert.notEqual(index, -1, `no target button ${label} among ${targets}`);
  await driver.click(await driver.find(`[aria-label="Targets"] button:nth-of-type(${index + 1})`));
}

/** The labels of the target buttons that are lit (selected and live). */
export const litTargets = (driver) =>
  driver.execute(
    `return [...document.querySelectorAll('[aria-label="Targets"] button.composer__target--lit')].map((b) => b.innerText.trim());`,
  );

/** Types the task into the composer and sends it with the keyboard shortcut. */
export async function typeTask(driver, text) {
  await driver.type(await driver.find('[data-testid="composer"] textarea'), text);
  await driver.chord(Keys.Control, Keys.Enter);
}

/** Saves a screenshot of the window under `artifacts` once a few frames show the current state. */
export async function snapshot(driver, screen, artifacts, name) {
  await screen.renderedFrames(3);
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, name), Buffer.from(await driver.screenshot(), 'base64'));
}
