import { forwardRef, lazy, Suspense, useEffect, useRef } from 'react';
import { BackendContext, desktopBackend, type Backend } from './backend';
import { CompareBar } from './compare/CompareBar';
import { keepSettledSends } from './compare/fromConsole';
import { useCompareModel } from './compare/useCompare';
import type { ConsoleStore } from './console/store';
import { followStreaming } from './motion';
import { ConnectionsView } from './connections/ConnectionsView';
import { OperatorsLogView } from './log/OperatorsLogView';
import { useStoreSelector } from './store/useStore';
import { ConsoleStoreContext, useConsoleModel, useConsoleState } from './views/useConsole';
import { AmbientStatic } from './views/ambientStatic';
import { ConsoleDeck } from './views/ConsoleDeck';
import { DashboardComposer } from './views/DashboardComposer';
import { DashboardHero } from './views/DashboardHero';
import { DemoPill } from './views/DemoPill';
import { Footer } from './views/Footer';
import { Header } from './views/Header';
import { KeyCards } from './views/KeyCards';
import { ProtectionsView } from './views/ProtectionsView';
import { ReferencePanel } from './views/ReferencePanel';
import { isLightShowShortcut } from './views/shortcuts';
import { TopBar, type TopBarProps } from './views/TopBar';

// The leaderboard page loads when it is first opened.
const LeaderboardView = lazy(() => import('./views/LeaderboardView').then((m) => ({ default: m.LeaderboardView })));

/** Plays the ambient static while `on`; the audio context closes with the window. */
function useAmbientStatic(on: boolean) {
  const engine = useRef<AmbientStatic | null>(null);
  useEffect(() => {
    engine.current ??= new AmbientStatic();
    if (on) engine.current.start();
    else engine.current.stop();
  }, [on]);
  useEffect(() => {
    // A context made before any user gesture may start suspended; the first press wakes it.
    const wake = () => engine.current?.wake();
    const close = () => engine.current?.close();
    window.addEventListener('pointerdown', wake);
    window.addEventListener('pagehide', close);
    return () => {
      window.removeEventListener('pointerdown', wake);
      window.removeEventListener('pagehide', close);
      close();
      engine.current = null;
    };
  }, []);
}

function useLightShowShortcut(store: ConsoleStore) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isLightShowShortcut(e)) return;
      e.preventDefault();
      store.runLightShow();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [store]);
}

/** The page's root: every store below it reaches the desktop through `backend`. */
export function App({ backend = desktopBackend }: { backend?: Backend }) {
  return (
    <BackendContext.Provider value={backend}>
      <Console />
    </BackendContext.Provider>
  );
}

// The bar and the deck show every channel, so they follow the whole state themselves:
// a streamed delta (one per frame per strip) then re-renders them, not the whole page.
const LiveTopBar = forwardRef<HTMLElement, Omit<TopBarProps, 'state'>>(function LiveTopBar(props, ref) {
  const state = useConsoleState(props.store);
  return <TopBar ref={ref} state={state} {...props} />;
});

function LiveDeck({ store, onOpenReference }: { store: ConsoleStore; onOpenReference: () => void }) {
  const state = useConsoleState(store);
  return <ConsoleDeck state={state} store={store} onOpenReference={onOpenReference} />;
}

function Console() {
  const store = useConsoleModel();
  const chrome = useStoreSelector(store, (s) => s.chrome);
  const ambientStatic = useStoreSelector(store, (s) => s.settings.ambientStatic);
  const demoRunning = useStoreSelector(store, (s) => s.demoRunning);
  const compare = useCompareModel();
  const { view, folded: minimised, referenceOpen, vaultHints: hints } = chrome;
  const barRef = useRef<HTMLElement>(null);

  useEffect(() => {
    void store.loadVaultHints();
  }, [store]);

  // Every send that finishes on all its targets is kept as a run.
  useEffect(() => keepSettledSends(store, compare), [store, compare]);

  useEffect(() => {
    store.syncToolbar(barRef.current?.getBoundingClientRect().height);
  }, [store, minimised]);

  useEffect(() => followStreaming(document, store), [store]);
  useAmbientStatic(ambientStatic);
  useLightShowShortcut(store);

  return (
    <ConsoleStoreContext.Provider value={store}>
      {/* The reference panel mounts inside the frame, over everything, while referenceOpen. */}
      <div
        className={`frame ${minimised ? 'frame--folded' : 'frame--open'}`}
        data-reference-open={referenceOpen ? 'true' : undefined}
      >
        <LiveTopBar
          ref={barRef}
          store={store}
          hints={hints}
          minimised={minimised}
          onToggleMinimised={store.toggleFolded}
          ambientStatic={ambientStatic}
          onToggleAmbientStatic={store.toggleAmbientStatic}
          onQuit={store.quitApp}
          onStartResize={store.startResize}
        />
        {!minimised && (
          <>
            <Header view={view} onSelect={store.selectView} />
            <main className="view" data-testid="console" data-view={view}>
              {view === 'dashboard' && (
                <div className="dashboard">
                  <DashboardHero />
                  <div data-testid="composer">
                    <DashboardComposer store={store} />
                  </div>
                  <CompareBar store={compare} />
                  <LiveDeck store={store} onOpenReference={() => store.setReferenceOpen(true)} />
                  <KeyCards hints={hints} />
                </div>
              )}
              {view === 'profile' && <ConnectionsView applyLocalDetection={store.applyLocalDetection} />}
              {view === 'telemetry' && <OperatorsLogView />}
              {view === 'leaderboard' && (
                <Suspense fallback={null}>
                  <LeaderboardView store={compare} />
                </Suspense>
              )}
              {view === 'protections' && <ProtectionsView />}
            </main>
            <Footer />
          </>
        )}
        {demoRunning && <DemoPill />}
        <ReferencePanel open={referenceOpen} onClose={() => store.setReferenceOpen(false)} />
      </div>
    </ConsoleStoreContext.Provider>
  );
}
