import { useEffect, useRef, useState } from 'react';
import { hasBackend, quitApp, setToolbarExpanded, startResize } from './bridge';

// Provisional window frame: the top bar drags the window, folds it to the strip and
// quits; the console itself renders below it.
export function App() {
  const [expanded, setExpanded] = useState(true);
  const barRef = useRef<HTMLDivElement>(null);
  const desktop = hasBackend();

  useEffect(() => {
    if (!desktop) return;
    const height = barRef.current?.getBoundingClientRect().height;
    setToolbarExpanded(expanded, expanded ? undefined : height).catch(() => {});
  }, [expanded, desktop]);

  return (
    <div className={`frame ${expanded ? 'frame--open' : 'frame--folded'}`}>
      <div className="topbar" ref={barRef} data-anvil-drag-region>
        <span className="monogram" aria-hidden>BA</span>
        <span className="topbar__title">Bastion Anvil</span>
        <span className="topbar__spacer" />
        {!desktop && <span className="topbar__note">browser preview: desktop features are off</span>}
        <button type="button" className="topbar__btn" onClick={() => setExpanded((e) => !e)}>
          {expanded ? 'FOLD' : 'OPEN'}
        </button>
        <button type="button" className="topbar__btn topbar__btn--quit" onClick={() => void quitApp().catch(() => {})}>
          QUIT
        </button>
        <div
          className="topbar__resize"
          aria-hidden
          onPointerDown={(e) => {
            e.preventDefault();
            void startResize().catch(() => {});
          }}
        />
      </div>
      {expanded && <main className="console" data-testid="console" />}
    </div>
  );
}
