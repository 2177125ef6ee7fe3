// The one wrapper of the web view's local storage. A storage that is absent, disabled
// or full never throws here: a read gives nothing and a write reports false.

function storage(): Storage | undefined {
  try {
    return typeof window === 'undefined' ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

/** The stored text; null when the key is absent, undefined when the storage cannot be read. */
export function readStored(key: string): string | null | undefined {
  const s = storage();
  if (!s) return undefined;
  try {
    return s.getItem(key);
  } catch {
    return undefined;
  }
}

/** The stored text, or undefined when absent or unreadable. */
export const readText = (key: string): string | undefined => readStored(key) ?? undefined;

/** The stored value parsed as JSON; undefined when absent, unreadable or not JSON. */
export function readJson(key: string): unknown {
  const raw = readText(key);
  if (raw === undefined) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

/** Stores the text; false when the storage refused it (full, disabled or absent). */
export function writeText(key: string, value: string): boolean {
  try {
    const s = storage();
    if (!s) return false;
    s.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}
