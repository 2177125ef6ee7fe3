// Decorative motion (pulsing dots, the breathing mark, blinking knobs) is painted in
// software on every step, so it rests whenever nobody can be looking at it: the window
// hidden, minimised or not focused. The state is published as `data-motion` ("live" or
// "rest") on the root element; app.css pauses decorative animations at rest. Motion that
// carries meaning (a spinner while work runs, a meter following a signal) ignores it.

import type { ConsoleState } from './console/model';
import { streamingShown, type StreamingShown } from './console/streaming';

export type MotionState = 'live' | 'rest';

export function motionState(doc: Document): MotionState {
  return doc.visibilityState === 'visible' && doc.hasFocus() ? 'live' : 'rest';
}

// Keeps `data-motion` on the document's root up to date; returns the function that stops.
export function watchMotion(win: Window = window): () => void {
  const doc = win.document;
  const update = () => {
    doc.documentElement.dataset.motion = motionState(doc);
  };
  update();
  win.addEventListener('focus', update);
  win.addEventListener('blur', update);
  doc.addEventListener('visibilitychange', update);
  return () => {
    win.removeEventListener('focus', update);
    win.removeEventListener('blur', update);
    doc.removeEventListener('visibilitychange', update);
  };
}

// While replies stream, the growing text shows the work, and each step of a decorative
// animation elsewhere widens what the window repaints in that frame from the changed reply
// boxes to most of the page: the deck's steady decorations (app.css names them) rest then.
// Once a reply's text is in sight, so do the spinners of the strips still waiting for their
// first text: their every step would repaint all that lies between them and the strip whose
// text grows. Published on the root element as `data-streaming`, "text" in the second case.
function showStreaming(doc: Document, streaming: StreamingShown): void {
  const root = doc.documentElement;
  if (streaming === 'none') delete root.dataset.streaming;
  else root.dataset.streaming = streaming === 'text' ? 'text' : '';
}

/**
 * Keeps `data-streaming` on the document's root following the store's streams, straight from
 * its changes rather than through a component: a view following it would render again at each
 * send, first text and end, frames that already carry the strips' new look. Returns the
 * function that stops following and clears the mark.
 */
export function followStreaming(
  doc: Document,
  store: { getState(): Pick<ConsoleState, 'channels'>; subscribe(listener: () => void): () => void },
): () => void {
  let shown: StreamingShown | undefined;
  const follow = () => {
    const now = streamingShown(store.getState().channels);
    if (now === shown) return;
    shown = now;
    showStreaming(doc, now);
  };
  follow();
  const stop = store.subscribe(follow);
  return () => {
    stop();
    showStreaming(doc, 'none');
  };
}
