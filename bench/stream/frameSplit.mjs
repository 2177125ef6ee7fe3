// Where each streaming frame's time goes, measured in the page: `js` is the frame's
// callbacks and the work they queue (applying the deltas, React's render and commit),
// `layout` the style and layout a read of the boxes' sizes forces after that, and `rest`
// the time to the next frame (painting, handing the picture over, the bridge's events).
// Averages per frame while a strip shows STOP.
export const START_SPLIT = `
  const P = (window.__split = { n: 0, js: 0, layout: 0, rest: 0, lastEnd: 0, lastT: -1 });
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) =>
    raf((t) => {
      const t0 = performance.now();
      const streaming = !!document.querySelector('.strip__stop');
      if (t !== P.lastT) {
        if (P.lastEnd && streaming) { P.rest += t0 - P.lastEnd; P.n++; }
        P.lastT = t;
      }
      cb(t);
      queueMicrotask(() => {
        const t1 = performance.now();
        void document.documentElement.getBoundingClientRect().height;
        for (const e of document.querySelectorAll('.strip__response')) void e.scrollHeight;
        const t2 = performance.now();
        if (streaming) { P.js += t1 - t0; P.layout += t2 - t1; }
        P.lastEnd = t2;
      });
    });`;

/** Answers { js, layout, rest } in ms per frame since the last read, and starts afresh. */
export const READ_SPLIT = `
  const P = window.__split;
  const n = P.n || 1;
  const r = { js: +(P.js / n).toFixed(1), layout: +(P.layout / n).toFixed(1), rest: +(P.rest / n).toFixed(1) };
  Object.assign(P, { n: 0, js: 0, layout: 0, rest: 0 });
  return r;`;
