import { describe, expect, it } from 'vitest';
import { renderReply } from './render';

// happy-dom's DOM lets markup through DOMPurify unchanged; the renderer must notice and
// fall back to escaped plain text rather than trust it.
describe('where the sanitiser does not work', () => {
  it.each([
    ['<img src=x onerror="alert(1)">'],
    ['<script>alert(1)</script>'],
    ['[x](javascript:alert(1)) ![y](http://198.51.100.1/a.png)'],
  ])('%s renders as text', (reply) => {
    const box = document.createElement('div');
    box.innerHTML = renderReply(reply);
    expect(box.querySelectorAll('script, img, a, [onerror]')).toHaveLength(0);
    expect(box.textContent).toBe(reply);
  });
});
