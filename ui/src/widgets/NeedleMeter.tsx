import { NEEDLE_TICKS, needleAngle } from './meterMath';
import './NeedleMeter.css';

export interface NeedleMeterProps {
  value: number;
  lit: boolean;
  sweeping?: boolean;
  label: string;
  size?: number;
  testId?: string;
}

function polar(cx: number, cy: number, radius: number, degrees: number): [number, number] {
  // 0 degrees points straight up, positive turns clockwise.
  const rad = (degrees * Math.PI) / 180;
  return [cx + radius * Math.sin(rad), cy - radius * Math.cos(rad)];
}

/** Half-circle gauge; the needle eases in with a slight overshoot, or swings while sweeping. */
export function NeedleMeter({ value, lit, sweeping = false, label, size = 76, testId }: NeedleMeterProps) {
  const cx = size / 2;
  const cy = size * 0.56;
  const radius = size * 0.44;
  const [ax1, ay1] = polar(cx, cy, radius, -90);
  const [zx1, zy1] = polar(cx, cy, radius, 54);
  const [zx2, zy2] = polar(cx, cy, radius, 90);
  const angle = needleAngle(value);
  return (
    <div
      className={`needle${lit ? ' needle--lit' : ''}${sweeping ? ' needle--sweeping' : ''}`}
      style={{ width: size }}
      data-testid={testId}
      role="meter"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={1}
      aria-valuenow={Math.min(1, Math.max(0, Number.isFinite(value) ? value : 0))}
    >
      <svg width={size} height={size * 0.66} viewBox={`0 0 ${size} ${size * 0.66}`} aria-hidden>
        <path className="needle__scale" d={`M ${ax1} ${ay1} A ${radius} ${radius} 0 0 1 ${zx2} ${zy2}`} />
        <path className="needle__zone" d={`M ${zx1} ${zy1} A ${radius} ${radius} 0 0 1 ${zx2} ${zy2}`} />
        {NEEDLE_TICKS.map((t) => {
          const [x1, y1] = polar(cx, cy, radius - (t.long ? 7 : 4), t.angle);
          const [x2, y2] = polar(cx, cy, radius, t.angle);
          return <line key={t.angle} className="needle__tick" x1={x1} y1={y1} x2={x2} y2={y2} />;
        })}
        <text className="needle__end" x={cx - radius} y={cy + 9} textAnchor="start">
          0
        </text>
        <text className="needle__end" x={cx + radius} y={cy + 9} textAnchor="end">
          MAX
        </text>
        <g
          className="needle__hand"
          data-angle={angle}
          style={{ transform: sweeping ? undefined : `rotate(${angle}deg)`, transformOrigin: `${cx}px ${cy}px` }}
        >
          <line x1={cx} y1={cy} x2={cx} y2={cy - radius + 3} />
        </g>
        <circle className="needle__hub" cx={cx} cy={cy} r={2.5} />
      </svg>
      <span className="needle__label">{label}</span>
    </div>
  );
}
