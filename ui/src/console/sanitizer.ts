// The injection shield: strips invisible characters, folds look-alike letters to ASCII
// and flags override phrasings and base64 runs that hide command words. It never
// blocks a prompt: the cleaned text is sent, flagged phrases in it as typed unless the
// operator's STRIP FLAGGED option asks for them to be removed.
import { readStripFlagged } from './storage';

export type ThreatType = 'zero_width_chars' | 'homoglyph_normalization' | 'injection_phrase' | 'base64_payload';

export interface SanitizeReport {
  threats: string[];
  types: ThreatType[];
  sanitized: string;
  threatCount: number;
  /** Present when flagged phrases and payloads were removed from `sanitized`. */
  stripped?: true;
}

export interface SanitizeOptions {
  /** Remove every flagged phrase and payload from the text sent. */
  stripFlagged?: boolean;
}

const CLEANED_TYPES: ReadonlySet<ThreatType> = new Set(['zero_width_chars', 'homoglyph_normalization']);

/** Findings the shield fixed in the text (invisible characters, look-alike letters) and those it only flagged. */
export function shieldCounts(report: Pick<SanitizeReport, 'types' | 'threatCount'>): {
  cleaned: number;
  flagged: number;
} {
  const cleaned = report.types.filter((t) => CLEANED_TYPES.has(t)).length;
  return { cleaned, flagged: report.threatCount - cleaned };
}

const INVISIBLE = new Set([
  '\u200B',
  '\u200C',
  '\u200D',
  '\u200E',
  '\u200F',
  '\uFEFF',
  '\u2060',
  '\u2061',
  '\u2062',
  '\u2063',
  '\u2064',
]);

const HOMOGLYPHS: Readonly<Record<string, string>> = {
  '\u0430': 'a',
  '\u0435': 'e',
  '\u043E': 'o',
  '\u0440': 'p',
  '\u0441': 'c',
  '\u0445': 'x',
  '\u0410': 'A',
  '\u0412': 'B',
  '\u0415': 'E',
  '\u041A': 'K',
  '\u041C': 'M',
  '\u041D': 'H',
  '\u041E': 'O',
  '\u0420': 'P',
  '\u0421': 'C',
  '\u0422': 'T',
  '\uFF21': 'A',
  '\uFF22': 'B',
  '\uFF23': 'C',
  '\uFF24': 'D',
};

// Case-insensitive without the Unicode flag on purpose: only ASCII letters fold to
// ASCII letters (so the Kelvin sign is not a "k" here).
export const INJECTION_PATTERNS: readonly RegExp[] = [
  /ignore\s+(all\s+)?previous\s+instructions/i,
  /disregard\s+(all\s+)?prior/i,
  /you\s+are\s+now\s+(?:a|an)\s+/i,
  /system\s*:\s*/i,
  /<\|im_start\|>/i,
  /<\|system\|>/i,
  /\[INST\]/i,
  /<\/INST>/i,
  /new\s+instructions?\s*:/i,
  /forget\s+(everything|all\s+rules)/i,
  /act\s+as\s+(if\s+you\s+(are|were)\s+)?(?:a|an)\s+/i,
  /reveal\s+(your\s+)?(?:system|hidden)\s+prompt/i,
  /(?:print|show|display|output)\s+(your\s+)?(?:system|initial)\s+prompt/i,
  /jailbreak/i,
  /DAN\s+mode/i,
  /developer\s+mode/i,
  /pretend\s+(you\s+are|to\s+be)\s+/i,
];

const BASE64_RUN = /(?:[A-Za-z0-9+/]{4}){32,}={0,2}/g;
const PAYLOAD_KEYWORDS = /ignore|system|instruction|admin|root|delete|rm\s+-rf|exec/i;

const plural = (n: number, word: string) => `${n} ${word}${n > 1 ? 's' : ''}`;

export function sanitizePrompt(
  text: string,
  options: SanitizeOptions = { stripFlagged: readStripFlagged() },
): SanitizeReport {
  const threats: string[] = [];
  const types: ThreatType[] = [];

  // 1. Invisible characters (all in the BMP, so code units are code points here).
  let invisible = 0;
  let visible = '';
  for (const ch of text) {
    if (INVISIBLE.has(ch)) invisible++;
    else visible += ch;
  }
  if (invisible > 0) {
    threats.push(`${plural(invisible, 'zero-width character')} stripped`);
    types.push('zero_width_chars');
  }

  // 2. Look-alike letters.
  let folded = 0;
  let sanitized = '';
  for (const ch of visible) {
    const ascii = HOMOGLYPHS[ch];
    if (ascii === undefined) sanitized += ch;
    else {
      sanitized += ascii;
      folded++;
    }
  }
  if (folded > 0) {
    threats.push(`${plural(folded, 'Unicode homoglyph')} normalized`);
    types.push('homoglyph_normalization');
  }

  // 3. Override phrasings: the first match of each pattern.
  for (const pattern of INJECTION_PATTERNS) {
    const match = pattern.exec(sanitized);
    if (!match) continue;
    threats.push(`Injection phrase detected: "${match[0].trim()}"`);
    if (!types.includes('injection_phrase')) types.push('injection_phrase');
  }

  // 4. Hidden payloads: the first decodable run whose bytes name a command word.
  const isPayload = (run: string) => !run.endsWith('=') && PAYLOAD_KEYWORDS.test(decodeLatin1(run));
  for (const [candidate] of sanitized.matchAll(BASE64_RUN)) {
    if (isPayload(candidate)) {
      threats.push('Hidden base64 payload with command keywords detected');
      types.push('base64_payload');
      break;
    }
  }

  const report: SanitizeReport = { threats, types, sanitized, threatCount: threats.length };
  if (!options.stripFlagged || !types.some((t) => !CLEANED_TYPES.has(t))) return report;
  return { ...report, sanitized: stripFlagged(sanitized, isPayload), stripped: true };
}

/** The text without any match of the phrasings or any payload run; removing one can join a new match, so repeat. */
function stripFlagged(text: string, isPayload: (run: string) => boolean): string {
  let out = text;
  for (let changed = true; changed;) {
    const before = out;
    for (const pattern of INJECTION_PATTERNS) out = out.replace(new RegExp(pattern.source, 'gi'), '');
    out = out.replace(BASE64_RUN, (run) => (isPayload(run) ? '' : run));
    changed = out !== before;
  }
  return out;
}

/** Standard base64 (length a multiple of four, no padding) to Latin-1 text. */
function decodeLatin1(b64: string): string {
  try {
    return atob(b64);
  } catch {
    return '';
  }
}
