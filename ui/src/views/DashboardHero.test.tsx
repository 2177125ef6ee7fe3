import { describe, expect, it } from 'vitest';
import { createDefaultConsoleState, withChannel } from '../console/model';
import { NOTHING_FOUND, stationStatus } from './DashboardHero';

describe("the first screen's status", () => {
  const base = createDefaultConsoleState('s');
  const live = (s: typeof base, id: 'local2' | 'ollama') =>
    withChannel(s, id, (c) => ({ ...c, active: true, localPort: 1, localModels: ['m'] }));
  it.each([
    ['nothing found: what to do next', base, { live: false, words: NOTHING_FOUND }],
    [
      'revived without a model is not live',
      withChannel(base, 'local2', (c) => ({ ...c, active: true })),
      { live: false, words: NOTHING_FOUND },
    ],
    ['one live channel is named', live(base, 'ollama'), { live: true, words: '1 of 6 channels live: OLLAMA' }],
    [
      'a paused channel does not count',
      withChannel(live(live(base, 'ollama'), 'local2'), 'ollama', (c) => ({ ...c, paused: true })),
      { live: true, words: '1 of 6 channels live: LOCAL_2' },
    ],
  ])('%s', (_name, state, expected) => {
    expect(stationStatus(state.channels)).toEqual(expected);
  });
});
