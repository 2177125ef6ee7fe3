// The trainer's stored settings: the CW mode of the composer and the practice log
// (newest run first, at most 200). Unreadable values read as their defaults, and a
// storage that refuses a write is ignored.

export const CW_MODE_KEY = 'bastion-anvil.cw-mode';
export const PRACTICE_LOG_KEY = 'bastion-anvil.cw-practice-log';
export const PRACTICE_LOG_LIMIT = 200;

export type CwMode = 'auto' | 'train' | 'off';
const CW_MODES: readonly string[] = ['auto', 'train', 'off'];

export interface PracticeLogEntry {
  wpm: number;
  attempted: number;
  correct: number;
  id: string;
  timestamp: string;
}

function storage(): Storage | undefined {
  try {
    return typeof window === 'undefined' ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

function read(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // Storage full or refused: the value lasts for this session only.
  }
}

/** The stored mode when it is exactly one of the three, else "off". */
export function readCwMode(): CwMode {
  const value = read(CW_MODE_KEY);
  return value !== null && CW_MODES.includes(value) ? (value as CwMode) : 'off';
}

export function storeCwMode(mode: CwMode): void {
  write(CW_MODE_KEY, mode);
}

/** The stored runs, newest first; absent, non-JSON or non-array values read as none. */
export function readPracticeLog(): PracticeLogEntry[] {
  const raw = read(PRACTICE_LOG_KEY);
  if (raw === null) return [];
  try {
    const value: unknown = JSON.parse(raw);
    return Array.isArray(value) ? (value as PracticeLogEntry[]) : [];
  } catch {
    return [];
  }
}

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

export function practiceEntryId(now: number = Date.now(), random: () => number = Math.random): string {
  let suffix = '';
  for (let i = 0; i < 6; i++) suffix += BASE36[Math.min(35, Math.floor(random() * 36))];
  return `cw_${now}_${suffix}`;
}

/** A new entry with its members in the stored order. */
export function makePracticeEntry(
  run: { wpm: number; attempted: number; correct: number },
  now: Date = new Date(),
  random: () => number = Math.random,
): PracticeLogEntry {
  return {
    wpm: run.wpm,
    attempted: run.attempted,
    correct: run.correct,
    id: practiceEntryId(now.getTime(), random),
    timestamp: now.toISOString(),
  };
}

/** Puts the run in front of the stored log, keeps the newest 200 and stores them. */
export function appendPracticeLog(entry: PracticeLogEntry): PracticeLogEntry[] {
  const log = [entry, ...readPracticeLog()].slice(0, PRACTICE_LOG_LIMIT);
  write(PRACTICE_LOG_KEY, JSON.stringify(log));
  return log;
}
