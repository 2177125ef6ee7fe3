import { describe, expect, it } from 'vitest';
import { createDefaultConsoleState, withChannel, type ChannelId, type ConsoleState } from '../console/model';
import { rackStatus } from './rackStatus';

const base = createDefaultConsoleState('s');
const found = (s: ConsoleState, id: ChannelId, active = true) =>
  withChannel(s, id, (c) => ({ ...c, active, localPort: 1, localModels: ['m'] }));

describe("the deck's status badge", () => {
  it.each([
    ['nothing found: what to do next', base, 'amber', 'NO SERVER FOUND — start one, or SET PORT on a strip'],
    [
      'revived without a model is not a server found',
      withChannel(base, 'local2', (c) => ({ ...c, active: true })),
      'amber',
      'NO SERVER FOUND — start one, or SET PORT on a strip',
    ],
    ['one live channel', found(base, 'ollama'), 'green', '1 OF 6 CHANNELS LIVE'],
    [
      'a muted channel still takes work',
      withChannel(found(base, 'vllm'), 'vllm', (c) => ({ ...c, muted: true })),
      'green',
      '1 OF 6 CHANNELS LIVE',
    ],
    [
      'found but halted: revive',
      found(found(base, 'ollama', false), 'lmstudio', false),
      'amber',
      'NO CHANNEL LIVE — 2 FOUND, REVIVE OR RESUME ONE',
    ],
    [
      'paused and tripped channels are not live',
      withChannel(
        withChannel(found(found(base, 'ollama'), 'tgwui'), 'ollama', (c) => ({ ...c, paused: true })),
        'tgwui',
        (c) => ({
          ...c,
          stopLossBlown: true,
        }),
      ),
      'amber',
      'NO CHANNEL LIVE — 2 FOUND, REVIVE OR RESUME ONE',
    ],
    ['three of six', found(found(found(base, 'tgwui'), 'local3'), 'vllm'), 'green', '3 OF 6 CHANNELS LIVE'],
  ] as const)('%s', (_name, state, tone, words) => {
    expect(rackStatus(state.channels)).toEqual({ tone, words });
  });
});
