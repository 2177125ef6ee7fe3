import { useEffect, useMemo, useState, type MouseEvent } from 'react';
import { copyText } from './clipboard';
import { COPY_CODE_ATTR } from './copyAttr';
import './Markdown.css';

type Renderer = typeof import('./render');

// The markdown parser and the sanitiser are a large part of the page: they come in their
// own chunk, fetched as soon as this module loads, so the first screen does not wait for
// them. Until they are here a reply shows as plain text.
let renderer: Renderer | null = null;
/** Resolves once replies render as markdown (tests wait for it). */
export const markdownReady: Promise<void> = import('./render').then(
  (module) => {
    renderer = module;
  },
  () => {},
);

/** A model's reply rendered as sanitised markdown; each code block copies its own text. */
export function Markdown({ text, testId }: { text: string; testId?: string }) {
  const [loaded, setLoaded] = useState(renderer);
  useEffect(() => {
    if (loaded) return;
    let live = true;
    void markdownReady.then(() => {
      if (live) setLoaded(renderer);
    });
    return () => {
      live = false;
    };
  }, [loaded]);
  const html = useMemo(() => (loaded ? loaded.renderReply(text) : null), [loaded, text]);

  function onClick(e: MouseEvent<HTMLDivElement>) {
    const button = (e.target as Element).closest(`[${COPY_CODE_ATTR}]`);
    if (!button) return;
    const code = button.closest('.md-code')?.querySelector('code');
    if (code) void copyText(code.textContent ?? '');
  }

  if (html === null)
    return (
      <div className="md md--plain" data-testid={testId}>
        {text}
      </div>
    );
  // The HTML comes from renderReply, which allows no script, handler or outside URL.
  return <div className="md" data-testid={testId} onClick={onClick} dangerouslySetInnerHTML={{ __html: html }} />;
}
