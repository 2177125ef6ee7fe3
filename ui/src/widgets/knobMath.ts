// Pure arithmetic of the rotary knob; the component only wires events to it.

/** Pixels of vertical pointer travel that sweep the knob across its whole range. */
export const KNOB_DRAG_PIXELS = 140;
/** Pointer sweep in degrees on either side of the top. */
export const KNOB_SWEEP = 135;

export interface KnobRange {
  min: number;
  max: number;
  step: number;
}

export function midRange({ min, max }: KnobRange): number {
  return (min + max) / 2;
}

/** Snaps to the nearest multiple of the step, rounds to 4 decimals, clamps to the range. */
export function snapKnobValue(value: number, { min, max, step }: KnobRange): number {
  const snapped = step > 0 ? Math.round(value / step) * step : value;
  const rounded = Math.round(snapped * 10_000) / 10_000;
  return Math.min(max, Math.max(min, rounded));
}

/** Value while dragging: up raises it, KNOB_DRAG_PIXELS covers the whole range. */
export function dragKnobValue(start: number | undefined, startY: number, y: number, range: KnobRange): number {
  const base = start ?? midRange(range);
  return snapKnobValue(base + ((startY - y) / KNOB_DRAG_PIXELS) * (range.max - range.min), range);
}

/** One step up (+1) or down (-1); an unset knob steps from mid-range. */
export function stepKnobValue(value: number | undefined, direction: 1 | -1, range: KnobRange): number {
  return snapKnobValue((value ?? midRange(range)) + direction * range.step, range);
}

/** Pointer angle in degrees: -135 at the minimum, +135 at the maximum, mid-range when unset. */
export function knobAngle(value: number | undefined, range: KnobRange): number {
  const span = range.max - range.min;
  const v = value ?? midRange(range);
  const fraction = span > 0 ? (v - range.min) / span : 0.5;
  return -KNOB_SWEEP + 2 * KNOB_SWEEP * Math.min(1, Math.max(0, fraction));
}

export function knobDecimals(step: number): number {
  if (step < 0.1) return 2;
  if (step < 1) return 1;
  return 0;
}

/** The readout under the knob: "DEF" while unset. */
export function formatKnobValue(value: number | undefined, step: number): string {
  return value === undefined ? 'DEF' : value.toFixed(knobDecimals(step));
}

export function knobTooltip(label: string, value: number | undefined, step: number): string {
  const shown = value === undefined ? 'runtime default' : value.toFixed(knobDecimals(step));
  return `${label}: ${shown} — drag, scroll, or arrow keys to set; double-click to clear`;
}
