// Sending a task: channel-command shortcut, sanitizer, one concurrent request per
// target, each answer merged into the state current when it arrives, then the review.
import { errorKind, type DispatchRequest, type StreamResult } from '../backend';
import { errorText } from '../store/errorText';
import { auditResponse, selectAuditors, WITHHELD_PREFIX, type AuditVerdict } from './auditor';
import { parseChannelCommand } from './channelCommands';
import { maxTokensFor, reviewersFor } from './fuses';
import {
  channelModel,
  isTripped,
  pushHistory,
  withChannel,
  without,
  type ChannelId,
  type ChannelState,
  type ConsoleState,
  type LiveStream,
  type ReplyMeasures,
} from './model';
import { sanitizePrompt, type SanitizeReport } from './sanitizer';
import { readCustomBlocklist } from './storage';
import type { ConsoleStore, StoreCore } from './store';
import { injectionBlockedEvent, portBlockedEvent } from './telemetry';

export const NO_LOCAL_MODEL = 'No local model detected on this channel';
export const ERROR_PREFIX = '[error] ';
/** A streamed reply whose review could not finish is not shown: nothing unreviewed reaches the strip. */
export const REVIEW_UNFINISHED = '⚠ Review could not finish — response withheld.';

export async function sendPrompt(
  core: StoreCore,
  store: Pick<ConsoleStore, 'applyChannelCommand'>,
  text: string,
  targets: readonly ChannelId[],
): Promise<SanitizeReport> {
  const command = parseChannelCommand(text);
  if (command) {
    store.applyChannelCommand(command);
    return { threats: [], types: [], sanitized: text, threatCount: 0 };
  }

  const report = sanitizePrompt(text);
  const prompt = report.sanitized;
  const unique = [...new Set(targets)];

  if (report.threatCount > 0) {
    for (const id of unique) {
      core.updateChannel(id, (c) => ({ ...c, injectionsBlocked: c.injectionsBlocked + report.threatCount }));
      core.record(injectionBlockedEvent(core.getState(), id, report));
    }
  }

  for (const id of unique)
    core.updateChannel(id, (c) => ({ ...without(c, 'lastResponse', 'lastMeasures', 'stream'), awaiting: true }));

  const maxTokens = maxTokensFor(core.getState().rftLevel);
  const customBlocklist = readCustomBlocklist();
  const one = core.getState().settings.live ? streamOne : dispatchOne;
  await Promise.all(unique.map((id) => one(core, id, prompt, maxTokens, customBlocklist)));
  return report;
}

/** The request for the channel as it is now: its port, its model and the knobs it has set. */
function requestFor(
  c: ChannelState,
  id: ChannelId,
  prompt: string,
  maxTokens: number,
  customBlocklist: number[],
): DispatchRequest {
  const model = channelModel(c);
  if (c.localPort === undefined || model === undefined) throw NO_LOCAL_MODEL;
  const request: DispatchRequest = { channel: id, port: c.localPort, model, prompt, maxTokens, customBlocklist };
  if (c.temperature !== undefined) request.temperature = c.temperature;
  if (c.topP !== undefined) request.topP = c.topP;
  return request;
}

async function dispatchOne(
  core: StoreCore,
  id: ChannelId,
  prompt: string,
  maxTokens: number,
  customBlocklist: number[],
): Promise<void> {
  let reply: string;
  try {
    const start = core.clock.monotonic();
    const request = requestFor(core.getState().channels[id], id, prompt, maxTokens, customBlocklist);
    const result = await core.backend.dispatchLocalRequest(request);

    const totalMs = core.clock.monotonic() - start;
    const elapsed = totalMs / 1000;
    const tps = result.completionTokens > 0 && elapsed > 0 ? result.completionTokens / elapsed : undefined;
    const measures: ReplyMeasures = {
      totalMs,
      completionTokens: result.completionTokens,
      totalTokens: result.totalTokens,
      ...(tps === undefined ? {} : { tps }),
    };
    core.updateChannel(id, (ch) => {
      const n = {
        ...without(ch, 'lastTps'),
        tokens: ch.tokens + result.totalTokens,
        lastResponse: result.text,
        awaiting: false,
        history: pushHistory(ch, { prompt, response: result.text }),
        lastPromptTokens: result.promptTokens,
        lastMeasures: measures,
      };
      return tps === undefined ? n : { ...n, lastTps: tps };
    });
    reply = result.text;
  } catch (e) {
    recordFailure(core, id, prompt, errorText(e), errorKind(e) === 'port_blocked');
    return;
  }

  const reviewers = reviewersFor(core.getState().rftLevel);
  if (reviewers > 0) await review(core, id, prompt, reply, reviewers, customBlocklist);
}

/**
 * One target with LIVE on: the reply streams in (see streaming.ts), the final record
 * settles the counts, and with cross-checking on the text stays hidden until a review
 * passes it.
 */
async function streamOne(
  core: StoreCore,
  id: ChannelId,
  prompt: string,
  maxTokens: number,
  customBlocklist: number[],
): Promise<void> {
  const start = core.clock.monotonic();
  let request: DispatchRequest;
  try {
    request = requestFor(core.getState().channels[id], id, prompt, maxTokens, customBlocklist);
  } catch (e) {
    recordFailure(core, id, prompt, errorText(e), false);
    return;
  }
  const requestId = core.newRequestId(id);
  // Held back only where a review will follow: with no other live channel there is no reviewer.
  const atStart = core.getState();
  const hidden = selectAuditors(atStart.channels, id, reviewersFor(atStart.rftLevel)).length > 0;
  core.updateChannel(id, (c) => ({
    ...c,
    stream: {
      requestId,
      text: '',
      completionTokens: 0,
      counted: 0,
      startMs: start,
      hidden,
      phase: 'streaming',
      trippedAtStart: isTripped(c),
    },
  }));
  core.streams.open(requestId, id);

  let result: StreamResult;
  try {
    result = await core.backend.dispatchLocalStream({ ...request, requestId });
  } catch (e) {
    core.streams.close(requestId);
    core.updateChannel(id, (c) => without(c, 'stream'));
    recordFailure(core, id, prompt, errorText(e), errorKind(e) === 'port_blocked');
    return;
  }
  core.streams.close(requestId);

  const reviewers = reviewersFor(core.getState().rftLevel);
  const underReview =
    hidden && reviewers > 0 && result.text !== '' && selectAuditors(core.getState().channels, id, reviewers).length > 0;
  const now = core.clock.monotonic();
  core.updateChannel(id, (c) => {
    const st = c.stream?.requestId === requestId ? c.stream : undefined;
    const measures = streamMeasures(st, result, start, now);
    const settled: ChannelState = {
      ...without(c, 'lastTps', 'stream'),
      // Deltas already counted their tokens as they came; the record adds the rest (the prompt's).
      tokens: c.tokens + Math.max(0, result.totalTokens - (st?.counted ?? 0)),
      awaiting: false,
      history: pushHistory(c, { prompt, response: result.text, measures }),
      lastPromptTokens: result.promptTokens,
      lastMeasures: measures,
      ...(measures.tps === undefined ? {} : { lastTps: measures.tps }),
    };
    if (!underReview || !st) return { ...settled, lastResponse: result.text };
    const review: LiveStream = {
      ...st,
      text: result.text,
      completionTokens: result.completionTokens,
      phase: 'review',
    };
    return { ...settled, stream: review };
  });
  if (underReview) await review(core, id, prompt, result.text, reviewers, customBlocklist, 'reveal-on-pass');
  // A reviewer that came alive during an open stream reviews it as a one-reply request is.
  else if (!hidden && reviewers > 0) await review(core, id, prompt, result.text, reviewers, customBlocklist);
}

/** The figures of a finished stream: time to first text as seen here, the server's rate when it gave one. */
export function streamMeasures(
  st: LiveStream | undefined,
  result: StreamResult,
  startMs: number,
  nowMs: number,
): ReplyMeasures {
  const totalMs = nowMs - startMs;
  const ttftMs = st?.firstTextMs !== undefined ? st.firstTextMs - startMs : (result.ttftMs ?? undefined);
  const serverTps = result.tokensPerSecond;
  const tps =
    typeof serverTps === 'number' && serverTps > 0
      ? serverTps
      : (st?.tps ??
        (result.completionTokens > 0 && totalMs > 0 ? result.completionTokens / (totalMs / 1000) : undefined));
  return {
    totalMs,
    completionTokens: result.completionTokens,
    totalTokens: result.totalTokens,
    ...(ttftMs === undefined || ttftMs === null ? {} : { ttftMs }),
    ...(tps === undefined ? {} : { tps }),
    ...(result.stopped ? { stopped: st?.stopping ?? 'operator' } : {}),
    ...(result.estimated ? { estimated: true } : {}),
  };
}

function recordFailure(core: StoreCore, id: ChannelId, prompt: string, error: string, blocked: boolean) {
  const line = ERROR_PREFIX + error;
  core.updateChannel(id, (c) => ({
    ...c,
    portsBlocked: c.portsBlocked + (blocked ? 1 : 0),
    lastResponse: line,
    awaiting: false,
    history: pushHistory(c, { prompt, response: line }),
  }));
  if (blocked) core.record(portBlockedEvent(core.getState(), id, error));
}

/**
 * Has up to `count` other live channels review the reply on `addressed`. Never
 * throws: an auditor that fails to answer abandons the review silently.
 */
export async function review(
  core: StoreCore,
  addressed: ChannelId,
  prompt: string,
  reply: string,
  count: number,
  customBlocklist: number[],
  shown: 'already-shown' | 'reveal-on-pass' = 'already-shown',
): Promise<void> {
  const auditors = selectAuditors(core.getState().channels, addressed, count);
  // A held reply leaves review here: shown when it passed, else the notice in its place.
  const settle = (next: ConsoleState, line: string) =>
    shown === 'reveal-on-pass'
      ? withChannel(next, addressed, (c) => ({ ...without(c, 'stream'), lastResponse: line }))
      : next;
  if (auditors.length === 0) {
    core.update((s) => settle(s, reply));
    return;
  }

  const setValidating = (on: boolean) =>
    core.update((s) => {
      const v = new Set(s.validatingChannels);
      if (on) v.add(addressed);
      else v.delete(addressed);
      return { ...s, validatingChannels: v };
    });

  setValidating(true);
  try {
    const settled = await Promise.allSettled(
      auditors.map((a) => auditResponse(core.backend, a, core.getState().channels[a], customBlocklist, prompt, reply)),
    );
    if (settled.some((r) => r.status === 'rejected')) {
      core.update((s) => settle(s, REVIEW_UNFINISHED));
      return;
    }
    const verdicts = settled.map((r) => (r as PromiseFulfilledResult<AuditVerdict>).value);

    core.update((s) => {
      let next = s;
      for (const v of verdicts) {
        if (v.totalTokens > 0) next = withChannel(next, v.auditor, (c) => ({ ...c, tokens: c.tokens + v.totalTokens }));
      }
      const failed = verdicts.find((v) => !v.passed);
      if (failed) next = withChannel(next, addressed, (c) => ({ ...c, lastResponse: WITHHELD_PREFIX + failed.reason }));
      return settle(next, failed ? WITHHELD_PREFIX + failed.reason : reply);
    });
  } catch {
    // A review never fails the send; a held reply stays withheld.
    core.update((s) => settle(s, REVIEW_UNFINISHED));
  } finally {
    setValidating(false);
  }
}
