import { useContext, useSyncExternalStore } from 'react';
import { CHANNEL_BY_ID, CHANNEL_IDS, isRunning, type ChannelMap } from '../console/model';
import type { ConsoleStore } from '../console/store';
import corvidGlyph from './assets/corvid-glyph.svg?no-inline';
import { FlaskMark, SignalMark, TickMark } from './icons';
import { ConsoleStoreContext } from './useConsole';

export const HERO_NOTE =
  'Linux is built and tested on a real Linux desktop stack (GTK, WebKitGTK, libsecret) with every change. There is no macOS or Windows build yet — the desktop shell has not been ported to them.';

/** The platforms as this build stands: the one it is built and tested on, then the others. */
export const PLATFORM_CHIPS: ReadonlyArray<{ label: string; ready: boolean }> = [
  { label: 'LINUX PLATFORMS', ready: true },
  { label: 'MAC WORKSTATIONS — NOT YET BUILT', ready: false },
  { label: 'WINDOWS ENVIRONMENTS — NOT YET BUILT', ready: false },
];

export const NOTHING_FOUND =
  'No model server found yet — start one on this machine (Ollama, LM Studio, vLLM, Text Gen WebUI), or type its port under SET PORT on a channel strip.';

/** What the first screen says about the channels: which run, or what to do when none does. */
export function stationStatus(channels: ChannelMap): { live: boolean; words: string } {
  const running = CHANNEL_IDS.filter((id) => isRunning(channels, id)).map((id) => CHANNEL_BY_ID[id].label);
  if (running.length === 0) return { live: false, words: NOTHING_FOUND };
  return { live: true, words: `${running.length} of 6 channels live: ${running.join(', ')}` };
}

function StationStatus({ store }: { store: ConsoleStore }) {
  const state = useSyncExternalStore(store.subscribe, store.getState);
  const { live, words } = stationStatus(state.channels);
  return (
    <span
      className={`badge ${live ? 'badge--green' : 'badge--amber'} hero__status`}
      role="status"
      data-testid="hero-status"
    >
      <SignalMark /> {words}
    </span>
  );
}

export function DashboardHero() {
  const store = useContext(ConsoleStoreContext);
  const glyph = { '--glyph': `url("${corvidGlyph}")` } as React.CSSProperties;
  return (
    <section className="hero" data-testid="hero">
      {store && <StationStatus store={store} />}
      <div className="hero__mark" style={glyph} aria-hidden>
        <span className="hero__glyph hero__glyph--under" />
        <span className="hero__glyph hero__glyph--over" />
      </div>
      <div className="hero__wordmark-block">
        <h1 className="hero__wordmark">LODESTAR</h1>
        <div className="hero__sub">
          <span className="sr-only">anvil</span>
          {Array.from('anvil', (letter, i) => (
            <span key={i} aria-hidden>
              {letter}
            </span>
          ))}
        </div>
      </div>
      <p className="hero__lead">
        A working station between you and your agents, with the network taken out at the source.{' '}
      </p>
      <div className="hero__platforms">
        {PLATFORM_CHIPS.map(({ label, ready }) => (
          <span
            key={label}
            className={`platform ${ready ? 'platform--ready' : 'platform--beta'}`}
            data-testid="platform-chip"
          >
            {ready ? <TickMark /> : <FlaskMark />} {label}
          </span>
        ))}
      </div>
      <p className="hero__note">{HERO_NOTE}</p>
    </section>
  );
}
