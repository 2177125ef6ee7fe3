// RFT levels, budget figures, the fuse pass and token resets. Pure functions over
// ConsoleState; the store applies the fuse pass after every change of the channels or
// of the master bus cap.
import {
  CHANNEL_IDS,
  CHANNELS,
  isTripped,
  withChannel,
  withEveryChannel,
  type ChannelId,
  type ChannelState,
  type ConsoleState,
} from './model';

export type RftMode = 'ECONOMY' | 'BALANCED' | 'INTENSIVE';

interface RftLevel {
  mode: RftMode;
  reviewers: number;
  maxTokens: number;
}

const RFT_LEVELS: Record<number, RftLevel> = {
  1: { mode: 'ECONOMY', reviewers: 0, maxTokens: 200 },
  2: { mode: 'ECONOMY', reviewers: 0, maxTokens: 200 },
  3: { mode: 'BALANCED', reviewers: 1, maxTokens: 400 },
  4: { mode: 'INTENSIVE', reviewers: 2, maxTokens: 700 },
  5: { mode: 'INTENSIVE', reviewers: 3, maxTokens: 1000 },
};

export function clampRftLevel(level: number): number {
  if (!Number.isFinite(level)) return 3;
  return Math.min(5, Math.max(1, Math.round(level)));
}

const rft = (level: number) => RFT_LEVELS[clampRftLevel(level)];
export const rftModeLabel = (level: number): RftMode => rft(level).mode;
export const reviewersFor = (level: number): number => rft(level).reviewers;
/** The reply limit sent with every request to an addressed channel. */
export const maxTokensFor = (level: number): number => rft(level).maxTokens;

/** The line under the RFT dial. */
export function rftDescription(level: number): string {
  const n = reviewersFor(level);
  if (n === 0) return 'Lightweight fast inference path — no cross-check, fastest and cheapest.';
  return (
    `${n} independent channel${n > 1 ? 's' : ''} review${n === 1 ? 's' : ''} the response before it's shown — ` +
    'on your own local servers, spending their tokens. All must agree, or the response is withheld.'
  );
}

// ---- Budget figures ------------------------------------------------------------------

export const windowUsage = (c: ChannelState) => c.tokens - (c.budgetOffset ?? 0);
export const tokenLimit = (c: ChannelState) => c.agentCap * 1000;

export function liveSpend(state: Pick<ConsoleState, 'channels' | 'tokenPriceRates'>): number {
  return CHANNEL_IDS.reduce((sum, id) => sum + windowUsage(state.channels[id]) * state.tokenPriceRates[id], 0);
}

export function lifetimeSpend(state: Pick<ConsoleState, 'channels' | 'tokenPriceRates'>): number {
  return CHANNEL_IDS.reduce((sum, id) => sum + state.channels[id].tokens * state.tokenPriceRates[id], 0);
}

/** The tripwire banner's words: which fuse tripped, so a token fuse at $0 spent is not called a budget cap. */
export function tripwireText(state: Pick<ConsoleState, 'channels' | 'stopLossCap'>): string {
  const fused = CHANNELS.filter((c) => state.channels[c.id].stopLossBlown).map((c) => c.label);
  const causes = [
    CHANNEL_IDS.some((id) => state.channels[id].globalBlown) ? `Master bus cap of $${state.stopLossCap} reached` : '',
    fused.length > 0 ? `Token fuse tripped on ${fused.join(', ')}` : '',
  ].filter((c) => c !== '');
  const what = causes.length > 0 ? causes.join('; ') : 'A fuse tripped';
  return `STOP-LOSS TRIPWIRE — ${what}. Affected channels paused in place. Reset individually via channel strip or all at once.`;
}

// ---- Fuse pass -----------------------------------------------------------------------

/**
 * Trips the per-channel fuses and the master bus cap. A fuse trips once per budget
 * window: a channel already marked is not paused again until a token reset.
 */
export function applyFusePass(state: ConsoleState): ConsoleState {
  const busFires = state.stopLossCap > 0 && liveSpend(state) >= state.stopLossCap;
  const next = withEveryChannel(state, (c) => {
    let n = c;
    if (c.agentCap > 0 && windowUsage(c) >= tokenLimit(c) && c.active && !c.stopLossBlown) {
      n = { ...n, paused: true, stopLossBlown: true };
    }
    if (busFires && c.active && !c.globalBlown) {
      n = { ...n, paused: true, globalBlown: true };
    }
    return n;
  });
  if (next === state) return state;
  return { ...next, anyBlown: CHANNEL_IDS.some((id) => isTripped(next.channels[id])) };
}

function resetChannel(c: ChannelState): ChannelState {
  return { ...c, stopLossBlown: false, globalBlown: false, paused: false, budgetOffset: c.tokens };
}

/** Token reset of one channel, or of every channel when none is given. */
export function resetStopLoss(state: ConsoleState, id?: ChannelId): ConsoleState {
  if (id === undefined) {
    return { ...withEveryChannel(state, resetChannel), anyBlown: false };
  }
  const next = withChannel(state, id, resetChannel);
  return {
    ...next,
    anyBlown: CHANNEL_IDS.some((other) => other !== id && isTripped(next.channels[other])),
  };
}
