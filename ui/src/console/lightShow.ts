// The three-second light show: tokens climb on every active channel, channel 3 trips
// its fuse, and at the end every channel is put back exactly as it was.
import { CHANNEL_IDS, cloneChannels, withChannel, withEveryChannel } from './model';
import type { StoreCore } from './store';

export const LIGHT_SHOW_MS = 3000;
export const LIGHT_SHOW_FRAME_MS = 60;

export function runLightShow(core: Pick<StoreCore, 'getState' | 'update' | 'clock'>): void {
  if (core.getState().demoRunning) return;
  const saved = cloneChannels(core.getState().channels);
  core.update((s) => ({ ...s, demoRunning: true }));
  const start = core.clock.monotonic();

  const timer = setInterval(() => {
    const p = Math.min(1, (core.clock.monotonic() - start) / LIGHT_SHOW_MS);
    if (p >= 1) {
      clearInterval(timer);
      core.update((s) => ({ ...s, channels: cloneChannels(saved), anyBlown: false, demoRunning: false }));
      return;
    }
    core.update((s) => {
      let next = withEveryChannel(s, (c, id) => {
        if (!c.active) return c;
        const i = CHANNEL_IDS.indexOf(id);
        const step = (40 + 26 * i) * (1 + 0.35 * Math.sin(9 * p + 1.3 * i));
        return { ...c, tokens: Math.round(c.tokens + step) };
      });
      if (p > 0.62 && !next.channels.local3.stopLossBlown) {
        next = withChannel(next, 'local3', (c) => ({ ...c, paused: true, stopLossBlown: true }));
        next = { ...next, anyBlown: true };
      }
      return next;
    });
  }, LIGHT_SHOW_FRAME_MS);
}
