// The composer's wording and enabling rules, kept out of the JSX.
import { CHANNEL_IDS, isLive, type ChannelId, type ChannelMap } from './model';
import { shieldCounts, type SanitizeReport } from './sanitizer';
import { isChannelCommand } from './store';

export const NO_LIVE_CHANNELS = 'No live channels — revive one to send work.';
export const FINDINGS_NOTE = 'Only the category was logged — never the content.';

export const isAppleAgent = (userAgent: string) => /Mac|iPhone|iPad/.test(userAgent);

export function composerPlaceholder(userAgent: string): string {
  return `Give your agents a task…  (${isAppleAgent(userAgent) ? '⌘↵' : 'Ctrl+↵'} to send)`;
}

/** The selected channels that are live, in table order. */
export function liveTargets(channels: ChannelMap, targets: ReadonlySet<ChannelId>): ChannelId[] {
  return CHANNEL_IDS.filter((id) => targets.has(id) && isLive(channels[id]));
}

export function footerText(liveCount: number): string {
  return liveCount === 0 ? 'Pick a channel' : `→ ${liveCount} channel${liveCount > 1 ? 's' : ''}`;
}

/** What the shield did: "2 cleaned (invisible characters, look-alike letters) · 1 flagged and sent as typed". */
export function findingsHeading(report: Pick<SanitizeReport, 'types' | 'threatCount' | 'stripped'>): string {
  const { cleaned, flagged } = shieldCounts(report);
  const parts: string[] = [];
  if (cleaned > 0) parts.push(`${cleaned} cleaned (invisible characters, look-alike letters)`);
  if (flagged > 0) parts.push(`${flagged} flagged and ${report.stripped ? 'removed before send' : 'sent as typed'}`);
  return parts.join(' · ');
}

/** How the text was sent, and that nothing of it was logged. */
export function findingsNote(report: Pick<SanitizeReport, 'types' | 'threatCount' | 'stripped'>): string {
  const { flagged } = shieldCounts(report);
  if (flagged === 0) return `The cleaned text was sent. ${FINDINGS_NOTE}`;
  if (report.stripped) return `The flagged phrases were removed from the text sent (STRIP FLAGGED). ${FINDINGS_NOTE}`;
  return `Flagged phrases were sent as you typed them; turn on STRIP FLAGGED to remove them. ${FINDINGS_NOTE}`;
}

export function canSend(text: string, sending: boolean, liveCount: number): boolean {
  return /\S/.test(text) && !sending && (liveCount > 0 || isChannelCommand(text));
}
