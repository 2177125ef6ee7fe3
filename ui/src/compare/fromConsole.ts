// From the console to a kept run: each target's reply, its state and the measures the
// console took, read once the whole send has finished.
import { WITHHELD_PREFIX, selectAuditors } from '../console/auditor';
import { ERROR_PREFIX, REVIEW_UNFINISHED } from '../console/dispatch';
import { reviewersFor } from '../console/fuses';
import { channelModel, type ChannelId, type ConsoleState } from '../console/model';
import type { ConsoleStore, SettledSend } from '../console/store';
import type { RunReply } from './model';
import type { CompareStore } from './store';

/** The reply the strip holds for this send: the shown text, or the one a review withheld. */
function sentText(state: ConsoleState, id: ChannelId, prompt: string): string {
  const last = state.channels[id].history?.at(-1);
  return last !== undefined && last.prompt === prompt ? last.response : '';
}

/** One target's outcome, as its strip shows it now. */
export function replyOf(state: ConsoleState, id: ChannelId, prompt: string): RunReply {
  const c = state.channels[id];
  const m = c.lastMeasures;
  const shown = c.lastResponse ?? '';
  const base: RunReply = {
    channel: id,
    model: channelModel(c) ?? '',
    text: sentText(state, id, prompt),
    state: m?.stopped ? 'stopped' : 'done',
    review: '',
    ttftMs: m?.ttftMs ?? null,
    tokensPerSecond: m?.tps ?? null,
    promptTokens: m ? (c.lastPromptTokens ?? 0) : 0,
    completionTokens: m?.completionTokens ?? 0,
    totalTokens: m?.totalTokens ?? 0,
    durationMs: m?.totalMs ?? null,
  };
  if (shown.startsWith(ERROR_PREFIX) || (m === undefined && shown === ''))
    return { ...base, text: '', state: 'error', error: shown.slice(ERROR_PREFIX.length) || 'No reply' };
  if (shown.startsWith(WITHHELD_PREFIX)) return { ...base, state: 'withheld', review: 'fail' };
  if (shown === REVIEW_UNFINISHED) return { ...base, state: 'withheld' };
  const reviewers = reviewersFor(state.rftLevel);
  const reviewed = reviewers > 0 && selectAuditors(state.channels, id, reviewers).length > 0;
  return reviewed ? { ...base, review: 'pass' } : base;
}

/** Every target's outcome, in the order they were sent to. */
export const repliesOf = (send: SettledSend): RunReply[] =>
  send.targets.map((id) => replyOf(send.state, id, send.prompt));

/** Keeps every finished send of the console as a run; returns the unsubscribe. */
export function keepSettledSends(console: Pick<ConsoleStore, 'onSendSettled'>, compare: CompareStore): () => void {
  return console.onSendSettled(
    (send) => void compare.keepSend({ prompt: send.prompt, at: send.startedAt, replies: repliesOf(send) }),
  );
}
