import { afterEach, describe, expect, it } from 'vitest';
import {
  appendPracticeLog,
  CW_MODE_KEY,
  makePracticeEntry,
  PRACTICE_LOG_KEY,
  readCwMode,
  readPracticeLog,
  storeCwMode,
} from './practiceLog';

afterEach(() => localStorage.clear());

describe('stored CW mode', () => {
  it.each([
    [null, 'off'],
    ['auto', 'auto'],
    ['train', 'train'],
    ['off', 'off'],
    ['AUTO', 'off'],
    [' auto', 'off'],
    ['"auto"', 'off'],
    ['', 'off'],
  ])('%j reads as %j', (stored, expected) => {
    if (stored !== null) localStorage.setItem(CW_MODE_KEY, stored);
    expect(readCwMode()).toBe(expected);
  });

  it('stores the plain word', () => {
    storeCwMode('train');
    expect(localStorage.getItem(CW_MODE_KEY)).toBe('train');
  });
});

describe('practice log', () => {
  const run = (n: number) =>
    makePracticeEntry({ wpm: 15, attempted: n, correct: n - 1 }, new Date(1_700_000_000_000 + n), () => 0.25);

  it.each([
    ['absent', null],
    ['not JSON', '{oops'],
    ['an object', '{"wpm":15}'],
    ['a number', '42'],
    ['null', 'null'],
  ])('reads as empty when %s, and the next run overwrites it', (_, stored) => {
    if (stored !== null) localStorage.setItem(PRACTICE_LOG_KEY, stored);
    expect(readPracticeLog()).toEqual([]);
    appendPracticeLog(run(1));
    expect(JSON.parse(localStorage.getItem(PRACTICE_LOG_KEY)!)).toEqual([run(1)]);
  });

  it('keeps the newest 200 runs, newest first', () => {
    const older = Array.from({ length: 200 }, (_, i) => run(200 - i));
    localStorage.setItem(PRACTICE_LOG_KEY, JSON.stringify(older));
    const log = appendPracticeLog(run(201));
    expect(log).toHaveLength(200);
    expect(log[0].attempted).toBe(201);
    expect(log[199].attempted).toBe(2);
    expect(readPracticeLog()).toEqual(log);
  });

  it('writes entries with their members in order, an id and an ISO time', () => {
    const entry = makePracticeEntry(
      { wpm: 20, attempted: 5, correct: 4 },
      new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6)),
      () => 0.5,
    );
    expect(Object.keys(entry)).toEqual(['wpm', 'attempted', 'correct', 'id', 'timestamp']);
    expect(entry.id).toBe(`cw_${Date.UTC(2026, 0, 2, 3, 4, 5, 6)}_iiiiii`);
    expect(entry.timestamp).toBe('2026-01-02T03:04:05.006Z');
    expect(makePracticeEntry({ wpm: 5, attempted: 1, correct: 0 }).id).toMatch(/^cw_\d+_[0-9a-z]{6}$/);
  });

  it('survives a storage that refuses writes', () => {
    const original = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error('QuotaExceededError');
    };
    try {
      expect(() => appendPracticeLog(run(1))).not.toThrow();
      expect(() => storeCwMode('auto')).not.toThrow();
    } finally {
      Storage.prototype.setItem = original;
    }
  });
});
