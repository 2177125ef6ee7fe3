// The page's local-storage settings, read defensively: a missing, unreadable or
// malformed value counts as the default, and storage failures never surface.
// STORED_SETTINGS at the end lists every key with its reader and default, the Morse
// trainer's two included (their readers live with the trainer).
import { CW_MODE_KEY, PRACTICE_LOG_KEY, readCwMode, readPracticeLog } from '../radio/practiceLog';
import { readJson, readStored, readText, writeText } from '../store/localStore';
import type { ConsoleSettings } from './model';

export const LOCAL_ENDPOINTS_KEY = 'bastion-anvil.local-endpoints';
export const CUSTOM_BLOCKLIST_KEY = 'bastion-anvil.custom-blocklist-ports';
export const SIEM_WEBHOOK_URL_KEY = 'bastion-anvil.siem-webhook-url';
export const AMBIENT_STATIC_KEY = 'bastion-anvil.ambient-static';
export const OPERATOR_NAME_KEY = 'bastion-anvil.operator-name';
export const LIVE_REPLIES_KEY = 'bastion-anvil.live-replies';
export const MODEL_CHOICES_KEY = 'bastion-anvil.model-choices';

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
  const raw = readStored(LOCAL_ENDPOINTS_KEY);
  if (raw === undefined) return;
  let stored: Record<string, unknown> = {};
  try {
    const parsed: unknown = raw == null ? {} : JSON.parse(raw);
    if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) {
      stored = parsed as Record<string, unknown>;
    }
  } catch {
    // Not JSON: treated as empty, like any other malformed value.
  }
  // Storage full or refused: the ports are found again by the next detection pass.
  writeText(LOCAL_ENDPOINTS_KEY, JSON.stringify({ ...stored, ...ports }));
}

const isBlockablePort = (v: unknown): v is number =>
  typeof v === 'number' && Number.isInteger(v) && v >= 1 && v <= 65535;

/** The operator's own blocked ports: integers 1 to 65535 only. */
export function readCustomBlocklist(): number[] {
  const value = readJson(CUSTOM_BLOCKLIST_KEY);
  if (!Array.isArray(value)) return [];
  return value.filter(isBlockablePort);
}

/** Stores the ports unique and ascending; false when the storage refused them. */
export function storeCustomBlocklist(ports: readonly number[]): boolean {
  const clean = [...new Set(ports.filter(isBlockablePort))].sort((a, b) => a - b);
  return writeText(CUSTOM_BLOCKLIST_KEY, JSON.stringify(clean));
}

/** The webhook address; empty means no webhook. */
export const readSiemWebhookUrl = (): string => readText(SIEM_WEBHOOK_URL_KEY) ?? '';

/** Stores the address trimmed (an empty string turns the webhook off). */
export const storeSiemWebhookUrl = (url: string): boolean => writeText(SIEM_WEBHOOK_URL_KEY, url.trim());

export const readAmbientStatic = (): boolean => readText(AMBIENT_STATIC_KEY) === 'true';

/** Failure leaves the setting for this session only. */
export const storeAmbientStatic = (on: boolean): boolean => writeText(AMBIENT_STATIC_KEY, on ? 'true' : 'false');

export const OPERATOR_NAME_MAX = 20;
const NAME_DISALLOWED = /[^A-Za-z0-9 .'-]/g;

/** Drops every character outside letters A-Z, digits, space, . ' - and cuts to 20. */
export function filterOperatorName(raw: string): string {
  return raw.replace(NAME_DISALLOWED, '').slice(0, OPERATOR_NAME_MAX);
}

export const readOperatorName = (): string => filterOperatorName(readText(OPERATOR_NAME_KEY) ?? '');

/** Failure leaves the name for this session only. */
export const storeOperatorName = (name: string): boolean => writeText(OPERATOR_NAME_KEY, name);

export const readLiveReplies = (): boolean => readText(LIVE_REPLIES_KEY) === 'true';

/** Failure leaves the switch for this session only. */
export const storeLiveReplies = (on: boolean): boolean => writeText(LIVE_REPLIES_KEY, on ? 'true' : 'false');

/** The operator's model per channel and port; entries that are not non-empty strings are left out. */
export function readModelChoices(): Record<string, string> {
  const value = readJson(MODEL_CHOICES_KEY);
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return {};
  return Object.fromEntries(Object.entries(value).filter(([, m]) => typeof m === 'string' && m !== ''));
}

/** Failure leaves the choices for this session only. */
export const storeModelChoices = (choices: Readonly<Record<string, string>>): boolean =>
  writeText(MODEL_CHOICES_KEY, JSON.stringify(choices));

export const STRIP_FLAGGED_KEY = 'bastion-anvil.strip-flagged';

/** The shield removes flagged phrases before sending, not only reports them. */
export const readStripFlagged = (): boolean => readText(STRIP_FLAGGED_KEY) === 'true';

/** Failure leaves the option for this session only. */
export const storeStripFlagged = (on: boolean): boolean => writeText(STRIP_FLAGGED_KEY, on ? 'true' : 'false');

/** Every local-storage key the page uses, with its reader and the value it reads when absent. */
export const STORED_SETTINGS = [
  { key: LOCAL_ENDPOINTS_KEY, read: readStoredEndpoints, fallback: {} },
  { key: CUSTOM_BLOCKLIST_KEY, read: readCustomBlocklist, fallback: [] },
  { key: SIEM_WEBHOOK_URL_KEY, read: readSiemWebhookUrl, fallback: '' },
  { key: AMBIENT_STATIC_KEY, read: readAmbientStatic, fallback: false },
  { key: OPERATOR_NAME_KEY, read: readOperatorName, fallback: '' },
  { key: CW_MODE_KEY, read: readCwMode, fallback: 'off' },
  { key: PRACTICE_LOG_KEY, read: readPracticeLog, fallback: [] },
  { key: LIVE_REPLIES_KEY, read: readLiveReplies, fallback: false },
  { key: MODEL_CHOICES_KEY, read: readModelChoices, fallback: {} },
  { key: STRIP_FLAGGED_KEY, read: readStripFlagged, fallback: false },
] as const;

/** The stored settings the console store keeps in its state, each through its reader above. */
export function readConsoleSettings(): ConsoleSettings {
  return {
    ambientStatic: readAmbientStatic(),
    operatorName: readOperatorName(),
    cwMode: readCwMode(),
    live: readLiveReplies(),
    modelChoices: readModelChoices(),
  };
}
