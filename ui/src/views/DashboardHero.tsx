import corvidGlyph from './assets/corvid-glyph.svg?no-inline';
import { FlaskMark, SignalMark, TickMark } from './icons';

export const HERO_NOTE =
  'Linux is built and tested on a real Linux desktop stack (GTK, WebKitGTK, libsecret) with every change. There is no macOS or Windows build yet — the desktop shell has not been ported to them.';

/** The platforms as this build stands: the one it is built and tested on, then the others. */
export const PLATFORM_CHIPS: ReadonlyArray<{ label: string; ready: boolean }> = [
  { label: 'LINUX PLATFORMS', ready: true },
  { label: 'MAC WORKSTATIONS — NOT YET BUILT', ready: false },
  { label: 'WINDOWS ENVIRONMENTS — NOT YET BUILT', ready: false },
];

export function DashboardHero() {
  const glyph = { '--glyph': `url("${corvidGlyph}")` } as React.CSSProperties;
  return (
    <section className="hero" data-testid="hero">
      <span className="badge badge--green badge--caps">
        <SignalMark /> Station Online
      </span>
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
