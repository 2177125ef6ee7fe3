// Decorative motion (pulsing dots, the breathing mark, blinking knobs) is painted in
// software on every step, so it rests whenever nobody can be looking at it: the window
// hidden, minimised or not focused. The state is published as `data-motion` ("live" or
// "rest") on the root element; app.css pauses decorative animations at rest. Motion that
// carries meaning (a spinner while work runs, a meter following a signal) ignores it.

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
// Published as `data-streaming` on the root element.
export function showStreaming(doc: Document, streaming: boolean): void {
  if (streaming) doc.documentElement.dataset.streaming = '';
  else delete doc.documentElement.dataset.streaming;
}
