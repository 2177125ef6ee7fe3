import { CHANNEL_IDS, isArmed, isRunning, type ChannelMap } from '../console/model';

export type RackTone = 'green' | 'amber';

/** The deck's badge: how many channels take work, or what the operator can do next. */
export function rackStatus(channels: ChannelMap): { tone: RackTone; words: string } {
  const live = CHANNEL_IDS.filter((id) => isRunning(channels, id)).length;
  if (live > 0) return { tone: 'green', words: `${live} OF ${CHANNEL_IDS.length} CHANNELS LIVE` };
  // A server answered for these, but each is halted, paused, tripped or held by a solo.
  const found = CHANNEL_IDS.filter((id) => isArmed(channels[id])).length;
  if (found > 0) return { tone: 'amber', words: `NO CHANNEL LIVE — ${found} FOUND, REVIVE OR RESUME ONE` };
  return { tone: 'amber', words: 'NO SERVER FOUND — start one, or SET PORT on a strip' };
}
