import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Knob } from './Knob';

afterEach(cleanup);

function renderKnob(label: string, value: number | undefined, min: number, max: number, step: number) {
  const onChange = vi.fn();
  render(<Knob label={label} value={value} min={min} max={max} step={step} onChange={onChange} />);
  return { onChange, dial: screen.getByRole('slider', { name: label }) };
}

describe('Knob', () => {
  it('is announced as a slider with its label, range and value', () => {
    const { dial } = renderKnob('TOP-P', 0.45, 0, 1, 0.05);
    expect(dial.getAttribute('aria-valuemin')).toBe('0');
    expect(dial.getAttribute('aria-valuemax')).toBe('1');
    expect(dial.getAttribute('aria-valuenow')).toBe('0.45');
    expect(screen.getByText('0.45')).toBeTruthy();
  });

  it('shows DEF and the runtime default while unset', () => {
    const { dial } = renderKnob('TEMP', undefined, 0, 2, 0.1);
    expect(screen.getByText('DEF')).toBeTruthy();
    expect(dial.getAttribute('aria-valuetext')).toBe('runtime default');
  });

  it.each([
    ['wheel up on an unset TEMP', (d: HTMLElement) => fireEvent.wheel(d, { deltaY: -100 }), 1.1],
    ['wheel down on an unset TEMP', (d: HTMLElement) => fireEvent.wheel(d, { deltaY: 100 }), 0.9],
    ['arrow up', (d: HTMLElement) => fireEvent.keyDown(d, { key: 'ArrowUp' }), 1.1],
    ['arrow right', (d: HTMLElement) => fireEvent.keyDown(d, { key: 'ArrowRight' }), 1.1],
    ['arrow down', (d: HTMLElement) => fireEvent.keyDown(d, { key: 'ArrowDown' }), 0.9],
    ['arrow left', (d: HTMLElement) => fireEvent.keyDown(d, { key: 'ArrowLeft' }), 0.9],
    ['double click clears', (d: HTMLElement) => fireEvent.doubleClick(d), undefined],
  ])('%s', (_name, act, expected) => {
    const { dial, onChange } = renderKnob('TEMP', undefined, 0, 2, 0.1);
    act(dial);
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange).toHaveBeenCalledWith(expected);
  });

  it('ignores other keys', () => {
    const { dial, onChange } = renderKnob('TEMP', 1, 0, 2, 0.1);
    fireEvent.keyDown(dial, { key: 'Enter' });
    expect(onChange).not.toHaveBeenCalled();
  });

  it('drags TOP-P from 0.50 to 1.00 over 70 px and no further', () => {
    const { dial, onChange } = renderKnob('TOP-P', 0.5, 0, 1, 0.05);
    fireEvent.pointerDown(dial, { button: 0, clientY: 400 });
    fireEvent.pointerMove(window, { clientY: 365 });
    fireEvent.pointerMove(window, { clientY: 330 });
    fireEvent.pointerMove(window, { clientY: 200 });
    fireEvent.pointerUp(window, { clientY: 200 });
    fireEvent.pointerMove(window, { clientY: 500 });
    expect(onChange.mock.calls).toEqual([[0.75], [1]]);
  });
});
