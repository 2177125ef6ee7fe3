// Pure arithmetic of the needle gauge and the segment bars.

export const SEGMENT_RED = '#c1553f';
export const SEGMENT_AMBER = '#c78a3d';
export const SEGMENT_OLIVE = '#8a9a4d';
export const SEGMENT_UNLIT = '#221d14';

function unit(value: number): number {
  return Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0;
}

/** Needle angle in degrees: -90 at 0 (left), +90 at 1 (right). */
export function needleAngle(value: number): number {
  return -90 + 180 * unit(value);
}

export interface NeedleTick {
  angle: number;
  long: boolean;
}

/** Nine ticks every 22.5 degrees across the half circle; every fourth is long. */
export const NEEDLE_TICKS: readonly NeedleTick[] = Array.from({ length: 9 }, (_, i) => ({
  angle: -90 + 22.5 * i,
  long: i % 4 === 0,
}));

/** How many of the segments are lit for a value 0..1. */
export function litSegments(value: number, segments: number): number {
  return Math.round(unit(value) * segments);
}

/** Colour of the lit segment at index i (from 0). */
export function segmentColor(index: number, segments: number): string {
  const position = index / segments;
  if (position >= 0.85) return SEGMENT_RED;
  if (position >= 0.51) return SEGMENT_AMBER;
  return SEGMENT_OLIVE;
}

/** Every segment's colour, lit or not, left to right. */
export function segmentColors(value: number, segments: number): string[] {
  const lit = litSegments(value, segments);
  return Array.from({ length: segments }, (_, i) => (i < lit ? segmentColor(i, segments) : SEGMENT_UNLIT));
}
