import { describe, expect, it } from 'vitest';
import { board, keptRun, reply, run } from './fixtures';
import {
  canVote,
  cleanTag,
  drawBallot,
  exportNames,
  leaderboardCsv,
  namesOwnModel,
  newRunId,
  ratingText,
  readLeaderboard,
  readRunsList,
  runsJsonl,
  shuffled,
  voteFor,
  votesCsv,
} from './model';

/** A repeatable random source. */
function dice(seed = 1) {
  let x = seed;
  return () => {
    x = (x * 16807) % 2147483647;
    return (x - 1) / 2147483646;
  };
}

describe('the blind ballot', () => {
  it.each<[string, Parameters<typeof reply>[], boolean]>([
    [
      'two replies with text',
      [
        ['tgwui', 'a', 'one'],
        ['vllm', 'b', 'two'],
      ],
      true,
    ],
    [
      'one reply with text',
      [
        ['tgwui', 'a', 'one'],
        ['vllm', 'b', '  '],
      ],
      false,
    ],
    [
      'an error does not count',
      [
        ['tgwui', 'a', 'one'],
        ['vllm', 'b', 'x', { state: 'error', error: 'down' }],
      ],
      false,
    ],
    [
      'a withheld reply does not count',
      [
        ['tgwui', 'a', 'one'],
        ['vllm', 'b', 'x', { state: 'withheld' }],
      ],
      false,
    ],
    [
      'a stopped reply with text counts',
      [
        ['tgwui', 'a', 'one'],
        ['vllm', 'b', 'par', { state: 'stopped' }],
      ],
      true,
    ],
  ])('%s → can vote: %s', (_, replies, expected) => {
    expect(canVote(run({ replies: replies.map((r) => reply(...r)) }))).toBe(expected);
  });

  it('has nothing to vote on before the first send', () => expect(canVote(null)).toBe(false));

  it.each<[string, string, boolean]>([
    ['I am Llama3, a model by…', 'llama3:8b', true],
    ['I AM LLAMA3:8B', 'llama3:8b', true],
    ['As qwen2.5-7b I think', 'qwen/qwen2.5-7b', true],
    ['tiny here', '/models/tiny.gguf', true],
    ['Paris.', 'llama3:8b', false],
    // A derived name shorter than three letters would match ordinary words.
    ['a b c', 'a:7b', false],
    ['I am phi', 'phi', true],
  ])('%j names %j: %s', (text, model, expected) => expect(namesOwnModel(text, model)).toBe(expected));

  it('letters the shuffled replies A, B, C and marks the self-naming one', () => {
    const ballot = drawBallot(run(), dice(3));
    expect(ballot.map((b) => b.letter)).toEqual(['A', 'B', 'C']);
    expect(new Set(ballot.map((b) => b.reply.model))).toEqual(new Set(['alpha-7b', 'llama3:8b', 'qwen/qwen2.5-7b']));
    expect(ballot.filter((b) => b.selfNamed).map((b) => b.reply.model)).toEqual(['llama3:8b']);
  });

  it('shows the replies in every order over many draws, not the strips’ order', () => {
    const random = dice(11);
    const orders = new Set<string>();
    for (let i = 0; i < 200; i++) orders.add(shuffled(['a', 'b', 'c'], random).join(''));
    expect(orders.size).toBe(6);
  });

  it('shows at most six replies', () => {
    const replies = Array.from({ length: 8 }, (_, i) => reply('tgwui', `m${i}`, `text ${i}`));
    expect(drawBallot(run({ replies }), dice(5))).toHaveLength(6);
  });

  it.each<[string, 'best' | 'tie' | 'bad', string | null, string | undefined]>([
    ['best names the chosen letter’s model', 'best', 'B', 'B'],
    ['tie names no winner', 'tie', null, undefined],
    ['all bad names no winner', 'bad', null, undefined],
  ])('%s', (_, outcome, letter, winnerLetter) => {
    const ballot = drawBallot(run(), dice(7));
    const vote = voteFor('run_x', ballot, outcome, letter, 1767621005000);
    expect(vote).toEqual({
      runId: 'run_x',
      at: 1767621005000,
      outcome,
      models: ballot.map((b) => b.reply.model),
      selfNamed: ['llama3:8b'],
      ...(winnerLetter ? { winner: ballot.find((b) => b.letter === winnerLetter)!.reply.model } : {}),
    });
    expect('winner' in vote).toBe(outcome === 'best');
  });
});

describe('run ids and tags', () => {
  it('makes an id under the kept limit from the time and the dice', () => {
    const id = newRunId(1767621000123, dice(2));
    expect(id).toMatch(/^run_1767621000123_[0-9a-z]{8}$/);
    expect(id.length).toBeLessThanOrEqual(64);
  });

  it.each([
    ['  code  ', 'code'],
    ['', ''],
    ['x'.repeat(45), 'x'.repeat(40)],
    ['é'.repeat(41), 'é'.repeat(40)],
  ])('tag %j is kept as %j', (given, kept) => expect(cleanTag(given)).toBe(kept));
});

describe('the leaderboard readouts', () => {
  it.each([
    [{ rating: 1094.4, low: 1031.2, high: 1160.4 }, '1094 (1031–1160)'],
    [{ rating: 1000, low: 1000, high: 1000 }, '1000 (1000–1000)'],
    [{ rating: 905.5, low: 799.49, high: 1011.5 }, '906 (799–1012)'],
  ])('%j reads %j', (row, text) => expect(ratingText(row)).toBe(text));

  it('reads an answer with missing measures as unknown, and leaves out rows that are not records', () => {
    const read = readLeaderboard({
      votes: 3,
      models: [{ model: 'a', rating: 1010, low: 990, high: 1030, rank: 1, votes: 3, wins: 2, ties: 1 }, 'junk'],
    });
    expect(read.models).toEqual([
      {
        model: 'a',
        rating: 1010,
        low: 990,
        high: 1030,
        rank: 1,
        votes: 3,
        wins: 2,
        ties: 1,
        medianTtftMs: null,
        medianTokensPerSecond: null,
      },
    ]);
    expect(readLeaderboard(null)).toEqual({ votes: 0, models: [] });
  });

  it('reads the kept runs with their votes and the tags in use', () => {
    const read = readRunsList({ runs: [{ ...keptRun(), vote: undefined }, 7], tags: ['code', '', 3] });
    expect(read.runs).toHaveLength(1);
    expect(read.runs[0].vote).toBeNull();
    expect(read.tags).toEqual(['code']);
  });
});

describe('the export files', () => {
  it('names the files after the local time to the second', () => {
    const at = new Date(2026, 0, 5, 14, 7, 9, 500).getTime();
    expect(exportNames(at)).toEqual({
      runs: 'runs-20260105-140709.jsonl',
      votes: 'votes-20260105-140709.csv',
      leaderboard: 'leaderboard-20260105-140709.csv',
    });
  });

  const vote = {
    runId: 'run_1',
    at: Date.UTC(2026, 0, 5, 14, 7, 9, 123),
    outcome: 'best' as const,
    winner: '=cmd|"/c calc"!A1',
    models: ['=cmd|"/c calc"!A1', 'b,c'],
    selfNamed: [],
  };
  const voted = keptRun({ id: 'run_1', tag: '@code', prompt: 'say "hi",\nthen =1+1', vote });

  it('writes each run with its vote on a line of its own, the texts unchanged', () => {
    const runs = [voted, keptRun({ id: 'run_2', replies: [reply('tgwui', 'a', 'line\n{"type":"run"}\u2028é')] })];
    const text = runsJsonl(runs);
    expect(text.endsWith('\n')).toBe(true);
    const lines = text.split('\n').slice(0, -1);
    expect(lines.map((l) => JSON.parse(l))).toEqual(runs);
  });

  it('writes the votes quoted and formula-safe, skipping runs without a vote', () => {
    expect(votesCsv([voted, keptRun({ id: 'run_2' })])).toBe(
      'Run,Voted,Tag,Prompt,Outcome,Winner,Models,Self-named\n' +
        'run_1,2026-01-05T14:07:09.123Z,\'@code,"say ""hi"",\nthen =1+1",best,' +
        '"\'=cmd|""/c calc""!A1","\'=cmd|""/c calc""!A1 | b,c",\n',
    );
  });

  it('writes the leaderboard with whole ratings and empty cells for unknown measures', () => {
    const b = board();
    b.models[1].model = '+danger';
    expect(leaderboardCsv(b)).toBe(
      'Rank,Model,Rating,Low,High,Votes,Wins,Ties,Median TTFT ms,Median tokens per second\n' +
        '1,alpha-7b,1094,1031,1161,40,30,0,120,42.5\n' +
        "2,'+danger,906,839,969,40,10,0,,\n",
    );
  });

  it('writes only the header when nothing was voted', () => {
    expect(votesCsv([])).toBe('Run,Voted,Tag,Prompt,Outcome,Winner,Models,Self-named\n');
    expect(leaderboardCsv({ votes: 0, models: [] })).toBe(
      'Rank,Model,Rating,Low,High,Votes,Wins,Ties,Median TTFT ms,Median tokens per second\n',
    );
  });
});
