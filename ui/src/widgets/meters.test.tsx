import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LampToggle } from './LampToggle';
import {
  litSegments,
  NEEDLE_TICKS,
  needleAngle,
  SEGMENT_AMBER,
  SEGMENT_OLIVE,
  SEGMENT_RED,
  SEGMENT_UNLIT,
  segmentColor,
  segmentColors,
} from './meterMath';
import { NeedleMeter } from './NeedleMeter';
import { vuLowColor, VuMeter, vuSegmentColor } from './VuMeter';

afterEach(cleanup);

describe('needleAngle', () => {
  it.each([
    [0, -90],
    [0.5, 0],
    [1, 90],
    [0.25, -45],
    [1.7, 90],
    [-0.3, -90],
    [Number.NaN, -90],
  ])('value %s stands at %s degrees', (value, angle) => {
    expect(needleAngle(value)).toBe(angle);
  });

  it('has nine ticks every 22.5 degrees, every fourth long', () => {
    expect(NEEDLE_TICKS.map((t) => [t.angle, t.long])).toEqual([
      [-90, true],
      [-67.5, false],
      [-45, false],
      [-22.5, false],
      [0, true],
      [22.5, false],
      [45, false],
      [67.5, false],
      [90, true],
    ]);
  });
});

describe('NeedleMeter', () => {
  it.each([
    [true, false, 'needle needle--lit'],
    [false, false, 'needle'],
    [true, true, 'needle needle--lit needle--sweeping'],
  ])('lit %s sweeping %s', (lit, sweeping, cls) => {
    render(<NeedleMeter value={0.5} lit={lit} sweeping={sweeping} label="SIGNAL" testId="m" />);
    expect(screen.getByTestId('m').className).toBe(cls);
    expect(screen.getByText('MAX')).toBeTruthy();
    expect(screen.getByText('SIGNAL')).toBeTruthy();
  });
});

describe('segment bar', () => {
  it.each([
    ['olive below 0.51', 5, 10, SEGMENT_OLIVE],
    ['amber from 0.51 (10 segments: index 6)', 6, 10, SEGMENT_AMBER],
    ['amber below 0.85', 8, 10, SEGMENT_AMBER],
    ['red from 0.85 (index 9 of 10)', 9, 10, SEGMENT_RED],
    ['14 segments: index 7 is 0.5, olive', 7, 14, SEGMENT_OLIVE],
    ['14 segments: index 8 is amber', 8, 14, SEGMENT_AMBER],
    ['14 segments: index 11 is amber', 11, 14, SEGMENT_AMBER],
    ['14 segments: index 12 is red', 12, 14, SEGMENT_RED],
    ['4 segments: index 3 (0.75) is amber', 3, 4, SEGMENT_AMBER],
  ])('%s', (_name, index, segments, color) => {
    expect(segmentColor(index, segments)).toBe(color);
  });

  it.each([
    [0, 10, 0],
    [0.04, 10, 0],
    [0.05, 10, 1],
    [0.5, 10, 5],
    [1, 14, 14],
    [2.5, 10, 10],
    [Number.NaN, 10, 0],
    [Number.POSITIVE_INFINITY, 10, 0],
  ])('value %s of %s segments lights %s', (value, segments, lit) => {
    expect(litSegments(value, segments)).toBe(lit);
  });

  it('leaves unlit segments dark', () => {
    expect(segmentColors(0.3, 4)).toEqual([SEGMENT_OLIVE, SEGMENT_UNLIT, SEGMENT_UNLIT, SEGMENT_UNLIT]);
  });
});

describe('VuMeter', () => {
  it.each([
    [1, '#10b981'],
    [8, '#10b981'],
    [9, '#f59e0b'],
    [11, '#f59e0b'],
    [12, '#ef4444'],
    [14, '#ef4444'],
  ])('segment %s takes %s on TGWUI', (n, color) => {
    expect(vuSegmentColor(n, vuLowColor('tgwui', '#10b981'))).toBe(color);
  });

  it.each([
    ['tgwui', '#10b981', '#10b981'],
    ['local2', '#06b6d4', '#06b6d4'],
    ['local3', '#f59e0b', '#f59e0b'],
    ['ollama', '#8b5cf6', '#f59e0b'],
    ['lmstudio', '#84cc16', '#f59e0b'],
    ['vllm', '#0ea5e9', '#f59e0b'],
  ])('low segments of %s', (channel, hue, color) => {
    expect(vuLowColor(channel, hue)).toBe(color);
  });

  it.each([
    [true, 10, 1],
    [false, 0, 0],
  ])('running %s lights %s flickering segments and %s at 60 %%', (running, lit, top) => {
    render(<VuMeter running={running} lowColor="#10b981" testId="vu" />);
    const meter = screen.getByTestId('vu');
    expect(meter.children).toHaveLength(14);
    expect(meter.querySelectorAll('.vu__seg--lit')).toHaveLength(lit);
    expect(meter.querySelectorAll('.vu__seg--top')).toHaveLength(top);
  });
});

describe('LampToggle', () => {
  it.each([
    [true, false, true, 'lamp lamp--on'],
    [false, false, true, 'lamp'],
    [true, true, false, 'lamp lamp--disabled'],
  ])('on %s disabled %s: presses reach it %s', (on, disabled, reaches, cls) => {
    const onToggle = vi.fn();
    render(<LampToggle on={on} label="MUTE" lampColor="#c1553f" disabled={disabled} onToggle={onToggle} />);
    const toggle = screen.getByRole('switch', { name: 'MUTE' });
    expect(toggle.className).toBe(cls);
    expect(toggle.getAttribute('aria-checked')).toBe(String(on));
    fireEvent.click(toggle);
    expect(onToggle).toHaveBeenCalledTimes(reaches ? 1 : 0);
  });
});
