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
