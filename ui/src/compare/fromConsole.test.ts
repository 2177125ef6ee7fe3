import { act } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { desktopBackend, type DispatchResult } from '../backend';
import { WITHHELD_PREFIX } from '../console/auditor';
import { REVIEW_UNFINISHED } from '../console/dispatch';
import type { ChannelState } from '../console/model';
import { armedStore, deferred, removeFakeBackend, stateWith } from '../console/testSupport';
import { installFakeRuns } from './fakeRuns';
import { keepSettledSends, replyOf } from './fromConsole';
import type { RunReply } from './model';
import { compareApi, createCompareStore } from './store';

beforeEach(() => localStorage.clear());
afterEach(() => removeFakeBackend());

type Args = Record<string, unknown>;
const answer = (a: Args, text: string): DispatchResult => ({
  channel: a.channel as string,
  model: a.model as string,
  promptTokens: 6,
  completionTokens: 4,
  totalTokens: 10,
  text,
});
const isAudit = (a: Args) => (a.prompt as string).startsWith('You are reviewing');

function consoleWithRuns(armed: Record<string, string>) {
  const runs = installFakeRuns();
  const console = armedStore(armed);
  const compare = createCompareStore(compareApi(desktopBackend));
  keepSettledSends(console, compare);
  return { runs, console, compare };
}

describe('keeping a send as a run', () => {
  it('keeps the run only once every target has finished', async () => {
    const { runs, console } = consoleWithRuns({ tgwui: 'alpha', ollama: 'llama3:8b', vllm: 'qwen' });
    console.setRftLevel(1);
    const slow = deferred<DispatchResult>();
    runs.fake.on('dispatch_local_request', (a) =>
      a.channel === 'vllm' ? slow.promise : answer(a, `reply of ${a.model}`),
    );
    const sending = console.sendPrompt('Name a colour', ['tgwui', 'ollama', 'vllm']);
    await act(async () => {});
    expect(console.getState().channels.tgwui.lastResponse).toBe('reply of alpha');
    expect(runs.fake.callsOf('runs_keep')).toEqual([]);

    slow.resolve(answer({ channel: 'vllm', model: 'qwen' }, 'reply of qwen'));
    await act(() => sending);
    const kept = runs.fake.callsOf('runs_keep').map((c) => c.run as { prompt: string; replies: RunReply[] });
    expect(kept).toHaveLength(1);
    expect(kept[0].prompt).toBe('Name a colour');
    expect(kept[0].replies.map((r) => [r.channel, r.model, r.text, r.state, r.review])).toEqual([
      ['tgwui', 'alpha', 'reply of alpha', 'done', ''],
      ['ollama', 'llama3:8b', 'reply of llama3:8b', 'done', ''],
      ['vllm', 'qwen', 'reply of qwen', 'done', ''],
    ]);
    expect(kept[0].replies[0]).toMatchObject({ promptTokens: 6, completionTokens: 4, totalTokens: 10 });
  });

  it('keeps a failed target as an error and a withheld reply with its text and the failed review', async () => {
    const { runs, console } = consoleWithRuns({ tgwui: 'alpha', ollama: 'beta' });
    console.setRftLevel(3);
    runs.fake.on('dispatch_local_request', (a) => {
      if (isAudit(a)) return answer(a, 'FAIL made up');
      if (a.channel === 'ollama') throw 'Local model unreachable on port 9002: refused';
      return answer(a, 'a confident guess');
    });
    await act(() => console.sendPrompt('Guess', ['tgwui', 'ollama']));
    const [{ run }] = runs.fake.callsOf('runs_keep') as Array<{ run: { replies: RunReply[] } }>;
    expect(run.replies.map((r) => [r.channel, r.state, r.review, r.text, r.error])).toEqual([
      ['tgwui', 'withheld', 'fail', 'a confident guess', undefined],
      ['ollama', 'error', '', '', 'Local model unreachable on port 9002: refused'],
    ]);
  });

  it('keeps nothing for a channel command', async () => {
    const { runs, console } = consoleWithRuns({ tgwui: 'alpha' });
    await act(() => console.sendPrompt('channel one, pause', ['tgwui']));
    expect(runs.fake.callsOf('runs_keep')).toEqual([]);
  });
});

describe("a target's outcome as its strip holds it", () => {
  const measures = { totalMs: 800, completionTokens: 40, totalTokens: 52 };
  const replied = (response: string, extra: Partial<ChannelState> = {}): Partial<ChannelState> => ({
    localPort: 9001,
    localModels: ['m'],
    lastResponse: response,
    history: [{ prompt: 'p', response: 'the reply' }],
    lastPromptTokens: 12,
    lastMeasures: measures,
    ...extra,
  });

  it.each<[string, Partial<ChannelState>, Partial<RunReply>]>([
    [
      'a streamed reply with its figures',
      replied('the reply', { lastMeasures: { ...measures, ttftMs: 35, tps: 61.5 } }),
      { text: 'the reply', state: 'done', ttftMs: 35, tokensPerSecond: 61.5, promptTokens: 12, durationMs: 800 },
    ],
    [
      'a plain reply has no time to first token',
      replied('the reply'),
      { state: 'done', ttftMs: null, tokensPerSecond: null, completionTokens: 40, totalTokens: 52 },
    ],
    [
      'a stopped reply',
      replied('the reply', { lastMeasures: { ...measures, stopped: 'operator' } }),
      { state: 'stopped' },
    ],
    [
      'a reply a reviewer withheld',
      replied(WITHHELD_PREFIX + 'wrong'),
      { state: 'withheld', review: 'fail', text: 'the reply' },
    ],
    ['a review that could not finish', replied(REVIEW_UNFINISHED), { state: 'withheld', review: '' }],
    [
      'an error line, without stale counts',
      { lastResponse: '[error] Local model went silent for 30 s', lastPromptTokens: 99 },
      { state: 'error', error: 'Local model went silent for 30 s', text: '', promptTokens: 0, durationMs: null },
    ],
  ])('%s', (_, channel, expected) => {
    const state = stateWith({ tgwui: channel }, { rftLevel: 1 });
    expect(replyOf(state, 'tgwui', 'p')).toMatchObject({ channel: 'tgwui', ...expected });
  });
});

describe('the review verdict kept with a shown reply', () => {
  it.each([
    ['cross-checking on with a reviewer live', 3, true, 'pass'],
    ['cross-checking on with no one to review', 3, false, ''],
    ['cross-checking off', 2, true, ''],
  ])('%s', (_, rftLevel, reviewerLive, review) => {
    const state = stateWith(
      {
        tgwui: {
          active: true,
          localModels: ['m'],
          lastResponse: 'ok',
          lastMeasures: { totalMs: 1, completionTokens: 1, totalTokens: 2 },
        },
        vllm: { active: reviewerLive, localModels: ['v'] },
      },
      { rftLevel },
    );
    expect(replyOf(state, 'tgwui', 'p').review).toBe(review);
  });
});
