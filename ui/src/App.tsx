import { lazy, Suspense, useEffect, useRef } from 'react';
import { BackendContext, desktopBackend, type Backend } from './backend';
import { CompareBar } from './compare/CompareBar';
import { keepSettledSends } from './compare/fromConsole';
import { useCompareModel } from './compare/useCompare';
import type { ConsoleStore } from './console/store';
import { ConnectionsView } from './connections/ConnectionsView';
import { OperatorsLogView } from './log/OperatorsLogView';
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
import { TopBar } from './views/TopBar';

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

function Console() {
  const store = useConsoleModel();
  const state = useConsoleState(store);
  const compare = useCompareModel();
  const { view, folded: minimised, referenceOpen, vaultHints: hints } = state.chrome;
  const barRef = useRef<HTMLElement>(null);

  useEffect(() => {
    void store.loadVaultHints();
  }, [store]);

  // Every send that finishes on all its targets is kept as a run.
  useEffect(() => keepSettledSends(store, compare), [store, compare]);

  useEffect(() => {
    store.syncToolbar(barRef.current?.getBoundingClientRect().height);
  }, [store, minimised]);

  useAmbientStatic(state.settings.ambientStatic);
  useLightShowShortcut(store);

  return (
    <ConsoleStoreContext.Provider value={store}>
      {/* The reference panel mounts inside the frame, over everything, while referenceOpen. */}
      <div
        className={`frame ${minimised ? 'frame--folded' : 'frame--open'}`}
        data-reference-open={referenceOpen ? 'true' : undefined}
      >
        <TopBar
          ref={barRef}
          state={state}
          store={store}
          hints={hints}
          minimised={minimised}
          onToggleMinimised={store.toggleFolded}
          ambientStatic={state.settings.ambientStatic}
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
                  <ConsoleDeck state={state} store={store} onOpenReference={() => store.setReferenceOpen(true)} />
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
        {state.demoRunning && <DemoPill />}
        <ReferencePanel open={referenceOpen} onClose={() => store.setReferenceOpen(false)} />
      </div>
    </ConsoleStoreContext.Provider>
  );
}
