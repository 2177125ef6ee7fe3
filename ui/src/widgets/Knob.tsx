import { useEffect, useRef } from 'react';
import { dragKnobValue, formatKnobValue, knobAngle, knobTooltip, stepKnobValue, type KnobRange } from './knobMath';
import './Knob.css';

export interface KnobProps {
  value: number | undefined;
  min: number;
  max: number;
  step: number;
  label: string;
  /** Accessible name when several knobs share a label; defaults to the label. */
  ariaLabel?: string;
  size?: number;
  /** A new value, or undefined when the knob is cleared. */
  onChange: (value: number | undefined) => void;
  testId?: string;
}

const ARROW_STEPS: Record<string, 1 | -1> = { ArrowUp: 1, ArrowRight: 1, ArrowDown: -1, ArrowLeft: -1 };

export function Knob({ value, min, max, step, label, ariaLabel, size = 44, onChange, testId }: KnobProps) {
  const range: KnobRange = { min, max, step };
  const dialRef = useRef<HTMLDivElement>(null);
  // The wheel handler is attached natively (non-passive) so a turn does not scroll the page;
  // it reads the latest props through this ref.
  const latest = useRef({ value, range, onChange });
  latest.current = { value, range, onChange };

  useEffect(() => {
    const dial = dialRef.current;
    if (!dial) return;
    const onWheel = (e: WheelEvent) => {
      if (e.deltaY === 0) return;
      e.preventDefault();
      const { value: v, range: r, onChange: change } = latest.current;
      change(stepKnobValue(v, e.deltaY < 0 ? 1 : -1, r));
    };
    dial.addEventListener('wheel', onWheel, { passive: false });
    return () => dial.removeEventListener('wheel', onWheel);
  }, []);

  const onPointerDown = (e: React.PointerEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    dialRef.current?.focus();
    const startY = e.clientY;
    const startValue = value;
    let last = value;
    const onMove = (m: PointerEvent) => {
      const next = dragKnobValue(startValue, startY, m.clientY, latest.current.range);
      if (next !== last) {
        last = next;
        latest.current.onChange(next);
      }
    };
    const onUp = () => {
      window.removeEventListener('pointermove', onMove);
      window.removeEventListener('pointerup', onUp);
      window.removeEventListener('pointercancel', onUp);
    };
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
    window.addEventListener('pointercancel', onUp);
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    const direction = ARROW_STEPS[e.key];
    if (!direction) return;
    e.preventDefault();
    onChange(stepKnobValue(value, direction, range));
  };

  const readout = formatKnobValue(value, step);
  const set = value !== undefined;
  const r = size / 2;
  return (
    <div className={`knob${set ? ' knob--set' : ''}`} title={knobTooltip(label, value, step)} data-testid={testId}>
      <div
        ref={dialRef}
        className="knob__dial"
        role="slider"
        tabIndex={0}
        aria-label={ariaLabel ?? label}
        aria-valuemin={min}
        aria-valuemax={max}
        aria-valuenow={value}
        aria-valuetext={set ? readout : 'runtime default'}
        style={{ width: size, height: size }}
        onPointerDown={onPointerDown}
        onKeyDown={onKeyDown}
        onDoubleClick={() => onChange(undefined)}
      >
        <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-hidden>
          <circle className="knob__body" cx={r} cy={r} r={r - 3} />
          <circle className="knob__ring" cx={r} cy={r} r={r - 1} />
          <g transform={`rotate(${knobAngle(value, range)} ${r} ${r})`}>
            <line className="knob__pointer" x1={r} y1={r - 4} x2={r} y2={5} />
          </g>
        </svg>
      </div>
      <span className="knob__label">{label}</span>
      <span className="knob__value">{readout}</span>
    </div>
  );
}
