// A model's reply is untrusted text shown inside a window that holds a privileged
// bridge. It is parsed as markdown with raw HTML off and the result passes a
// sanitiser that keeps only plain document elements: no script, no event
// attributes, no links that leave the page, no images (an image would load a URL).
import DOMPurify, { type DOMPurify as Purifier } from 'dompurify';
import MarkdownIt from 'markdown-it';
import { COPY_CODE_ATTR } from './copyAttr';

const markdown = new MarkdownIt({ html: false, linkify: false, typographer: false });

export { COPY_CODE_ATTR };

// A code block carries its language in a heading beside a copy button.
markdown.renderer.rules.fence = (tokens, idx) => {
  const token = tokens[idx];
  const lang = token.info.trim().split(/\s+/)[0] ?? '';
  const escaped = markdown.utils.escapeHtml(token.content);
  const langLabel = lang ? `<span class="md-code__lang">${markdown.utils.escapeHtml(lang)}</span>` : '';
  return (
    `<div class="md-code"><div class="md-code__head">${langLabel}` +
    `<button type="button" class="md-code__copy" ${COPY_CODE_ATTR}="">COPY</button></div>` +
    `<pre><code>${escaped}</code></pre></div>\n`
  );
};

const ALLOWED_TAGS = [
  'p',
  'br',
  'hr',
  'h1',
  'h2',
  'h3',
  'h4',
  'h5',
  'h6',
  'strong',
  'em',
  's',
  'del',
  'code',
  'pre',
  'blockquote',
  'ul',
  'ol',
  'li',
  'a',
  'table',
  'thead',
  'tbody',
  'tr',
  'th',
  'td',
  'div',
  'span',
  'button',
];
const ALLOWED_ATTR = ['href', 'class', 'start', 'type', COPY_CODE_ATTR];

let purifier: Purifier | null | undefined;

/** The sanitiser, or null when it does not work in this document (the reply is then shown as plain text). */
function sanitiser(): Purifier | null {
  if (purifier !== undefined) return purifier;
  const p = DOMPurify(window);
  // Some DOMs (test stand-ins among them) let markup through unchanged: prove it removes a script first.
  const probe = p.isSupported ? p.sanitize('<b onclick="x()">b</b><script>x()</script>') : '';
  purifier = probe === '<b>b</b>' ? p : null;
  if (!purifier) return null;
  purifier.addHook('afterSanitizeAttributes', (node) => {
    // Only in-page anchors survive; every other target leaves the link as plain text.
    if (node.nodeName === 'A') {
      const href = node.getAttribute('href');
      if (href === null || !href.startsWith('#')) node.removeAttribute('href');
    }
  });
  return purifier;
}

/** The reply as sanitised HTML, ready to be placed in the page. */
export function renderReply(text: string): string {
  const p = sanitiser();
  if (!p) return `<p class="md-plain">${markdown.utils.escapeHtml(text)}</p>`;
  return p.sanitize(markdown.render(text).trim(), {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
  });
}
