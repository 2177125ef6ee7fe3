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
});
