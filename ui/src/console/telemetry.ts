// The console's own ledger events: token ticks, sanitized prompts and Port Director
// refusals. Appends are fire-and-forget; without the desktop back end they do nothing.
// While a webhook address is stored, the blocked-threat events go to it as well.
import type { Backend, TelemetryEvent } from '../backend';
import type { ChannelId, ConsoleState } from './model';
import { readSiemWebhookUrl } from './storage';

export type ConsoleEventType = 'token_tick' | 'injection_blocked' | 'port_blocked';

/** An event before the appender gives it its id and time. */
export type ConsoleEventDraft = Omit<TelemetryEvent, 'id' | 'created_at'>;

export interface EventClock {
  /** Milliseconds since the Unix epoch. */
  now(): number;
  /** A number in [0, 1). */
  random(): number;
}

export const systemClock: EventClock = { now: () => Date.now(), random: () => Math.random() };

/** "evt_" + epoch milliseconds + "_" + up to eight random base-36 characters. */
export function makeEventId(nowMs: number, random: number): string {
  return `evt_${nowMs}_${random.toString(36).slice(2, 10)}`;
}

export function completeEvent(draft: ConsoleEventDraft, clock: EventClock = systemClock): TelemetryEvent {
  const now = clock.now();
  const { session_id, model, event_type, tokens_consumed, cost_usd, rft_level, wandb_mode, metadata } = draft;
  return {
    id: makeEventId(now, clock.random()),
    created_at: new Date(now).toISOString(),
    session_id,
    model,
    event_type,
    tokens_consumed,
    cost_usd,
    rft_level,
    wandb_mode,
    ...(metadata === undefined ? {} : { metadata }),
  };
}

export interface AppendOptions {
  clock?: EventClock;
  /** Hand blocked-threat events to the stored SIEM webhook too; on unless false. */
  forwardToSiem?: boolean;
}

const FORWARDED_TYPES = new Set(['injection_blocked', 'port_blocked']);

export type TelemetryBackend = Pick<Backend, 'hasBackend' | 'appendTelemetry' | 'forwardSiemEvent'>;

/** Completes the event and appends it to the ledger without waiting; failures are ignored. */
export function appendConsoleEvent(
  backend: TelemetryBackend,
  draft: ConsoleEventDraft,
  options: AppendOptions = {},
): void {
  if (!backend.hasBackend()) return;
  const event = completeEvent(draft, options.clock);
  // Async wrappers so that even a bridge that throws synchronously cannot reach the caller.
  void (async () => backend.appendTelemetry([event]))().catch(() => {});
  // The back end queues the post and answers at once, so a slow receiver never holds up a send.
  if (options.forwardToSiem !== false && FORWARDED_TYPES.has(event.event_type)) {
    const url = readSiemWebhookUrl().trim();
    if (url) void (async () => backend.forwardSiemEvent(url, event))().catch(() => {});
  }
}

// ---- The three kinds ---------------------------------------------------------------

type Ctx = Pick<ConsoleState, 'consoleSessionId' | 'rftLevel'>;

function base(state: Ctx, channel: ChannelId, type: ConsoleEventType, tokens: number, cost: number) {
  return {
    session_id: state.consoleSessionId,
    model: channel,
    event_type: type,
    tokens_consumed: tokens,
    cost_usd: cost,
    rft_level: state.rftLevel,
    wandb_mode: 'LOCAL',
  };
}

export function tokenTickEvent(
  state: Ctx & Pick<ConsoleState, 'channels' | 'tokenPriceRates'>,
  channel: ChannelId,
  tokens: number,
): ConsoleEventDraft {
  const rate = state.tokenPriceRates[channel];
  const c = state.channels[channel];
  return {
    ...base(state, channel, 'token_tick', tokens, tokens * rate),
    metadata: {
      token_rate_per_1k: rate,
      running_total_tokens: c.tokens,
      per_agent_cap_usd: c.agentCap,
      channel_active: true,
      channel_paused: false,
      is_local: true,
    },
  };
}

export function injectionBlockedEvent(
  state: Ctx,
  channel: ChannelId,
  report: { types: string[]; threatCount: number },
): ConsoleEventDraft {
  return {
    ...base(state, channel, 'injection_blocked', 0, 0),
    metadata: {
      threat_types: [...report.types],
      threat_count: report.threatCount,
      channel,
      action_taken: 'request_sanitized',
    },
  };
}

export function portBlockedEvent(state: Ctx, channel: ChannelId, reason: string): ConsoleEventDraft {
  return {
    ...base(state, channel, 'port_blocked', 0, 0),
    metadata: { reason, channel, action_taken: 'request_blocked' },
  };
}
