import { describe, expect, it } from 'vitest';
import { cachedSideBySide, sideBySide, type DiffBounds, type Piece } from './diff';

const show = (pieces: Piece[]) => pieces.map((p) => (p.kind === 'same' ? p.text : `[${p.kind[0]}:${p.text}]`)).join('');

describe('the side-by-side word diff', () => {
  it.each<[string, string, string, string, string]>([
    ['unchanged', 'the cat sat', 'the cat sat', 'the cat sat', 'the cat sat'],
    ['an inserted word', 'the cat sat', 'the black cat sat', 'the cat sat', 'the [a:black ]cat sat'],
    ['a deleted word', 'the black cat sat', 'the cat sat', 'the [r:black ]cat sat', 'the cat sat'],
    ['a replaced word', 'the cat sat', 'the dog sat', 'the [r:cat] sat', 'the [a:dog] sat'],
    ['an empty left reply', '', 'all new', '', '[a:all new]'],
    ['an empty right reply', 'all gone', '', '[r:all gone]', ''],
    ['both empty', '', '', '', ''],
    ['multibyte words', 'naïve café ☕', 'naïve bistro ☕', 'naïve [r:café] ☕', 'naïve [a:bistro] ☕'],
    ['line breaks kept', 'a\nb', 'a\nc', 'a\n[r:b]', 'a\n[a:c]'],
  ])('%s', (_, left, right, shownLeft, shownRight) => {
    const d = sideBySide(left, right);
    expect(show(d.left)).toBe(shownLeft);
    expect(show(d.right)).toBe(shownRight);
    expect(d.grain).toBe('words');
  });

  it('keeps each side whole: its pieces join back to its text', () => {
    const left = 'One model says the answer is 42, clearly.';
    const right = 'Another says the answer is 41; clearly not 42.';
    const d = sideBySide(left, right);
    expect(d.left.map((p) => p.text).join('')).toBe(left);
    expect(d.right.map((p) => p.text).join('')).toBe(right);
    expect(d.left.every((p) => p.kind !== 'added') && d.right.every((p) => p.kind !== 'removed')).toBe(true);
  });

  // A 20 kB reply against a near copy is aligned exactly; against a wholly different
  // one the diff stops at its bound instead of freezing the window.
  const words = (seed: number, n: number) => {
    let x = seed;
    const out: string[] = [];
    for (let i = 0; i < n; i++) {
      x = (x * 1103515245 + 12345) % 2147483648;
      out.push(`w${x % 5000}`);
    }
    return out.join(' ');
  };
  const long = words(7, 3500);

  it('aligns a 20 kB reply with one word changed in the middle', () => {
    expect(long.length).toBeGreaterThan(20_000);
    const changed = long.replace(/ (\S+) /, ' CHANGED ');
    const d = sideBySide(long, changed);
    expect(d.grain).toBe('words');
    expect(d.right.filter((p) => p.kind === 'added').map((p) => p.text)).toEqual(['CHANGED']);
    expect(d.left.filter((p) => p.kind === 'removed')).toHaveLength(1);
  });

  // The bound is counted in edits here, so the answer does not depend on the machine's speed.
  const tight: DiffBounds = { maxEditLength: 20, timeoutMs: 60_000 };

  it('falls back to lines when the words differ past the bound', () => {
    const left = 'same first line\n' + words(1, 40) + '\nsame last line';
    const right = 'same first line\n' + words(2, 40) + '\nsame last line';
    const d = sideBySide(left, right, tight);
    expect(d.grain).toBe('lines');
    expect(d.left[0]).toEqual({ kind: 'same', text: 'same first line\n' });
    expect(d.left[1].kind).toBe('removed');
    expect(d.right[1].kind).toBe('added');
    expect(d.left.map((p) => p.text).join('')).toBe(left);
  });

  it('shows two unrelated 20 kB replies as wholly changed past the bound', () => {
    const other = words(99, 3500);
    const d = sideBySide(long, other, tight);
    expect(d.grain).not.toBe('words');
    expect(d.left).toEqual([{ kind: 'removed', text: long }]);
    expect(d.right).toEqual([{ kind: 'added', text: other }]);
  });

  it('answers a pair it has seen with the same result object', () => {
    const a = cachedSideBySide('x y z', 'x q z');
    expect(cachedSideBySide('x y z', 'x q z')).toBe(a);
    expect(cachedSideBySide('x y z', 'x r z')).not.toBe(a);
  });
});
