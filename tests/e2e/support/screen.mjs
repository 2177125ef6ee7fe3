// Reading the window as the operator sees it: shown text by test id, polled until it
// matches, and waits on any condition. Used with a started Driver.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';

export const byTestId = (id) => `[data-testid="${id}"]`;

export function screenOf(driver) {
  /** Rendered text of the element with this test id (or `inner` within it); null when not shown. */
  const seen = (testId, inner = '') =>
    driver.execute(
      `const el = document.querySelector(arguments[0]);
       return el && el.offsetParent !== null ? el.innerText.trim() : null;`,
      [`${byTestId(testId)}${inner ? ` ${inner}` : ''}`],
    );

  /** Polls until the shown text equals (or matches) the expectation; fails with the last text. */
  async function see(testId, expected, { inner = '', timeoutMs = 10000 } = {}) {
    const end = Date.now() + timeoutMs;
    let last;
    for (;;) {
      last = await seen(testId, inner);
      const ok = expected instanceof RegExp ? last !== null && expected.test(last) : last === expected;
      if (ok) return last;
      if (Date.now() > end) assert.fail(`${testId}${inner ? ` ${inner}` : ''}: expected ${JSON.stringify(String(expected))}, saw ${JSON.stringify(last)}`);
      await sleep(50);
    }
  }

  async function until(what, fn, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const last = await fn();
      if (last) return last;
      if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
      await sleep(100);
    }
  }

  const click = async (testId) => driver.click(await driver.find(byTestId(testId)));

  /** Replaces the text of a field as typing would: backspace over what is there, then type. */
  async function fill(testId, text) {
    const length = await driver.execute(`return document.querySelector(arguments[0]).value.length;`, [byTestId(testId)]);
    await driver.type(await driver.find(byTestId(testId)), '\uE010' + '\uE003'.repeat(length) + text);
  }

  /** Waits for frames to be drawn, so that a screenshot shows the current state. */
  const renderedFrames = (n) =>
    driver.executeAsync(
      `const [n, done] = arguments;
       let i = 0;
       const frame = () => (++i >= n ? done() : requestAnimationFrame(frame));
       requestAnimationFrame(frame);`,
      [n],
    );

  return { seen, see, until, click, fill, renderedFrames };
}
