// Desktop-only features in a plain browser say so and do nothing else.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { openPage, startPreview } from './support.mjs';

describe('desktop-only notices without the back end', () => {
  let preview;
  before(async () => {
    preview = await startPreview();
  });
  after(async () => {
    await preview?.stop();
  });

  it('live Morse decoding and the reference panel explain that they need the desktop app', async () => {
    const { page, errors } = await openPage(preview);
    const text = (id) => page.locator(`[data-testid="${id}"]`).innerText();
    await page.click('[data-testid="cw-mode-auto"]');
    await page.click('[data-testid="morse-listen"]');
    assert.equal(await text('morse-error'), 'Live audio decode needs the desktop app.');
    assert.equal(await page.locator('[data-testid="morse-live"]').count(), 0);
    // Typing and decoding need no back end.
    await page.fill('[data-testid="morse-typed"]', '-... .- ... - .. --- -.');
    assert.equal(await text('morse-decoded'), 'BASTION');

    await page.click('[data-testid="vever"]');
    const notice = 'V.E.V.E.R. reads local files off disk — only available in the desktop app.';
    for (const tab of ['maps', 'medical', 'archives']) {
      await page.click(`[data-testid="reference-tab-${tab}"]`);
      assert.equal(await text('reference-body'), notice);
    }
    await page.click('[data-testid="reference-close"]');
    await page.waitForFunction(() => document.querySelector('[data-testid="reference-panel"]').getAttribute('aria-hidden') === 'true');
    assert.deepEqual(errors, []);
  });
});
