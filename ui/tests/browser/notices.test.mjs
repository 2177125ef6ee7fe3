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
    await page.waitForFunction(
      () => document.querySelector('[data-testid="reference-panel"]').getAttribute('aria-hidden') === 'true',
    );
    assert.deepEqual(errors, []);
  });

  it('the LOG and PROFILE pages say what needs the desktop app, and the scan probes from the page', async () => {
    const { page, errors } = await openPage(preview);
    const text = (id) => page.locator(`[data-testid="${id}"]`).innerText();
    await page.click('[data-testid="view-telemetry"]');
    assert.equal(await text('log-error'), 'Telemetry lives on your disk — open the desktop app to read it.');
    assert.equal(await page.locator('[data-testid="log-path"]').count(), 0);
    assert.equal(await page.locator('[data-testid="log-row"]').count(), 0);

    await page.click('[data-testid="view-profile"]');
    await page.fill('[data-testid="hash-path"]', '/models/a.gguf');
    await page.click('[data-testid="hash-button"]');
    assert.equal(await text('hash-error'), 'File hashing needs the desktop app — reads the file straight off disk.');
    await page.click('[data-testid="detect-button"]');
    await page.waitForFunction(
      () => document.querySelector('[data-testid="detect-button"]').innerText.trim() === 'DETECT ENVIRONMENT',
      null,
      {
        timeout: 20000,
      },
    );
    const lines = (await text('scan-log')).split('\n');
    assert.deepEqual(lines.slice(0, 3), [
      '[INIT] Scanning for local model servers…',
      '[MODE] Browser — using fetch-based localhost probing',
      '[PROBE] Pinging :11434 (Ollama)…',
    ]);
    assert.deepEqual(
      lines.filter((l) => l.startsWith('[PROBE]')),
      [
        '[PROBE] Pinging :11434 (Ollama)…',
        '[PROBE] Pinging :1234 (LM Studio)…',
        '[PROBE] Pinging :8000 (vLLM)…',
        '[PROBE] Pinging :7860 (Text Gen WebUI)…',
        '[PROBE] Pinging :5000 (Text Gen WebUI)…',
      ],
    );
    assert.match(lines.at(-1), /^\[(DONE|BUS)\] /);
    // Refused probes are the browser's own network messages, not page errors.
    assert.deepEqual(
      errors.filter((e) => !/localhost:(11434|1234|8000|7860)/.test(e)),
      [],
    );
  });
});
