// @vitest-environment jsdom
// DOMPurify relies on a DOM that behaves as a browser's does; happy-dom lets script and
// handlers through it, so these cases run in jsdom.
import { describe, expect, it, vi } from 'vitest';
import { copyText } from './clipboard';
import { renderReply } from './render';

/** The rendered reply as a DOM fragment, to look at what the page would hold. */
function rendered(text: string): HTMLElement {
  const box = document.createElement('div');
  box.innerHTML = renderReply(text);
  return box;
}

/** Every attribute name and URL-bearing value left in the fragment. */
function attributes(box: HTMLElement): string[] {
  return [...box.querySelectorAll('*')].flatMap((el) => [...el.attributes].map((a) => `${a.name}=${a.value}`));
}

describe('an untrusted reply renders inert', () => {
  it.each<[string, string, string]>([
    ['a raw image with a handler', '<img src=x onerror="alert(1)">', '<img src=x onerror="alert(1)">'],
    ['a script element', '<script>window.__BASTION_ANVIL__.invoke("quit_app")</script>', '<script>'],
    ['a javascript: link', '[click me](javascript:alert(1))', '[click me](javascript:alert(1))'],
    ['an inline event handler in a span', 'hi <span onclick="x()">there</span>', '<span onclick="x()">there</span>'],
    ['an iframe', '<iframe src="http://198.51.100.1/"></iframe>', '<iframe'],
  ])('%s stays visible as text and does nothing', (_name, reply, shown) => {
    const box = rendered(reply);
    expect(box.querySelectorAll('script, img, iframe, [onerror], [onclick]')).toHaveLength(0);
    expect(attributes(box).filter((a) => /^on|javascript:|^src=/i.test(a))).toEqual([]);
    expect(box.textContent).toContain(shown);
  });

  it.each<[string, string, string[]]>([
    ['a remote image', '![chart](http://198.51.100.1/a.png)', []],
    ['a data image', '![x](data:image/png;base64,AAAA)', []],
    ['a remote link', '[docs](https://example.invalid/x)', ['class=']],
    ['an autolink', '<https://example.invalid/>', []],
    ['an in-page anchor', '[jump](#notes)', ['href=#notes']],
  ])('%s keeps no outside address', (_name, reply, kept) => {
    const box = rendered(reply);
    expect(box.querySelectorAll('img')).toHaveLength(0);
    expect(attributes(box).filter((a) => a.startsWith('href') || a.startsWith('src'))).toEqual(
      kept.filter((a) => a.startsWith('href')),
    );
  });
});

describe('markdown structure', () => {
  it('renders headings, lists, emphasis and tables', () => {
    const box = rendered('# Title\n\n- one\n- **two**\n\n| a | b |\n|---|---|\n| 1 | 2 |\n');
    expect([...box.children].map((el) => el.tagName)).toEqual(['H1', 'UL', 'TABLE']);
    expect(box.querySelector('li strong')?.textContent).toBe('two');
    expect([...box.querySelectorAll('td')].map((td) => td.textContent)).toEqual(['1', '2']);
  });

  it.each<[string, string, string]>([
    ['with a language', '```python\nprint("<b>")\n```', 'python'],
    ['without one', '```\nplain\n```', ''],
    ['with a language that tries markup', '```"><img/src=x>\nx\n```', '"><img/src=x>'],
  ])('a code block %s shows it beside a copy button', (_name, reply, lang) => {
    const box = rendered(reply);
    const block = box.querySelector('.md-code');
    expect(block?.querySelector('.md-code__lang')?.textContent ?? '').toBe(lang);
    expect(block?.querySelector('button[data-copy-code]')?.textContent).toBe('COPY');
    expect(box.querySelectorAll('img')).toHaveLength(0);
  });

  it('keeps the code text exactly, markup included', () => {
    expect(rendered('```html\n<b onclick="x">bold</b>\n```').querySelector('code')?.textContent).toBe(
      '<b onclick="x">bold</b>\n',
    );
  });
});

describe('copying', () => {
  it('uses the clipboard when it accepts the text', async () => {
    const writeText = vi.fn(async () => {});
    expect(await copyText('reply', { clipboard: { writeText }, document })).toBe(true);
    expect(writeText).toHaveBeenCalledWith('reply');
  });

  it.each<[string, { writeText(t: string): Promise<void> } | undefined]>([
    ['a refused clipboard', { writeText: () => Promise.reject(new Error('NotAllowedError')) }],
    ['no clipboard at all', undefined],
  ])('with %s it copies a selected hidden text area and leaves nothing behind', async (_name, clipboard) => {
    const copied: string[] = [];
    // jsdom has no copy command; the stand-in records what was selected when it ran.
    const doc = document as Document & { execCommand(cmd: string): boolean };
    doc.execCommand = (cmd: string) => {
      const area = document.activeElement instanceof HTMLTextAreaElement ? document.activeElement : null;
      copied.push(`${cmd}:${area?.value ?? document.querySelector('textarea')?.value}`);
      return true;
    };
    try {
      expect(await copyText('the reply', { clipboard, document })).toBe(true);
      expect(copied).toEqual(['copy:the reply']);
      expect(document.querySelector('textarea')).toBeNull();
    } finally {
      delete (doc as Partial<typeof doc>).execCommand;
    }
  });
});
