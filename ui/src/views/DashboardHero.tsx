import corvidGlyph from './assets/corvid-glyph.svg?no-inline';
import { FlaskMark, SignalMark, TickMark } from './icons';

export const HERO_NOTE =
  'macOS is signed, notarized, and verified on real hardware. Linux and Windows compile from the same source but have not been run on real Linux or Windows machines yet — treat them as beta until a real device says otherwise.';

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
      <p className="hero__lead">A working station between you and your agents, with the network taken out at the source. </p>
      <div className="hero__platforms">
        <span className="platform platform--ready">
          <TickMark /> MAC WORKSTATIONS
        </span>
        <span className="platform platform--beta">
          <FlaskMark /> LINUX PLATFORMS — BETA
        </span>
        <span className="platform platform--beta">
          <FlaskMark /> WINDOWS ENVIRONMENTS — BETA
        </span>
      </div>
      <p className="hero__note">{HERO_NOTE}</p>
    </section>
  );
}
