// The console's few local-storage settings, read defensively: a missing, unreadable
// or malformed value counts as empty, and storage failures never surface.

export const LOCAL_ENDPOINTS_KEY = 'bastion-anvil.local-endpoints';
export const CUSTOM_BLOCKLIST_KEY = 'bastion-anvil.custom-blocklist-ports';
export const SIEM_WEBHOOK_URL_KEY = 'bastion-anvil.siem-webhook-url';

function storage(): Storage | undefined {
  try {
    return typeof window === 'undefined' ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

function readJson(key: string): unknown {
  try {
    const raw = storage()?.getItem(key);
    return raw == null ? undefined : JSON.parse(raw);
  } catch {
    return undefined;
  }
}

const isPort = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= 65535;

/** Stored channel ports; entries that are not port numbers are left out. */
export function readStoredEndpoints(): Record<string, number> {
  const value = readJson(LOCAL_ENDPOINTS_KEY);
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return {};
  return Object.fromEntries(Object.entries(value).filter(([, port]) => isPort(port)));
}

/**
 * Overlays the given ports on the stored object, which only grows. A storage that
 * cannot be read is left alone.
 */
export function mergeStoredEndpoints(ports: Record<string, number>): void {
  const s = storage();
  if (!s) return;
  let raw: string | null;
  try {
    raw = s.getItem(LOCAL_ENDPOINTS_KEY);
  } catch {
    return;
  }
  let stored: Record<string, unknown> = {};
  try {
    const parsed: unknown = raw == null ? {} : JSON.parse(raw);
    if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) {
      stored = parsed as Record<string, unknown>;
    }
  } catch {
    // Not JSON: treated as empty, like any other malformed value.
  }
  try {
    s.setItem(LOCAL_ENDPOINTS_KEY, JSON.stringify({ ...stored, ...ports }));
  } catch {
    // Storage full or refused: the ports are found again by the next detection pass.
  }
}

/** The operator's own blocked ports: integers 1 to 65535 only. */
export function readCustomBlocklist(): number[] {
  const value = readJson(CUSTOM_BLOCKLIST_KEY);
  if (!Array.isArray(value)) return [];
  return value.filter((v): v is number => typeof v === 'number' && Number.isInteger(v) && v >= 1 && v <= 65535);
}

export function readSiemWebhookUrl(): string {
  try {
    return storage()?.getItem(SIEM_WEBHOOK_URL_KEY) ?? '';
  } catch {
    return '';
  }
}
