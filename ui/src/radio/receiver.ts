// What the Morse panel listens through: an audio input with the desktop's tone decoder,
// or the SDR receiver. Every call to the desktop for listening is named here; the calls
// a control makes in passing (stop, tune, volume) ignore their failures.
import {
  cwListInputs,
  cwStart,
  cwStop,
  hasBackend,
  onCwDecode,
  onCwLevel,
  sdrSetFrequency,
  sdrSetVolume,
  sdrStart,
  sdrStop,
  type CwEvent,
} from '../bridge';

export type { CwEvent };

export type ReceiverSource = 'mic' | 'sdr';

/** True inside the desktop window, where the receivers exist. */
export const hasDesktop = (): boolean => hasBackend();

/** The audio input names; undefined without the back end or when the list cannot be had. */
export async function listInputs(): Promise<string[] | undefined> {
  if (!hasBackend()) return undefined;
  try {
    const names = await cwListInputs();
    return Array.isArray(names) ? names : undefined;
  } catch {
    return undefined;
  }
}

/** Starts decoding from the source; rejects with the desktop's message. */
export function startReceiver(
  source: ReceiverSource,
  settings: { frequencyHz: number; toneHz: number; device: string },
): Promise<unknown> {
  return source === 'sdr' ? sdrStart(settings.frequencyHz, settings.toneHz) : cwStart(settings.toneHz, settings.device);
}

export function stopReceiver(source: ReceiverSource): void {
  (source === 'sdr' ? sdrStop() : cwStop()).catch(() => {});
}

export function tuneReceiver(frequencyHz: number): void {
  sdrSetFrequency(frequencyHz).catch(() => {});
}

export function setReceiverVolume(volume: number): void {
  sdrSetVolume(volume).catch(() => {});
}

/** Decoded text as it comes; the returned function stops listening. */
export const onDecoded = (callback: (event: CwEvent) => void) => onCwDecode(callback);

/** The input level and whether a tone is present; the returned function stops listening. */
export const onLevel = (callback: (event: CwEvent) => void) => onCwLevel(callback);
