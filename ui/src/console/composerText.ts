// The composer's wording and enabling rules, kept out of the JSX.
import { CHANNEL_IDS, isLive, type ChannelId, type ChannelMap } from './model';
import { isChannelCommand } from './store';

export const NO_LIVE_CHANNELS = 'No live channels — revive one to send work.';
export const FINDINGS_NOTE = 'The cleaned text was sent. Only the category was logged — never the content.';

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

export function findingsHeading(count: number): string {
  return `${count} issue${count > 1 ? 's' : ''} neutralised before send`;
}

export function canSend(text: string, sending: boolean, liveCount: number): boolean {
  return /\S/.test(text) && !sending && (liveCount > 0 || isChannelCommand(text));
}
