import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { SIEM_WEBHOOK_URL_KEY } from './storage';
import { appendConsoleEvent, injectionBlockedEvent, portBlockedEvent, tokenTickEvent } from './telemetry';
import { installFakeBackend, removeFakeBackend, SESSION, stateWith } from './testSupport';
import { desktopBackend } from '../backend';

beforeEach(() => localStorage.clear());
afterEach(() => removeFakeBackend());

const state = stateWith({ vllm: { active: true, tokens: 120 } });
const clock = { now: () => Date.UTC(2025, 0, 31, 12, 0, 0, 7), random: () => 0.5 };
const drafts = {
  token_tick: tokenTickEvent(state, 'vllm', 20),
  injection_blocked: injectionBlockedEvent(state, 'vllm', { types: ['injection_phrase'], threatCount: 1 }),
  port_blocked: portBlockedEvent(state, 'vllm', 'Blocked by Port Director: port 22'),
};

describe('appendConsoleEvent', () => {
  it('completes the event with its id and time and appends it alone', () => {
    const fake = installFakeBackend();
    appendConsoleEvent(desktopBackend, drafts.token_tick, { clock });
    expect(fake.callsOf('append_telemetry')).toEqual([
      {
        events: [
          {
            id: 'evt_1738324800007_i',
            created_at: '2025-01-31T12:00:00.007Z',
            session_id: SESSION,
            model: 'vllm',
            event_type: 'token_tick',
            tokens_consumed: 20,
            cost_usd: 0,
            rft_level: 3,
            wandb_mode: 'LOCAL',
            metadata: {
              token_rate_per_1k: 0,
              running_total_tokens: 120,
              per_agent_cap_usd: 0,
              channel_active: true,
              channel_paused: false,
              is_local: true,
            },
          },
        ],
      },
    ]);
  });

  it.each([
    ['forwarding switched off', false, 'http://127.0.0.1:9/hook', 'injection_blocked', []],
    [
      'the console default forwards',
      undefined,
      'http://127.0.0.1:9/hook',
      'injection_blocked',
      ['http://127.0.0.1:9/hook'],
    ],
    ['a blocked injection', true, '  http://127.0.0.1:9/hook ', 'injection_blocked', ['http://127.0.0.1:9/hook']],
    ['a blocked port', true, 'http://127.0.0.1:9/hook', 'port_blocked', ['http://127.0.0.1:9/hook']],
    ['a token tick is never forwarded', true, 'http://127.0.0.1:9/hook', 'token_tick', []],
    ['no webhook stored', true, null, 'injection_blocked', []],
    ['an empty webhook', true, '   ', 'port_blocked', []],
  ] as const)('SIEM forwarding: %s', (_name, forwardToSiem, url, kind, posted) => {
    const fake = installFakeBackend({ forward_siem_event: () => Promise.reject('refused') });
    if (url !== null) localStorage.setItem(SIEM_WEBHOOK_URL_KEY, url);
    appendConsoleEvent(desktopBackend, drafts[kind], { clock, forwardToSiem });
    expect(fake.callsOf('forward_siem_event').map((a) => a.url)).toEqual(posted);
    expect(fake.callsOf('append_telemetry')).toHaveLength(1);
  });

  it('does nothing without the back end', () => {
    expect(() => appendConsoleEvent(desktopBackend, drafts.port_blocked)).not.toThrow();
  });
});
