// The trainer's stored settings: the CW mode of the composer and the practice log
// (newest run first, at most 200). Unreadable values read as their defaults, and a
// storage that refuses a write is ignored.

import { readJson, readText, writeText } from '../store/localStore';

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

/** The stored mode when it is exactly one of the three, else "off". */
export function readCwMode(): CwMode {
  const value = readText(CW_MODE_KEY);
  return value !== undefined && CW_MODES.includes(value) ? (value as CwMode) : 'off';
}

/** A refused write leaves the mode for this session only. */
export function storeCwMode(mode: CwMode): void {
  writeText(CW_MODE_KEY, mode);
}

/** The stored runs, newest first; absent, non-JSON or non-array values read as none. */
export function readPracticeLog(): PracticeLogEntry[] {
  const value = readJson(PRACTICE_LOG_KEY);
  return Array.isArray(value) ? (value as PracticeLogEntry[]) : [];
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
  writeText(PRACTICE_LOG_KEY, JSON.stringify(log));
  return log;
}
