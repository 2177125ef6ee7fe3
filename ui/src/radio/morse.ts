// Morse text handling for the typed line and the trainer: the 41-character table
// (the same one the back end's decoder uses), typed-pattern decoding and text encoding.

/** Character → pattern, in the decoder's order: A–Z, 0–9, then . , ? / - */
export const MORSE_TABLE: ReadonlyArray<readonly [string, string]> = [
  ['A', '.-'],
  ['B', '-...'],
  ['C', '-.-.'],
  ['D', '-..'],
  ['E', '.'],
  ['F', '..-.'],
  ['G', '--.'],
  ['H', '....'],
  ['I', '..'],
  ['J', '.---'],
  ['K', '-.-'],
  ['L', '.-..'],
  ['M', '--'],
  ['N', '-.'],
  ['O', '---'],
  ['P', '.--.'],
  ['Q', '--.-'],
  ['R', '.-.'],
  ['S', '...'],
  ['T', '-'],
  ['U', '..-'],
  ['V', '...-'],
  ['W', '.--'],
  ['X', '-..-'],
  ['Y', '-.--'],
  ['Z', '--..'],
  ['0', '-----'],
  ['1', '.----'],
  ['2', '..---'],
  ['3', '...--'],
  ['4', '....-'],
  ['5', '.....'],
  ['6', '-....'],
  ['7', '--...'],
  ['8', '---..'],
  ['9', '----.'],
  ['.', '.-.-.-'],
  [',', '--..--'],
  ['?', '..--..'],
  ['/', '-..-.'],
  ['-', '-....-'],
];

const CHAR_TO_PATTERN = new Map(MORSE_TABLE);
const PATTERN_TO_CHAR = new Map(MORSE_TABLE.map(([c, p]) => [p, c]));

/** The characters the trainer sends: A–Z and 0–9. */
export const TRAINING_CHARS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';

/**
 * Decodes a typed pattern line: words are separated by two or more blanks or by "/",
 * codes within a word by blanks; an unknown code reads as "?".
 */
export function decodeTyped(input: string): string {
  return input
    .trim()
    .split(/\s{2,}|\//)
    .filter((word) => word !== '')
    .map((word) =>
      word
        .split(/\s+/)
        .filter((code) => code !== '')
        .map((code) => PATTERN_TO_CHAR.get(code) ?? '?')
        .join(''),
    )
    .filter((word) => word !== '')
    .join(' ');
}

/**
 * Encodes text for sending: patterns within a word joined by one space, words by
 * " / "; characters without a pattern are dropped, and so are words left empty.
 */
export function encodeText(text: string): string {
  return text
    .toUpperCase()
    .split(' ')
    .map((word) =>
      [...word]
        .map((c) => CHAR_TO_PATTERN.get(c))
        .filter((p): p is string => p !== undefined)
        .join(' '),
    )
    .filter((word) => word !== '')
    .join(' / ');
}

/** What the typed field keeps of the keyboard: dots, dashes, slashes and spaces. */
export function filterTyped(input: string): string {
  return input.replace(/[^.\-/ ]/g, '');
}

/** A uniformly chosen trainer character. */
export function pickTrainingChar(random: () => number = Math.random): string {
  const i = Math.min(TRAINING_CHARS.length - 1, Math.floor(random() * TRAINING_CHARS.length));
  return TRAINING_CHARS[i];
}

/** The trainer's verdict: the answer counts trimmed and upper-cased. */
export function isCorrectAnswer(answer: string, character: string): boolean {
  return answer.trim().toUpperCase() === character;
}

export const MIN_WPM = 5;
export const MAX_WPM = 40;
export const DEFAULT_WPM = 15;

/** A typed keying speed, clamped to 5–40; a value that is not a number keeps `fallback`. */
export function clampWpm(value: number, fallback: number = DEFAULT_WPM): number {
  if (!Number.isFinite(value)) return fallback;
  return Math.min(MAX_WPM, Math.max(MIN_WPM, value));
}
