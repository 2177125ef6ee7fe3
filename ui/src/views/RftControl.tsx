import { memo } from 'react';
import { rftDescription, rftModeLabel } from '../console/fuses';

/** The ring filled to level ÷ 5, the level and "RFT" inside; glows at 4 and 5. */
export function RftDial({ level }: { level: number }) {
  const size = 84;
  const r = 34;
  const circumference = 2 * Math.PI * r;
  return (
    <div className={`rft-dial${level >= 4 ? ' rft-dial--hot' : ''}`} data-testid="rft-dial">
      <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-hidden>
        <circle className="rft-dial__track" cx={size / 2} cy={size / 2} r={r} />
        <circle
          className="rft-dial__fill"
          cx={size / 2}
          cy={size / 2}
          r={r}
          strokeDasharray={`${(circumference * level) / 5} ${circumference}`}
          transform={`rotate(-90 ${size / 2} ${size / 2})`}
        />
      </svg>
      <div className="rft-dial__text">
        <span className="rft-dial__level">{level}</span>
        <span className="rft-dial__caption">RFT</span>
      </div>
    </div>
  );
}

// Drawn again only when its own props change: React sets an input's name and type on every
// draw, and the bars holding it are drawn with each streamed delta.
export const RftSlider = memo(function RftSlider({
  level,
  onChange,
  label,
}: {
  level: number;
  onChange: (l: number) => void;
  label: string;
}) {
  return (
    <input
      className="rft-slider"
      type="range"
      min={1}
      max={5}
      step={1}
      value={level}
      aria-label={label}
      onChange={(e) => onChange(e.target.valueAsNumber)}
    />
  );
});

export function RftPanel({ level, onChange }: { level: number; onChange: (l: number) => void }) {
  return (
    <div className="rft-panel">
      <RftDial level={level} />
      <div className="rft-panel__mode" data-testid="rft-mode">
        {rftModeLabel(level)}
      </div>
      <RftSlider level={level} onChange={onChange} label="RFT level" />
      <p className="rft-panel__desc">{rftDescription(level)}</p>
    </div>
  );
}
