// The page in a plain browser: it runs without the desktop back end.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { openPage, startPreview } from './support.mjs';

const artifacts = process.env.ANVIL_ARTIFACTS ?? new URL('../../../artifacts/', import.meta.url).pathname;

describe('the page without the desktop back end', () => {
  let preview;
  before(async () => {
    preview = await startPreview();
  });
  after(async () => {
    await preview?.stop();
  });

  it('renders, reports no back end, and no click throws', async () => {
    const { page, errors } = await openPage(preview);
    await page.waitForSelector('[data-anvil-drag-region]');
    assert.equal(await page.evaluate(() => '__BASTION_ANVIL__' in window), false);
    // Every button is clickable without the back end.
    const buttons = await page.locator('button:visible').all();
    for (const button of buttons.slice(0, 40)) await button.click({ timeout: 500 }).catch(() => {});
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: `${artifacts}/browser-page.png` });
    assert.deepEqual(errors, []);
  });
  it('rests decorative animations when nobody looks, keeps working motion, and honours reduced motion', async () => {
    // Samples placed in the real page, so the page's own style sheet decides.
    const sample = async (page) =>
      page.evaluate(() => {
        const root = document.getElementById('root');
        const make = (className) => {
          const el = document.createElement('span');
          el.className = className;
          root.append(el);
          return el;
        };
        const els = { pulse: make('dot dot--pulse'), spinner: make('mark spinner'), marked: make('pulse motion-live') };
        const state = () =>
          Object.fromEntries(Object.entries(els).map(([k, el]) => [k, el.getAnimations()[0]?.playState ?? 'none']));
        const out = {};
        for (const motion of ['live', 'rest']) {
          document.documentElement.dataset.motion = motion;
          out[motion] = state();
        }
        return out;
      });

    const { page, errors } = await openPage(preview);
    await page.waitForSelector('[data-anvil-drag-region]');
    assert.deepEqual(await sample(page), {
      live: { pulse: 'running', spinner: 'running', marked: 'running' },
      rest: { pulse: 'paused', spinner: 'running', marked: 'running' },
    });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.deepEqual(await sample(page), {
      live: { pulse: 'none', spinner: 'running', marked: 'running' },
      rest: { pulse: 'none', spinner: 'running', marked: 'running' },
    });
    assert.deepEqual(errors, []);
  });
});
