// Counted in the page: frames drawn and dispatch-delta events delivered while any strip
// streams (shows STOP), with the longest gap between two frames. Start it with
// `driver.execute(START_FRAME_COUNT)`; `driver.execute(STOP_FRAME_COUNT)` ends it and
// answers { frames, events, streamingMs, maxGap }.
export const START_FRAME_COUNT = `
  const m = (window.__bench = { frames: 0, events: 0, streamingMs: 0, last: null, on: true, maxGap: 0 });
  m.unlisten = window.__BASTION_ANVIL__.listen('dispatch-delta', () => { if (m.last !== null) m.events++; });
  const tick = (t) => {
    if (!m.on) return;
    const streaming = !!document.querySelector('.strip__stop');
    if (streaming && m.last !== null) { m.frames++; m.streamingMs += t - m.last; m.maxGap = Math.max(m.maxGap, t - m.last); }
    m.last = streaming ? t : null;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;

export const STOP_FRAME_COUNT = `const m = window.__bench; m.on = false; m.unlisten(); return m;`;
