import { useEffect, useRef, useState } from 'react';

/**
 * `value` as drawn. A strip's stream changes its look in steps: its start (THINKING and STOP),
 * a review, its end (the finished reply, COPY). `step` names the step the value is at, undefined
 * when no stream is on the strip; when it changes, the value drawn before stays until the
 * strip's turn comes (`takeTurn`, console/streaming.ts), then the newest is drawn. Everything
 * else is drawn at once. Answers the value drawn, and whether it is an earlier one held.
 */
export function useInTurn<T>(
  value: T,
  step: string | undefined,
  takeTurn: (turn: () => void) => void,
): [shown: T, held: boolean] {
  const [shownStep, setShownStep] = useState(step);
  const drawn = useRef(value);
  const waiting = step !== shownStep;
  useEffect(() => {
    if (!waiting) return;
    let live = true;
    takeTurn(() => {
      if (live) setShownStep(step);
    });
    return () => {
      live = false;
    };
  }, [waiting, step, takeTurn]);
  if (waiting) return [drawn.current, true];
  drawn.current = value;
  return [value, false];
}
