// Sending a task: channel-command shortcut, sanitizer, one concurrent request per
// target, each answer merged into the state current when it arrives, then the review.
import { errorKind, type DispatchRequest } from '../backend';
import { errorText } from '../store/errorText';
import { auditResponse, selectAuditors, WITHHELD_PREFIX, type AuditVerdict } from './auditor';
import { parseChannelCommand } from './channelCommands';
import { maxTokensFor, reviewersFor } from './fuses';
import { firstModel, pushHistory, withChannel, without, type ChannelId } from './model';
import { sanitizePrompt, type SanitizeReport } from './sanitizer';
import { readCustomBlocklist } from './storage';
import type { ConsoleStore, StoreCore } from './store';
import { injectionBlockedEvent, portBlockedEvent } from './telemetry';

export const NO_LOCAL_MODEL = 'No local model detected on this channel';
export const ERROR_PREFIX = '[error] ';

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

  for (const id of unique) core.updateChannel(id, (c) => ({ ...without(c, 'lastResponse'), awaiting: true }));

  const maxTokens = maxTokensFor(core.getState().rftLevel);
  const customBlocklist = readCustomBlocklist();
  await Promise.all(unique.map((id) => dispatchOne(core, id, prompt, maxTokens, customBlocklist)));
  return report;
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
    const c = core.getState().channels[id];
    const model = firstModel(c);
    if (c.localPort === undefined || model === undefined) throw NO_LOCAL_MODEL;
    const request: DispatchRequest = { channel: id, port: c.localPort, model, prompt, maxTokens, customBlocklist };
    if (c.temperature !== undefined) request.temperature = c.temperature;
    if (c.topP !== undefined) request.topP = c.topP;
    const result = await core.backend.dispatchLocalRequest(request);

    const elapsed = (core.clock.monotonic() - start) / 1000;
    const tps = result.completionTokens > 0 && elapsed > 0 ? result.completionTokens / elapsed : undefined;
    core.updateChannel(id, (ch) => {
      const n = {
        ...without(ch, 'lastTps'),
        tokens: ch.tokens + result.totalTokens,
        lastResponse: result.text,
        awaiting: false,
        history: pushHistory(ch, { prompt, response: result.text }),
        lastPromptTokens: result.promptTokens,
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
): Promise<void> {
  const auditors = selectAuditors(core.getState().channels, addressed, count);
  if (auditors.length === 0) return;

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
    if (settled.some((r) => r.status === 'rejected')) return;
    const verdicts = settled.map((r) => (r as PromiseFulfilledResult<AuditVerdict>).value);

    core.update((s) => {
      let next = s;
      for (const v of verdicts) {
        if (v.totalTokens > 0) next = withChannel(next, v.auditor, (c) => ({ ...c, tokens: c.tokens + v.totalTokens }));
      }
      const failed = verdicts.find((v) => !v.passed);
      if (failed) next = withChannel(next, addressed, (c) => ({ ...c, lastResponse: WITHHELD_PREFIX + failed.reason }));
      return next;
    });
  } catch {
    // A review never fails the send.
  } finally {
    setValidating(false);
  }
}
