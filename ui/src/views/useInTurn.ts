import { useEffect, useRef, useState } from 'react';

/**
 * `value` as drawn: when a new stream starts (`streamId` changes to a new id), the value drawn
 * before stays until the stream's turn comes (`takeTurn`, console/streaming.ts), then the
 * newest is drawn.
 * Everything else is drawn at once.
 */
export function useInTurn<T>(value: T, streamId: string | undefined, takeTurn: (turn: () => void) => void): T {
  const [shownId, setShownId] = useState(streamId);
  const drawn = useRef(value);
  const waiting = streamId !== undefined && streamId !== shownId;
  useEffect(() => {
    if (!waiting) return;
    let live = true;
    takeTurn(() => {
      if (live) setShownId(streamId);
    });
    return () => {
      live = false;
    };
  }, [waiting, streamId, takeTurn]);
  if (waiting) return drawn.current;
  drawn.current = value;
  return value;
}
