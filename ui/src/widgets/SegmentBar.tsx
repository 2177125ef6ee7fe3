import { litSegments, segmentColors } from './meterMath';
import './SegmentBar.css';

export interface SegmentBarProps {
  value: number;
  segments?: number;
  height?: number;
  testId?: string;
}

export function SegmentBar({ value, segments = 10, height = 5, testId }: SegmentBarProps) {
  const lit = litSegments(value, segments);
  return (
    <div className="segbar" style={{ height }} data-testid={testId} aria-hidden>
      {segmentColors(value, segments).map((color, i) => (
        <span
          key={i}
          className={i < lit ? 'segbar__seg segbar__seg--lit' : 'segbar__seg'}
          style={{ background: color }}
        />
      ))}
    </div>
  );
}
