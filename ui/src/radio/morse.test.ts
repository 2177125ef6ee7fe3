import { describe, expect, it } from 'vitest';
import {
  clampWpm,
  decodeTyped,
  encodeText,
  filterTyped,
  isCorrectAnswer,
  MORSE_TABLE,
  pickTrainingChar,
  TRAINING_CHARS,
} from './morse';

describe('morse table', () => {
  it('holds 41 distinct characters and 41 distinct patterns', () => {
    expect(MORSE_TABLE).toHaveLength(41);
    expect(new Set(MORSE_TABLE.map(([c]) => c)).size).toBe(41);
    expect(new Set(MORSE_TABLE.map(([, p]) => p)).size).toBe(41);
  });

  it('round-trips every character through encodeText and decodeTyped', () => {
    for (const [c] of MORSE_TABLE) {
      // "/" is a word separator in the typed line, so its own code is checked on its own.
      if (c === '/') continue;
      expect(decodeTyped(encodeText(c))).toBe(c);
    }
    expect(decodeTyped('-..-.')).toBe('/');
  });
});

describe('decodeTyped', () => {
  it.each([
    ['...  ---', 'S O'],
    ['.... .. / - .... . .-. .', 'HI THERE'],
    ['........', '?'],
    ['', ''],
    ['   ', ''],
    ['/', ''],
    ['... --- ...', 'SOS'],
    ['  ... --- ...  ', 'SOS'],
    ['.-//-...', 'A B'],
    ['.- /  / -...', 'A B'],
    ['.-\t-...', 'AB'],
    ['.-\t\t-...', 'A B'],
    ['.- ..--.. -....-', 'A?-'],
    ['.-.-.- --..-- ...--', '.,3'],
    ['.- ---.-. -', 'A?T'],
  ])('%j reads %j', (input, expected) => {
    expect(decodeTyped(input)).toBe(expected);
  });
});

describe('encodeText', () => {
  it.each([
    ['sos 73', '... --- ... / --... ...--'],
    ['a&b', '.- -...'],
    ['', ''],
    ['&&& e', '.'],
    ['e  t', '. / -'],
    ['Hi?', '.... .. ..--..'],
    ['é', ''],
    ['1/2', '.---- -..-. ..---'],
  ])('%j sends %j', (input, expected) => {
    expect(encodeText(input)).toBe(expected);
  });
});

describe('typed field filter', () => {
  it.each([
    ['.-- abc 123', '.--  '],
    ['..--../-', '..--../-'],
    ['—·•_', ''],
    ['.\t-\n.', '.-.'],
  ])('%j keeps %j', (input, expected) => {
    expect(filterTyped(input)).toBe(expected);
  });
});

describe('training', () => {
  it.each([
    ['a', 'A', true],
    [' A ', 'A', true],
    ['\tk\n', 'K', true],
    ['7', '7', true],
    ['b', 'A', false],
    ['', 'A', false],
    ['  ', 'E', false],
  ])('answer %j to %j is correct: %s', (answer, character, expected) => {
    expect(isCorrectAnswer(answer, character)).toBe(expected);
  });

  it('picks every letter and digit and nothing else', () => {
    expect(TRAINING_CHARS).toHaveLength(36);
    const picked = new Set<string>();
    for (let i = 0; i < 36; i++) picked.add(pickTrainingChar(() => i / 36));
    expect([...picked].join('')).toBe(TRAINING_CHARS);
    // The top of the random range stays inside the list.
    expect(pickTrainingChar(() => 0.9999999999)).toBe('9');
  });
});

describe('keying speed box', () => {
  it.each([
    [15, 15],
    [4, 5],
    [0, 5],
    [-3, 5],
    [41, 40],
    [1000, 40],
    [NaN, 15],
  ])('%d is clamped to %d', (typed, expected) => {
    expect(clampWpm(typed)).toBe(expected);
  });
});
