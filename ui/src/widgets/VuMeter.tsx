import './VuMeter.css';

export const VU_SEGMENTS = 14;
export const VU_LIT = 11;
const AMBER = '#f59e0b';
const RED = '#ef4444';

/** Colour of segment n (1 = bottom): the channel hue or amber up to 8, amber to 11, red above. */
export function vuSegmentColor(n: number, lowColor: string): string {
  if (n <= 8) return lowColor;
  if (n <= 11) return AMBER;
  return RED;
}

/** Segments 1..8 carry the hue only for the first two channels; the rest stay amber. */
export function vuLowColor(channel: string, hue: string): string {
  return channel === 'tgwui' || channel === 'local2' ? hue : AMBER;
}

export interface VuMeterProps {
  running: boolean;
  lowColor: string;
  testId?: string;
}

export function VuMeter({ running, lowColor, testId }: VuMeterProps) {
  // Bottom first in the data, drawn bottom-up by the column-reverse layout.
  const segments = Array.from({ length: VU_SEGMENTS }, (_, i) => i + 1);
  return (
    <div className={`vu${running ? ' vu--running' : ''}`} data-testid={testId} aria-hidden>
      {segments.map((n) => {
        const lit = running && n <= VU_LIT;
        const cls = lit ? (n === VU_LIT ? 'vu__seg vu__seg--top' : 'vu__seg vu__seg--lit') : 'vu__seg';
        return <span key={n} className={cls} style={{ background: vuSegmentColor(n, lowColor) }} />;
      })}
    </div>
  );
}
