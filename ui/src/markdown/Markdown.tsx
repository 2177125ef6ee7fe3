import { useMemo, type MouseEvent } from 'react';
import { copyText } from './clipboard';
import { COPY_CODE_ATTR, renderReply } from './render';
import './Markdown.css';

/** A model's reply rendered as sanitised markdown; each code block copies its own text. */
export function Markdown({ text, testId }: { text: string; testId?: string }) {
  const html = useMemo(() => renderReply(text), [text]);

  function onClick(e: MouseEvent<HTMLDivElement>) {
    const button = (e.target as Element).closest(`[${COPY_CODE_ATTR}]`);
    if (!button) return;
    const code = button.closest('.md-code')?.querySelector('code');
    if (code) void copyText(code.textContent ?? '');
  }

  // The HTML comes from renderReply, which allows no script, handler or outside URL.
  return <div className="md" data-testid={testId} onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />;
}
