import { describe, expect, it } from 'vitest';
import type { TelemetryEvent } from '../backend';
import {
  callsign,
  csvField,
  csvFileName,
  csvText,
  figures,
  loggedText,
  pageCount,
  practiceScore,
  rangeText,
  sessionTail,
} from './model';

function event(over: Partial<TelemetryEvent> = {}): TelemetryEvent {
  return {
    id: 'evt_1',
    created_at: '2026-01-05T14:07:09.123Z',
    session_id: '0b4a3c1e-7f2d-4c55-9b61-2f8e5d7a9c10',
    model: 'ollama',
    event_type: 'token_tick',
    tokens_consumed: 42,
    cost_usd: 0,
    rft_level: 2,
    wandb_mode: 'LOCAL',
    ...over,
  };
}

describe('page count and range', () => {
  it.each([
    [0, 0, 1, '1–0 of 0'],
    [50, 0, 1, '1–50 of 50'],
    [51, 0, 2, '1–50 of 51'],
    [51, 1, 2, '51–51 of 51'],
    [1234, 24, 25, '1201–1234 of 1234'],
  ])('total %i on page %i: %i pages, %s', (total, page, pages, range) => {
    expect(pageCount(total)).toBe(pages);
    expect(rangeText(page, total)).toBe(range);
  });
});

describe('figures', () => {
  const rows = [
    event({ tokens_consumed: 1234, cost_usd: 0.0000126 }),
    event({ id: 'evt_2', tokens_consumed: 1, cost_usd: 0.5 }),
  ];
  it.each([
    ['no records', { rows: [], total: 0, page: 0, category: 'all' as const }, ['0', '0', '0.000000', 'Page', '1 / 1']],
    [
      'a page of two',
      { rows, total: 1234, page: 2, category: 'tokens' as const },
      ['1,234', '1,235', '0.500013', 'Page', '3 / 25'],
    ],
    [
      'threats',
      { rows, total: 2, page: 0, category: 'threats' as const },
      ['2', '1,235', '0.500013', 'Threats on Page', '2'],
    ],
  ])('%s', (_, state, [total, tokens, cost, fourthLabel, fourth]) => {
    expect(figures(state)).toEqual([
      { label: 'Total Records', value: total },
      { label: 'Page Tokens', value: tokens },
      { label: 'Page Cost', value: cost },
      { label: fourthLabel, value: fourth },
    ]);
  });
});

describe('row labels', () => {
  it.each([
    ['tgwui', 'Text Gen WebUI'],
    ['local2', 'Local 2'],
    ['local3', 'Local 3'],
    ['ollama', 'Ollama'],
    ['lmstudio', 'LM Studio'],
    ['vllm', 'vLLM'],
    ['test', 'test'],
    ['toString', 'toString'],
  ])('callsign of %s is %s', (model, label) => expect(callsign(model)).toBe(label));

  it.each([
    ['0b4a3c1e-7f2d-4c55-9b61-2f8e5d7a9c10', '5d7a9c10'],
    ['siem-test', 'iem-test'],
    ['abc', 'abc'],
    ['session-😀😀😀😀', 'ion-😀😀😀😀'],
  ])('session tail of %s is %s', (id, tail) => expect(sessionTail(id)).toBe(tail));

  it('writes the logged time as month, day and 24-hour time with seconds in local time', () => {
    const at = new Date(2026, 0, 5, 0, 7, 9).toISOString();
    expect(loggedText(at)).toBe('Jan 05 00:07:09');
    expect(loggedText('not a time')).toBe('not a time');
  });

  it.each([
    [10, 9, '9/10 (90%)', false],
    [3, 3, '3/3 (100%)', true],
    [3, 2, '2/3 (67%)', false],
  ])('practice score of %i attempted, %i correct', (attempted, correct, text, perfect) => {
    expect(practiceScore({ attempted, correct })).toEqual({ text, perfect });
  });
});

describe('CSV export', () => {
  it('writes the header and one line per row, with no line feed at the end', () => {
    const rows = [
      event({ created_at: '2026-01-05T14:07:09.1Z', tokens_consumed: 1234, cost_usd: 0.000123456789 }),
      event({
        id: 'evt_2',
        model: 'test',
        session_id: 'siem-test',
        event_type: 'injection_blocked',
        tokens_consumed: 0,
        rft_level: 1,
      }),
    ];
    expect(csvText(rows)).toBe(
      'Logged,Log Entry,Callsign,Traffic,Tokens,Cost USD,RFT Level\n' +
        '2026-01-05T14:07:09.100Z,5d7a9c10,Ollama,token_tick,1234,0.00012346,2\n' +
        '2026-01-05T14:07:09.123Z,iem-test,test,injection_blocked,0,0.00000000,1',
    );
    expect(csvText([])).toBe('Logged,Log Entry,Callsign,Traffic,Tokens,Cost USD,RFT Level');
  });

  it.each([
    ['plain', 'plain'],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['two\nlines', '"two\nlines"'],
    ['cr\rhere', '"cr\rhere"'],
    ['=HYPERLINK("http://x","y")', '"\'=HYPERLINK(""http://x"",""y"")"'],
    ['=1+2', "'=1+2"],
    ['+1', "'+1"],
    ['-1', "'-1"],
    ['@SUM(A1)', "'@SUM(A1)"],
    ['\tcmd', "'\tcmd"],
    ['\rcmd', '"\'\rcmd"'],
    ['a=b', 'a=b'],
    ['', ''],
  ])('text field %j is written as %j', (value, written) => expect(csvField(value)).toBe(written));

  it('neutralises and quotes what any caller wrote into the ledger', () => {
    const row = event({ model: '=cmd|"/c calc"!A1', event_type: 'port,blocked', session_id: 'x\n=1+1' });
    expect(csvText([row]).split('\n').slice(1).join('\n')).toBe(
      '2026-01-05T14:07:09.123Z,"x\n=1+1","\'=cmd|""/c calc""!A1","port,blocked",42,0.00000000,2',
    );
  });

  it('names the file after the time in milliseconds', () =>
    expect(csvFileName(1767621000123)).toBe('telemetry-1767621000123.csv'));
});
