import { useEffect, useReducer, useRef } from 'react';

// Figures that change with every streamed delta (the token count, the rate) are redrawn at
// most this often while a reply streams: in the software-painted window every spot that
// changes is repainted, and when spots far apart change in one frame the window repaints
// everything between them. Nobody reads a figure at 60 Hz.
export const STREAM_FIGURE_MS = 250;

// A held figure is drawn on its own this long after it was due, if nothing drew it since:
// while a stream flows, the strip's next text draws it, in the frame that repaints the
// strip anyway.
export const STREAM_QUIET_MS = 500;

/**
 * Throttles a figure while `throttle` holds: `value`, or the value shown last if that was
 * shown less than `every` ms ago. A newer value is shown at the next drawing after that, or
 * on its own `STREAM_QUIET_MS` later if nothing draws. With `shared`, the figure changes only
 * at the ends of the `every`-long slots of the page's clock, never in the drawing that brought
 * the new value: every shared figure held in a slot is drawn in the same frame, on a timer,
 * apart from the drawings of the streams' text. A value that appears or goes (undefined on one
 * side) is shown at once.
 */
export function useSteady<T>(value: T, throttle: boolean, every = STREAM_FIGURE_MS, shared = false): T {
  const shown = useRef({ value, at: -Infinity });
  // The slot in which a shared figure's held value came.
  const heldSince = useRef<number | undefined>(undefined);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const prev = shown.current;
  if (Object.is(prev.value, value)) heldSince.current = undefined;
  else {
    const now = performance.now();
    const slot = Math.floor(now / every) * every;
    const show =
      !throttle ||
      prev.value === undefined ||
      value === undefined ||
      (shared ? slot > (heldSince.current ??= slot) : now >= prev.at + every);
    if (show) {
      shown.current = { value, at: now };
      heldSince.current = undefined;
    }
  }
  const behind = !Object.is(shown.current.value, value);
  const due =
    shared && heldSince.current !== undefined ? heldSince.current + every : shown.current.at + every + STREAM_QUIET_MS;
  useEffect(() => {
    if (!behind) return;
    // A moment past the due time, so that the redraw is sure to find the figure due.
    const timer = setTimeout(redraw, Math.max(0, due - performance.now()) + 1);
    return () => clearTimeout(timer);
  }, [behind, due]);
  return shown.current.value;
}
