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

// One entry per frame while any strip is busy (THINKING, STOP or new text): the gap since
// the frame before and what the strips showed, as counts of strips thinking / streaming
// with text / showing STOP, so a round's start and end can be read frame by frame. Each
// round is led by its epoch time in ms ("@…"). With START_SPLIT run first, each gap is
// followed, in brackets, by the script time of the frame that ended it. READ_TIMELINE
// answers the rounds recorded since the last read, parted by "||".
export const START_TIMELINE = `
  const T = (window.__timeline = { rounds: [], cur: null, last: 0 });
  const raf = window.requestAnimationFrame.bind(window);
  const tick = (t) => {
    const think = document.querySelectorAll('.strip__thinking').length;
    const text = document.querySelectorAll('.strip__text').length;
    const stop = document.querySelectorAll('.strip__stop').length;
    const busy = think + text + stop > 0;
    if (busy && !T.cur) T.cur = ['@' + Date.now()];
    // With START_SPLIT laid first, the script time of the frame before, after the gap.
    const js = window.__split ? window.__split.js - (T.js ?? 0) : undefined;
    T.js = window.__split?.js;
    if (T.cur) T.cur.push([Math.round(t - T.last) + (js === undefined ? '' : '(' + Math.round(js) + ')'), think, text, stop]);
    if (!busy && T.cur) { T.rounds.push(T.cur); T.cur = null; }
    T.last = t;
    raf(tick);
  };
  raf(tick);`;

export const READ_TIMELINE = `
  const T = window.__timeline;
  const rounds = T.rounds;
  T.rounds = [];
  return rounds
    .map((r) => r.map((f) => (typeof f === 'string' ? f : f[0] + ':' + f[1] + '/' + f[2] + '/' + f[3])).join(' '))
    .join(' || ');`;
