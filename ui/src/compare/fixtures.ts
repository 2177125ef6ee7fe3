// Runs and replies for the comparison's tests.
import type { ChannelId } from '../console/model';
import type { KeptRun, Leaderboard, Run, RunReply } from './model';

export function reply(channel: ChannelId, model: string, text: string, fields: Partial<RunReply> = {}): RunReply {
  return {
    channel,
    model,
    text,
    state: 'done',
    review: '',
    ttftMs: 120,
    tokensPerSecond: 42.5,
    promptTokens: 10,
    completionTokens: 20,
    totalTokens: 30,
    durationMs: 600,
    ...fields,
  };
}

export const threeReplies = (): RunReply[] => [
  reply('tgwui', 'alpha-7b', 'Paris is the capital of France.'),
  reply('ollama', 'llama3:8b', 'As llama3, I can say the capital is Paris.'),
  reply('vllm', 'qwen/qwen2.5-7b', 'The capital of France is Paris.', { ttftMs: null, tokensPerSecond: null }),
];

export const run = (fields: Partial<Run> = {}): Run => ({
  id: 'run_1767621000000_abcdefgh',
  at: 1767621000000,
  prompt: 'What is the capital of France?',
  tag: '',
  replies: threeReplies(),
  ...fields,
});

export const keptRun = (fields: Partial<KeptRun> = {}): KeptRun => ({ ...run(), vote: null, ...fields });

export const board = (): Leaderboard => ({
  votes: 40,
  models: [
    {
      model: 'alpha-7b',
      rating: 1094.4,
      low: 1031.2,
      high: 1160.6,
      rank: 1,
      votes: 40,
      wins: 30,
      ties: 0,
      medianTtftMs: 120,
      medianTokensPerSecond: 42.5,
    },
    {
      model: 'llama3:8b',
      rating: 905.6,
      low: 839.4,
      high: 968.8,
      rank: 2,
      votes: 40,
      wins: 10,
      ties: 0,
      medianTtftMs: null,
      medianTokensPerSecond: null,
    },
  ],
});
