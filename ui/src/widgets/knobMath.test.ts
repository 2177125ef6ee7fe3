import { describe, expect, it } from 'vitest';
import {
  dragKnobValue,
  formatKnobValue,
  knobAngle,
  knobTooltip,
  snapKnobValue,
  stepKnobValue,
  type KnobRange,
} from './knobMath';

const TEMP: KnobRange = { min: 0, max: 2, step: 0.1 };
const TOP_P: KnobRange = { min: 0, max: 1, step: 0.05 };
const CAP: KnobRange = { min: 0, max: 500, step: 1 };

describe('snapKnobValue', () => {
  it.each([
    ['float noise is rounded away', 1.0 + 0.1, TEMP, 1.1],
    ['nearest multiple below', 0.73, TOP_P, 0.75],
    ['nearest multiple above', 0.72, TOP_P, 0.7],
    ['clamped to the maximum', 2.37, TEMP, 2],
    ['clamped to the minimum', -0.4, TEMP, 0],
    ['whole steps', 24.6, CAP, 25],
    ['three steps of 0.1 are 0.3, not 0.30000000000000004', 0.1 + 0.1 + 0.1, TEMP, 0.3],
  ])('%s', (_name, value, range, expected) => {
    expect(snapKnobValue(value, range)).toBe(expected);
  });
});

describe('dragKnobValue', () => {
  it.each([
    ['TOP-P 0.50 dragged 70 px up reaches 1.00', 0.5, 300, 230, TOP_P, 1],
    ['TOP-P dragged further stays at 1.00', 0.5, 300, 100, TOP_P, 1],
    ['TOP-P dragged 70 px down from 0.50 reaches 0', 0.5, 300, 370, TOP_P, 0],
    ['TEMP 140 px covers the whole range', 0, 300, 160, TEMP, 2],
    ['TEMP 7 px is one tenth', 1, 300, 293, TEMP, 1.1],
    ['an unset knob drags from mid-range', undefined, 300, 265, TEMP, 1.5],
    ['no movement snaps the start value', 0.33, 300, 300, TEMP, 0.3],
  ])('%s', (_name, start, startY, y, range, expected) => {
    expect(dragKnobValue(start, startY, y, range)).toBe(expected);
  });
});

describe('stepKnobValue', () => {
  it.each([
    ['first step up on an unset TEMP is 1.1', undefined, 1, TEMP, 1.1],
    ['first step down on an unset TEMP is 0.9', undefined, -1, TEMP, 0.9],
    ['first step up on an unset TOP-P is 0.55', undefined, 1, TOP_P, 0.55],
    ['stops at the maximum', 2, 1, TEMP, 2],
    ['stops at the minimum', 0, -1, TOP_P, 0],
    ['steps from a set value', 0.35, 1, TOP_P, 0.4],
  ] as const)('%s', (_name, value, direction, range, expected) => {
    expect(stepKnobValue(value, direction, range)).toBe(expected);
  });
});

describe('knobAngle', () => {
  it.each([
    ['minimum', 0, TEMP, -135],
    ['maximum', 2, TEMP, 135],
    ['mid-range', 0.5, TOP_P, 0],
    ['unset is drawn at mid-range', undefined, TEMP, 0],
    ['quarter', 0.25, TOP_P, -67.5],
  ])('%s', (_name, value, range, expected) => {
    expect(knobAngle(value, range)).toBe(expected);
  });
});

describe('knob readout and tooltip', () => {
  it.each([
    ['step below 0.1 shows 2 decimals', 1, 0.05, '1.00'],
    ['step 0.1 shows 1 decimal', 1.1, 0.1, '1.1'],
    ['step 1 shows none', 25, 1, '25'],
    ['unset shows DEF', undefined, 0.1, 'DEF'],
  ])('%s', (_name, value, step, expected) => {
    expect(formatKnobValue(value, step)).toBe(expected);
  });

  it.each([
    ['TEMP', 0.7, 0.1, 'TEMP: 0.7 — drag, scroll, or arrow keys to set; double-click to clear'],
    ['TOP-P', undefined, 0.05, 'TOP-P: runtime default — drag, scroll, or arrow keys to set; double-click to clear'],
  ])('tooltip of %s', (label, value, step, expected) => {
    expect(knobTooltip(label, value, step)).toBe(expected);
  });
});
