// Figures the deck and the top bar show, computed from the console state.
import { CHANNEL_IDS, isArmed, type ChannelMap, type ChannelState } from '../console/model';

/** The number of armed channels ÷ 6. */
export function signalFraction(channels: ChannelMap): number {
  return CHANNEL_IDS.filter((id) => isArmed(channels[id])).length / CHANNEL_IDS.length;
}

/** The largest lastTps among the channels that have one; 0 when none has. */
export function highestOutput(channels: ChannelMap): number {
  return CHANNEL_IDS.reduce((max, id) => Math.max(max, channels[id].lastTps ?? 0), 0);
}

/** "OUTPUT" readout: one decimal and " t/s", or a dash at 0. */
export function formatOutput(tps: number): string {
  return tps === 0 ? '—' : `${tps.toFixed(1)} t/s`;
}

/** Strip TPS readout: no decimals from 100 up, else one. */
export function formatTps(tps: number): string {
  return tps >= 100 ? tps.toFixed(0) : tps.toFixed(1);
}

/** Top-bar chip count: thousands with one decimal and "k" above 999, else the number. */
export function formatChipTokens(tokens: number): string {
  return tokens > 999 ? `${(tokens / 1000).toFixed(1)}k` : String(tokens);
}

/** CAP fader readout. */
export function formatCap(cap: number): string {
  return cap === 0 ? 'OFF' : `${cap}k tok`;
}

/** The context meter's fraction, or undefined when no window size is set. */
export function contextFraction(c: ChannelState): number | undefined {
  if (!c.contextWindowSize) return undefined;
  return (c.lastPromptTokens ?? 0) / (c.contextWindowSize * 1000);
}

export interface ModelSummary {
  name: string;
  more: string;
  tooltip: string;
}

/** The first model, " +N" for the others, and the tooltip listing them. */
export function modelSummary(models: readonly string[] | undefined): ModelSummary | undefined {
  if (!models || models.length === 0) return undefined;
  return {
    name: models[0],
    more: models.length > 1 ? ` +${models.length - 1}` : '',
    tooltip: models.length > 1 ? `Loaded: ${models.join(', ')}` : models[0],
  };
}

/** Live spend ÷ cap as a percentage capped at 100; empty when the cap is 0. */
export function capBarPercent(spend: number, cap: number): number {
  if (cap <= 0) return 0;
  return Math.min(100, (spend / cap) * 100);
}

export function capBarColour(percent: number, anyBlown: boolean): 'red' | 'amber' | 'green' {
  if (anyBlown) return 'red';
  return percent > 80 ? 'amber' : 'green';
}
