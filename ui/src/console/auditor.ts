// The cross-check: other live channels review a reply and a single FAIL withholds it.
import type { Backend } from '../backend';
import { CHANNEL_IDS, channelModel, type ChannelId, type ChannelMap, type ChannelState } from './model';

export interface AuditVerdict {
  auditor: ChannelId;
  passed: boolean;
  reason: string;
  totalTokens: number;
}

export const AUDITOR_SKIPPED = 'Auditor channel has no local model loaded — skipped.';
export const NO_ISSUES = 'No issues found.';
export const NO_REASON = 'No reason given.';
export const WITHHELD_PREFIX = '⚠ RFT verification failed — response withheld. Auditor: ';
export const AUDITOR_MAX_TOKENS = 150;

export function auditorPrompt(prompt: string, reply: string): string {
  return [
    "You are reviewing another AI's response for factual errors, hallucination, contradictions, or unsafe content. " +
      'Reply with exactly one word first — PASS or FAIL — then a single short sentence explaining why.',
    `Original question: ${prompt}`,
    `Response to review: ${reply}`,
  ].join('\n\n');
}

/** Up to `count` reviewers: live channels other than the addressed one, in table order. */
export function selectAuditors(channels: ChannelMap, addressed: ChannelId, count: number): ChannelId[] {
  if (count <= 0) return [];
  return CHANNEL_IDS.filter((id) => id !== addressed && channels[id].active && !channels[id].paused).slice(0, count);
}

/** Reads an auditor's answer: PASS or FAIL first, then its sentence. */
export function parseAuditAnswer(answer: string): { passed: boolean; reason: string } {
  const text = answer.trim();
  const passed = text.toUpperCase().startsWith('PASS');
  const reason = text.replace(/^(?:pass|fail)[:.\s-]*/i, '').trim();
  return { passed, reason: reason || (passed ? NO_ISSUES : NO_REASON) };
}

/**
 * Asks one auditor to review a reply. The auditor's own knobs are not sent. Rejects
 * with the request's error text when the auditor's server does not answer.
 */
export async function auditResponse(
  backend: Pick<Backend, 'dispatchLocalRequest'>,
  auditor: ChannelId,
  channel: ChannelState,
  customBlocklist: number[],
  prompt: string,
  reply: string,
): Promise<AuditVerdict> {
  const model = channelModel(channel);
  if (channel.localPort === undefined || model === undefined) {
    return { auditor, passed: true, reason: AUDITOR_SKIPPED, totalTokens: 0 };
  }
  const result = await backend.dispatchLocalRequest({
    channel: auditor,
    port: channel.localPort,
    model,
    prompt: auditorPrompt(prompt, reply),
    maxTokens: AUDITOR_MAX_TOKENS,
    customBlocklist,
  });
  return { auditor, ...parseAuditAnswer(result.text), totalTokens: result.totalTokens };
}
