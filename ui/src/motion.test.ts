import { afterEach, describe, expect, it, vi } from 'vitest';
import { watchMotion } from './motion';

describe('decorative motion follows whether the window can be seen', () => {
  let stop: (() => void) | undefined;
  afterEach(() => {
    stop?.();
    vi.restoreAllMocks();
    delete document.documentElement.dataset.motion;
  });

  const setView = (visibility: DocumentVisibilityState, focused: boolean) => {
    vi.spyOn(document, 'visibilityState', 'get').mockReturnValue(visibility);
    vi.spyOn(document, 'hasFocus').mockReturnValue(focused);
  };

  it.each([
    { visibility: 'visible', focused: true, want: 'live' },
    { visibility: 'visible', focused: false, want: 'rest' },
    { visibility: 'hidden', focused: true, want: 'rest' },
    { visibility: 'hidden', focused: false, want: 'rest' },
  ] as const)('starts $want when $visibility and focused=$focused', ({ visibility, focused, want }) => {
    setView(visibility, focused);
    stop = watchMotion(window);
    expect(document.documentElement.dataset.motion).toBe(want);
  });

  it('rests on blur and when hidden, and runs again on focus', () => {
    setView('visible', true);
    stop = watchMotion(window);
    const steps: [() => void, string][] = [
      [() => (setView('visible', false), window.dispatchEvent(new Event('blur'))), 'rest'],
      [() => (setView('visible', true), window.dispatchEvent(new Event('focus'))), 'live'],
      [() => (setView('hidden', true), document.dispatchEvent(new Event('visibilitychange'))), 'rest'],
      [() => (setView('visible', true), document.dispatchEvent(new Event('visibilitychange'))), 'live'],
    ];
    for (const [act, want] of steps) {
      vi.restoreAllMocks();
      act();
      expect(document.documentElement.dataset.motion).toBe(want);
    }
  });

  it('stops following once stopped', () => {
    setView('visible', true);
    stop = watchMotion(window);
    stop();
    stop = undefined;
    setView('visible', false);
    window.dispatchEvent(new Event('blur'));
    expect(document.documentElement.dataset.motion).toBe('live');
  });
});
