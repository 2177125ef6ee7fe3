// Streamed replies on the page: routes the back end's `dispatch-delta` events to the
// channel whose stream they belong to, applying them at most once per frame (six fast
// streams then cost one state change per frame, not one per event), and stops a
// stream whose channel's fuse trips while it runs.
import type { DispatchDelta } from '../backend';
import {
  CHANNEL_IDS,
  isTripped,
  withChannel,
  without,
  type ChannelId,
  type ChannelState,
  type StopCause,
} from './model';
import { replyView } from './replyView';
import type { StoreCore } from './store';

/** Runs the callback at the next frame (or a little later when frames are not drawn). */
export type FrameScheduler = (callback: () => void) => void;

// A hidden window draws no frames; the timer keeps fuses acting on streams it cannot see.
const HIDDEN_WINDOW_FLUSH_MS = 250;

export const nextFrame: FrameScheduler = (callback) => {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    callback();
  };
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(once);
  setTimeout(once, HIDDEN_WINDOW_FLUSH_MS);
};

export interface StreamRouter {
  /** Starts taking the stream's deltas for the channel (which already holds the stream). */
  open(requestId: string, id: ChannelId): void;
  /** Applies what is still pending for the stream and stops taking its deltas. */
  close(requestId: string): void;
  /** Asks the back end to end the channel's running stream; false when none runs. */
  stop(id: ChannelId, cause: StopCause): boolean;
  /**
   * Runs `turn` in a frame of its own, in which no stream's text is drawn: a strip taking its
   * new stream's look, or its finished reply's (see below). Turns go first, one a frame, in
   * the order asked, from the frame after the one that draws what asked for them (a send, a
   * stream's end).
   */
  takeTurn(turn: () => void): void;
}

interface Pending {
  text: string;
  completionTokens: number;
  /** Arrival of the first non-empty text in this batch, and the count it carried. */
  firstAt?: number;
  firstTokens?: number;
  lastAt: number;
  /** Arrival of the oldest delta waiting in this batch. */
  since: number;
}

// A send that starts several streams changes the look of every target strip at once (THINKING,
// STOP, the figures) along with the composer's. Drawn in one frame, those changes lie all
// over the window, which then repaints nearly all of itself (about 90 ms here, against 15 to
// 20 for one strip); drawn alongside another strip's text, the window repaints all that lies
// between the two. So the strips take their new stream's look in turns, one a frame with
// nothing else, starting the frame after the send's own. A stream's end is the same: the
// finished reply, drawn in the frame that brings another strip's text, repainted all between
// the two (40 to 80 ms here), so the strip takes it in a turn as well.
//
// Streams whose text is drawn in one frame, the one waiting longest first; the others wait
// their turn. The window paints in software and repaints each changed reply box; six boxes
// changing in one frame cost about three frames' time (the frame rate of six streams rose
// from 36 to 50 a second going from two a frame to one). With six streams each strip then
// takes its text eight times a second or so, with fewer more often.
export const STREAMS_PER_FRAME = 1;

type RouterCore = Pick<StoreCore, 'getState' | 'update' | 'updateChannel' | 'clock' | 'backend'>;

export function createStreamRouter(core: RouterCore, frame: FrameScheduler = nextFrame): StreamRouter {
  const owners = new Map<string, ChannelId>();
  const pending = new Map<string, Pending>();
  let unlisten: (() => void) | undefined;
  let scheduled = false;
  const turns: Array<() => void> = [];
  // Frames to let pass before the next turn.
  let turnsIdle = 0;

  function onDelta(delta: DispatchDelta) {
    if (!owners.has(delta.requestId) || typeof delta.text !== 'string') return;
    const now = core.clock.monotonic();
    const tokens = Number.isFinite(delta.completionTokens) ? delta.completionTokens : 0;
    const p = pending.get(delta.requestId) ?? { text: '', completionTokens: 0, lastAt: now, since: now };
    p.text += delta.text;
    p.completionTokens = Math.max(p.completionTokens, tokens);
    if (p.firstAt === undefined && delta.text !== '') {
      p.firstAt = now;
      p.firstTokens = tokens;
    }
    p.lastAt = now;
    pending.set(delta.requestId, p);
    schedule();
  }

  function schedule() {
    if (scheduled || (pending.size === 0 && turns.length === 0)) return;
    scheduled = true;
    frame(() => {
      scheduled = false;
      if (turns.length > 0) {
        if (turnsIdle > 0) turnsIdle--;
        else turns.shift()!();
      } else {
        const due = [...pending].sort(([, a], [, b]) => a.since - b.since).slice(0, STREAMS_PER_FRAME);
        flush(new Set(due.map(([rid]) => rid)));
      }
      schedule();
    });
  }

  /** Applies the pending deltas of these streams in one change of the state. */
  function flush(only: ReadonlySet<string>) {
    const batch = [...pending].filter(([rid]) => only.has(rid));
    if (batch.length === 0) return;
    for (const [rid] of batch) pending.delete(rid);
    core.update((s) => {
      let next = s;
      for (const [rid, p] of batch) {
        const id = owners.get(rid);
        if (id !== undefined) next = withChannel(next, id, (c) => applyDelta(c, rid, p));
      }
      return next;
    });
    stopTripped();
  }

  /** A fuse that tripped during a stream ends that stream; one tripped before it began does not. */
  function stopTripped() {
    const channels = core.getState().channels;
    for (const id of new Set(owners.values())) {
      const st = channels[id].stream;
      if (st && !st.trippedAtStart && isTripped(channels[id])) router.stop(id, 'fuse');
    }
  }

  const router: StreamRouter = {
    takeTurn(turn) {
      if (turns.length === 0) turnsIdle = 1;
      turns.push(turn);
      schedule();
    },
    open(requestId, id) {
      owners.set(requestId, id);
      unlisten ??= core.backend.onDispatchDelta(onDelta);
    },
    close(requestId) {
      flush(new Set([requestId]));
      owners.delete(requestId);
      if (owners.size === 0 && unlisten) {
        unlisten();
        unlisten = undefined;
      }
    },
    stop(id, cause) {
      const st = core.getState().channels[id].stream;
      if (!st || st.phase !== 'streaming' || st.stopping !== undefined) return false;
      const { requestId } = st;
      core.updateChannel(id, (c) =>
        c.stream?.requestId === requestId ? { ...c, stream: { ...c.stream, stopping: cause } } : c,
      );
      // The answer of the stream itself reports the end. False means the back end holds no such
      // stream (ended already, or not yet started when STOP was pressed): STOP is offered again.
      void (async () => core.backend.dispatchStop(requestId))()
        .then((found) => {
          if (found) return;
          core.updateChannel(id, (c) =>
            c.stream?.requestId === requestId && c.stream.phase === 'streaming'
              ? { ...c, stream: without(c.stream, 'stopping') }
              : c,
          );
        })
        .catch(() => {});
      return true;
    },
  };
  return router;
}

/** The channel with one batch of its stream's text and count applied; its token count grows with it. */
export function applyDelta(c: ChannelState, requestId: string, p: Pending): ChannelState {
  const st = c.stream;
  if (!st || st.requestId !== requestId || st.phase !== 'streaming') return c;
  const completionTokens = Math.max(st.completionTokens, p.completionTokens);
  const firstTextMs = st.firstTextMs ?? p.firstAt;
  const firstTokens = st.firstTokens ?? p.firstTokens;
  let tps = st.tps;
  if (
    firstTextMs !== undefined &&
    firstTokens !== undefined &&
    p.lastAt > firstTextMs &&
    completionTokens > firstTokens
  )
    tps = (completionTokens - firstTokens) / ((p.lastAt - firstTextMs) / 1000);
  const stream = {
    ...st,
    text: st.text + p.text,
    completionTokens,
    counted: completionTokens,
    ...(firstTextMs === undefined ? {} : { firstTextMs }),
    ...(firstTokens === undefined ? {} : { firstTokens }),
    ...(tps === undefined ? {} : { tps }),
  };
  return { ...c, tokens: c.tokens + Math.max(0, completionTokens - st.counted), stream };
}

/** Channels whose reply is streaming in now. */
export const streamingChannels = (channels: Readonly<Record<ChannelId, ChannelState>>): ChannelId[] =>
  CHANNEL_IDS.filter((id) => channels[id].stream?.phase === 'streaming');

/** What the page shows of the streams: none, streams all still waiting for text, or some text. */
export type StreamingShown = 'none' | 'waiting' | 'text';

export function streamingShown(channels: Readonly<Record<ChannelId, ChannelState>>): StreamingShown {
  if (CHANNEL_IDS.some((id) => replyView(channels[id]).kind === 'streaming')) return 'text';
  return streamingChannels(channels).length > 0 ? 'waiting' : 'none';
}
