// What a strip's reply box shows, decided from the channel alone (the view only draws it).
import type { ChannelState, StopCause } from './model';

export type ReplyView =
  | { kind: 'none' }
  | { kind: 'hidden' }
  | { kind: 'thinking' }
  | { kind: 'streaming'; text: string }
  /** Cross-checking holds the text back; only its growing token count is shown. */
  | { kind: 'review'; tokens: number }
  | { kind: 'reply'; text: string; stopped?: StopCause };

export function replyView(c: ChannelState): ReplyView {
  const st = c.stream;
  if (c.lastResponse === undefined && !c.awaiting && !st) return { kind: 'none' };
  if (c.muted) return { kind: 'hidden' };
  if (st) {
    if (st.hidden || st.phase === 'review') return { kind: 'review', tokens: st.completionTokens };
    return st.text === '' ? { kind: 'thinking' } : { kind: 'streaming', text: st.text };
  }
  if (c.awaiting) return { kind: 'thinking' };
  const text = c.lastResponse ?? '';
  const stopped = c.lastMeasures?.stopped;
  return stopped === undefined ? { kind: 'reply', text } : { kind: 'reply', text, stopped };
}

/** The words beside a stopped reply. */
export const STOPPED_NOTE: Record<StopCause, string> = {
  operator: 'STOPPED',
  fuse: 'STOPPED — FUSE TRIPPED',
};

/** The figures beside a reply, caption and value: the live ones while it streams, else those kept with it. */
export function measureReadouts(c: ChannelState): Array<[string, string]> {
  const st = c.stream;
  if (st?.phase === 'streaming') {
    // The same four as a finished reply shows, from the start: the bar then keeps its lines
    // while the figures come in and when the reply ends, and the strip its height (a strip
    // that grew would move the whole deck and repaint the window). The time is known once
    // the reply is whole; the count is the tokens streamed so far.
    return [
      ['TTFT', st.firstTextMs === undefined ? '…' : formatMs(st.firstTextMs - st.startMs)],
      ['T/S', st.tps === undefined ? '…' : formatRate(st.tps)],
      ['TIME', '…'],
      ['TOK', String(st.completionTokens)],
    ];
  }
  const m = c.lastMeasures;
  if (!m || st) return [];
  const out: Array<[string, string]> = [];
  if (m.ttftMs !== undefined) out.push(['TTFT', formatMs(m.ttftMs)]);
  if (m.tps !== undefined) out.push(['T/S', formatRate(m.tps)]);
  out.push(['TIME', formatMs(m.totalMs)]);
  out.push(['TOK', `${m.completionTokens}${m.estimated ? '≈' : ''}`]);
  return out;
}

/** Milliseconds below a second, else seconds with one decimal. */
export const formatMs = (ms: number) =>
  ms < 1000 ? `${Math.max(0, Math.round(ms))} ms` : `${(ms / 1000).toFixed(1)} s`;
const formatRate = (tps: number) => (tps >= 100 ? tps.toFixed(0) : tps.toFixed(1));
