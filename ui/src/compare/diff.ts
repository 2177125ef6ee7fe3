// The word-level diff of two replies, laid out side by side: the left column holds
// what both share and what only the left has, the right column the same for the
// right. Computed once per pair of texts (the last pairs are remembered).
import { diffLines, diffWordsWithSpace, type ChangeObject } from 'diff';

export type PieceKind = 'same' | 'removed' | 'added';

export interface Piece {
  kind: PieceKind;
  text: string;
}

export interface SideBySide {
  left: Piece[];
  right: Piece[];
  /** How finely the texts were aligned: texts too different to align word by word within the bound are aligned by lines, or not at all. */
  grain: 'words' | 'lines' | 'none';
}

/**
 * Bounds on one alignment. Two long replies with little in common cost the diff
 * O(n·d) in time; past the bound it gives up and a coarser grain is tried, so the
 * window stays responsive whatever the replies hold.
 */
export interface DiffBounds {
  maxEditLength: number;
  timeoutMs: number;
}

export const DEFAULT_BOUNDS: DiffBounds = { maxEditLength: 3000, timeoutMs: 250 };

function push(pieces: Piece[], kind: PieceKind, text: string) {
  if (text === '') return;
  const last = pieces[pieces.length - 1];
  if (last && last.kind === kind) last.text += text;
  else pieces.push({ kind, text });
}

function layOut(changes: ChangeObject<string>[], grain: SideBySide['grain']): SideBySide {
  const out: SideBySide = { left: [], right: [], grain };
  for (const c of changes) {
    if (c.added) push(out.right, 'added', c.value);
    else if (c.removed) push(out.left, 'removed', c.value);
    else {
      push(out.left, 'same', c.value);
      push(out.right, 'same', c.value);
    }
  }
  return out;
}

/** The two texts side by side, word by word (white space counts as a word). */
export function sideBySide(left: string, right: string, bounds: DiffBounds = DEFAULT_BOUNDS): SideBySide {
  const options = { maxEditLength: bounds.maxEditLength, timeout: bounds.timeoutMs };
  const words = diffWordsWithSpace(left, right, options);
  if (words) return layOut(words, 'words');
  const lines = diffLines(left, right, options);
  if (lines) return layOut(lines, 'lines');
  const out: SideBySide = { left: [], right: [], grain: 'none' };
  push(out.left, 'removed', left);
  push(out.right, 'added', right);
  return out;
}

const CACHE_SIZE = 8;
const cache = new Map<string, SideBySide>();

/** sideBySide, remembered for the last few pairs (switching back and forth costs nothing). */
export function cachedSideBySide(left: string, right: string): SideBySide {
  const key = `${left.length}:${left}\u0000${right}`;
  const hit = cache.get(key);
  if (hit) return hit;
  const result = sideBySide(left, right);
  cache.set(key, result);
  if (cache.size > CACHE_SIZE) cache.delete(cache.keys().next().value!);
  return result;
}
