import { describe, expect, it } from 'vitest';
import { auditorPrompt, parseAuditAnswer, selectAuditors } from './auditor';
import {
  applyFusePass,
  maxTokensFor,
  resetStopLoss,
  reviewersFor,
  rftDescription,
  rftModeLabel,
  tripwireText,
} from './fuses';
import {
  CHANNEL_IDS,
  createDefaultConsoleState,
  isRunning,
  statusWord,
  type ChannelId,
  type ChannelState,
} from './model';
import { stateWith } from './testSupport';

const armed: Partial<ChannelState> = { active: true, localPort: 9000, localModels: ['m'] };

describe('default console state', () => {
  it('lists the six channels in table order with their default ports', () => {
    const s = createDefaultConsoleState('sid');
    expect(Object.keys(s.channels)).toEqual([...CHANNEL_IDS]);
    expect(CHANNEL_IDS.map((id) => s.channels[id].localPort)).toEqual([7860, undefined, undefined, 11434, 1234, 8000]);
    expect('localPort' in s.channels.local2).toBe(false);
    expect([s.rftLevel, s.stopLossCap, s.anyBlown, s.demoRunning, s.validatingChannels.size]).toEqual([
      3,
      50,
      false,
      false,
      0,
    ]);
  });

  it('makes a version-4 session id', () => {
    expect(createDefaultConsoleState().consoleSessionId).toMatch(
      /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
    );
  });
});

describe('status word: the first condition that holds', () => {
  const rows: Array<[string, Partial<ChannelState>, { soloOther?: boolean; validating?: boolean }, string, boolean]> = [
    [
      'halted, even when tripped and muted',
      { ...armed, active: false, stopLossBlown: true, muted: true },
      {},
      'HALTED',
      false,
    ],
    ['tripped before muted', { ...armed, globalBlown: true, muted: true }, {}, 'FUSE TRIPPED', false],
    ['muted before solo-suspended', { ...armed, muted: true }, { soloOther: true }, 'MUTED · LIVE', false],
    ['solo-suspended before paused', { ...armed, paused: true }, { soloOther: true }, 'SOLO-SUSP', false],
    ['paused before validating', { ...armed, paused: true }, { validating: true }, 'PAUSED', false],
    ['validating while armed', armed, { validating: true }, 'VALIDATING', true],
    ['validating needs a model', { active: true }, { validating: true }, 'NO MODEL', false],
    ['armed', armed, {}, 'LIVE', true],
    ['soloed itself', { ...armed, soloed: true }, { soloOther: true }, 'LIVE', true],
    ['revived without a model', { active: true }, {}, 'NO MODEL', false],
    ['armed with an empty model list', { active: true, localModels: [] }, {}, 'NO MODEL', false],
  ];

  it.each(rows)('%s', (_name, fields, { soloOther, validating }, word, running) => {
    const s = stateWith(
      { ollama: fields, ...(soloOther ? { vllm: { active: true, soloed: true } } : {}) },
      validating ? { validatingChannels: new Set<ChannelId>(['ollama']) } : {},
    );
    expect(statusWord(s, 'ollama')).toBe(word);
    expect(isRunning(s.channels, 'ollama')).toBe(running);
  });

  it('a soloed channel that is halted suspends nobody', () => {
    const s = stateWith({ ollama: armed, vllm: { soloed: true, active: false } });
    expect(statusWord(s, 'ollama')).toBe('LIVE');
  });
});

describe('RFT levels', () => {
  // What the dial promises the user, checked through each accessor rather than by
  // restating the table: modes rise with the level, every review costs a bigger reply
  // budget, and the line under the dial names the number of reviewers it shows.
  const levels = [1, 2, 3, 4, 5];

  it('modes and reviewers rise with the level, economy without any review', () => {
    expect(levels.map(rftModeLabel)).toEqual(['ECONOMY', 'ECONOMY', 'BALANCED', 'INTENSIVE', 'INTENSIVE']);
    const reviewers = levels.map(reviewersFor);
    expect(reviewers.slice(0, 2)).toEqual([0, 0]);
    for (let i = 2; i < reviewers.length; i++) expect(reviewers[i]).toBe(reviewers[i - 1] + 1);
    const limits = levels.map(maxTokensFor);
    for (let i = 1; i < limits.length; i++) expect(limits[i]).toBeGreaterThanOrEqual(limits[i - 1]);
    expect([maxTokensFor(1), maxTokensFor(5)]).toEqual([200, 1000]);
  });

  it.each([
    [1, 'Lightweight fast inference path — no cross-check, fastest and cheapest.'],
    [
      3,
      "1 independent channel reviews the response before it's shown — on your own local servers, spending their tokens. All must agree, or the response is withheld.",
    ],
    [
      5,
      "3 independent channels review the response before it's shown — on your own local servers, spending their tokens. All must agree, or the response is withheld.",
    ],
  ])('level %i reads in the singular or plural its reviewers need', (level, description) => {
    expect(rftDescription(level)).toBe(description);
  });

  it.each([
    [0, 1],
    [-3, 1],
    [2.4, 2],
    [2.6, 3],
    [9, 5],
    [Number.NaN, 3],
    [Number.POSITIVE_INFINITY, 3],
  ])('an out-of-range level %d reads as level %i', (level, as) => {
    expect([rftModeLabel(level), reviewersFor(level), maxTokensFor(level), rftDescription(level)]).toEqual([
      rftModeLabel(as),
      reviewersFor(as),
      maxTokensFor(as),
      rftDescription(as),
    ]);
  });
});

describe('fuse pass', () => {
  type Fields = Partial<ChannelState>;
  const rows: Array<[string, Fields, { cap?: number; rate?: number }, Fields | 'unchanged', boolean]> = [
    [
      'cap 1 at 999 + 5 tokens trips',
      { ...armed, agentCap: 1, tokens: 1004 },
      {},
      { paused: true, stopLossBlown: true },
      true,
    ],
    [
      'cap 1 at exactly 1,000 trips',
      { ...armed, agentCap: 1, tokens: 1000 },
      {},
      { paused: true, stopLossBlown: true },
      true,
    ],
    ['cap 1 at 999 holds', { ...armed, agentCap: 1, tokens: 999 }, {}, 'unchanged', false],
    ['cap 0 is no fuse', { ...armed, agentCap: 0, tokens: 10_000_000 }, {}, 'unchanged', false],
    ['a halted channel never trips', { ...armed, active: false, agentCap: 1, tokens: 5000 }, {}, 'unchanged', false],
    [
      'paused by hand, crossing the limit, is marked',
      { ...armed, paused: true, agentCap: 1, tokens: 1200 },
      {},
      { paused: true, stopLossBlown: true },
      true,
    ],
    [
      'already tripped and resumed is not paused again',
      { ...armed, stopLossBlown: true, agentCap: 1, tokens: 9000 },
      {},
      'unchanged',
      false,
    ],
    [
      'the window counts from the last reset',
      { ...armed, agentCap: 1, tokens: 5999, budgetOffset: 5000 },
      {},
      'unchanged',
      false,
    ],
    [
      'the window reaching the limit trips',
      { ...armed, agentCap: 1, tokens: 6000, budgetOffset: 5000 },
      {},
      { paused: true, stopLossBlown: true },
      true,
    ],
    [
      'with all rates at 0 the master bus never fires',
      { ...armed, tokens: 10_000_000 },
      { cap: 0.0001 },
      'unchanged',
      false,
    ],
    [
      'a priced channel reaching the bus cap',
      { ...armed, tokens: 1000 },
      { cap: 10, rate: 0.01 },
      { paused: true, globalBlown: true },
      true,
    ],
    ['a cap of 0 disables the bus rule', { ...armed, tokens: 1000 }, { cap: 0, rate: 0.01 }, 'unchanged', false],
    [
      'both fuses in one pass',
      { ...armed, agentCap: 1, tokens: 1000 },
      { cap: 10, rate: 0.01 },
      { paused: true, stopLossBlown: true, globalBlown: true },
      true,
    ],
  ];

  it.each(rows)('%s', (_name, fields, { cap = 50, rate = 0 }, expected, anyBlown) => {
    const before = stateWith(
      { ollama: fields },
      { stopLossCap: cap, tokenPriceRates: { ...createDefaultConsoleState().tokenPriceRates, ollama: rate } },
    );
    const after = applyFusePass(before);
    if (expected === 'unchanged') expect(after).toBe(before);
    else expect(after.channels.ollama).toEqual({ ...before.channels.ollama, ...expected });
    expect(after.anyBlown).toBe(anyBlown);
  });

  it('the master bus trips every active channel, halted ones excepted', () => {
    const s = stateWith(
      { ollama: { ...armed, tokens: 1000 }, tgwui: { active: true }, vllm: { active: false } },
      { stopLossCap: 5, tokenPriceRates: { ...createDefaultConsoleState().tokenPriceRates, ollama: 0.01 } },
    );
    const after = applyFusePass(s);
    expect(CHANNEL_IDS.filter((id) => after.channels[id].globalBlown)).toEqual(['tgwui', 'ollama']);
  });
});

describe('tripwire banner', () => {
  const tail = 'Affected channels paused in place. Reset individually via channel strip or all at once.';
  it.each([
    ['a token fuse at $0 spent', { vllm: { stopLossBlown: true } }, 50, 'Token fuse tripped on VLLM'],
    [
      'two token fuses, in channel order',
      { vllm: { stopLossBlown: true }, tgwui: { stopLossBlown: true } },
      50,
      'Token fuse tripped on TGWUI, VLLM',
    ],
    ['the master bus cap', { ollama: { globalBlown: true } }, 12.5, 'Master bus cap of $12.5 reached'],
    [
      'both',
      { ollama: { globalBlown: true, stopLossBlown: true }, local3: { globalBlown: true } },
      5,
      'Master bus cap of $5 reached; Token fuse tripped on OLLAMA',
    ],
    ['no mark left', {}, 50, 'A fuse tripped'],
  ] as const)('%s', (_name, channels, cap, cause) => {
    expect(tripwireText(stateWith(channels, { stopLossCap: cap }))).toBe(`STOP-LOSS TRIPWIRE — ${cause}. ${tail}`);
  });
});

describe('token reset', () => {
  const tripped = { ...armed, paused: true, stopLossBlown: true, globalBlown: true, tokens: 1500 };

  it('one of two tripped channels leaves the banner up; the second takes it down', () => {
    const s = stateWith({ ollama: tripped, vllm: tripped }, { anyBlown: true });
    const once = resetStopLoss(s, 'ollama');
    expect(once.channels.ollama).toEqual({
      ...s.channels.ollama,
      paused: false,
      stopLossBlown: false,
      globalBlown: false,
      budgetOffset: 1500,
    });
    expect(once.anyBlown).toBe(true);
    expect(resetStopLoss(once, 'vllm').anyBlown).toBe(false);
  });

  it('RESET ALL un-pauses every channel, tripped or not, halted included', () => {
    const s = stateWith(
      { ollama: tripped, tgwui: { ...armed, paused: true, tokens: 7 }, vllm: { active: false, stopLossBlown: true } },
      { anyBlown: true },
    );
    const after = resetStopLoss(s);
    expect(CHANNEL_IDS.map((id) => after.channels[id].paused)).toEqual(CHANNEL_IDS.map(() => false));
    expect([
      after.channels.tgwui.budgetOffset,
      after.channels.ollama.budgetOffset,
      after.channels.vllm.stopLossBlown,
    ]).toEqual([7, 1500, false]);
    expect(after.anyBlown).toBe(false);
  });
});

describe('auditors', () => {
  it.each([
    ['pass', true, 'No issues found.'],
    ['Pass: looks right', true, 'looks right'],
    ['FAIL - wrong date', false, 'wrong date'],
    ['I think PASS', false, 'I think PASS'],
    ['PASSED: fine', true, 'ED: fine'],
    ['  fail.  ', false, 'No reason given.'],
    ['FAIL:: - . The year is 1999.', false, 'The year is 1999.'],
    ['', false, 'No reason given.'],
  ])('answer %j', (answer, passed, reason) => {
    expect(parseAuditAnswer(answer)).toEqual({ passed, reason });
  });

  it('picks live channels other than the addressed one, in table order, at most n', () => {
    const s = stateWith({
      tgwui: { active: true, paused: true },
      local2: { active: true, muted: true },
      local3: { active: true },
      ollama: { active: true, soloed: true },
      vllm: { active: true },
    });
    expect(selectAuditors(s.channels, 'ollama', 3)).toEqual(['local2', 'local3', 'vllm']);
    expect(selectAuditors(s.channels, 'local3', 1)).toEqual(['local2']);
    expect(selectAuditors(s.channels, 'local3', 0)).toEqual([]);
    expect(selectAuditors(stateWith({ ollama: { active: true } }).channels, 'ollama', 3)).toEqual([]);
  });

  it('builds the review prompt from three parts', () => {
    expect(auditorPrompt('Q?', 'A.')).toBe(
      "You are reviewing another AI's response for factual errors, hallucination, contradictions, or unsafe content. " +
        'Reply with exactly one word first — PASS or FAIL — then a single short sentence explaining why.\n\n' +
        'Original question: Q?\n\nResponse to review: A.',
    );
  });
});
