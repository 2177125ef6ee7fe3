// What the Morse panel listens through: an audio input with the desktop's tone decoder,
// or the SDR receiver. Every call to the desktop for listening is named here; the calls
// a control makes in passing (stop, tune, volume) ignore their failures.
import type { Backend, CwEvent } from '../backend';

export type { CwEvent };

export type ReceiverSource = 'mic' | 'sdr';

/** The part of the back end the receiver uses. */
export type ReceiverBackend = Pick<
  Backend,
  | 'hasBackend'
  | 'cwListInputs'
  | 'cwStart'
  | 'cwStop'
  | 'cwSetTone'
  | 'sdrStart'
  | 'sdrStop'
  | 'sdrSetFrequency'
  | 'sdrSetVolume'
  | 'onCwDecode'
  | 'onCwLevel'
>;

export interface Receiver {
  /** True inside the desktop window, where the receivers exist. */
  hasDesktop(): boolean;
  /** The audio input names; undefined without the back end or when the list cannot be had. */
  listInputs(): Promise<string[] | undefined>;
  /** Starts decoding from the source; rejects with the desktop's message. */
  start(source: ReceiverSource, settings: { frequencyHz: number; toneHz: number; device: string }): Promise<unknown>;
  stop(source: ReceiverSource): void;
  tune(frequencyHz: number): void;
  /** A new tone for the running audio-input decoder (the SDR receiver keeps its start tone). */
  retune(source: ReceiverSource, toneHz: number): void;
  setVolume(volume: number): void;
  /** Decoded text as it comes; the returned function stops listening. */
  onDecoded(callback: (event: CwEvent) => void): () => void;
  /** The input level and whether a tone is present; the returned function stops listening. */
  onLevel(callback: (event: CwEvent) => void): () => void;
}

export function createReceiver(backend: ReceiverBackend): Receiver {
  return {
    hasDesktop: () => backend.hasBackend(),
    async listInputs() {
      if (!backend.hasBackend()) return undefined;
      try {
        const names = await backend.cwListInputs();
        return Array.isArray(names) ? names : undefined;
      } catch {
        return undefined;
      }
    },
    start: (source, settings) =>
      source === 'sdr'
        ? backend.sdrStart(settings.frequencyHz, settings.toneHz)
        : backend.cwStart(settings.toneHz, settings.device),
    stop(source) {
      (source === 'sdr' ? backend.sdrStop() : backend.cwStop()).catch(() => {});
    },
    retune(source, toneHz) {
      if (source === 'mic') backend.cwSetTone(toneHz).catch(() => {});
    },
    tune(frequencyHz) {
      backend.sdrSetFrequency(frequencyHz).catch(() => {});
    },
    setVolume(volume) {
      backend.sdrSetVolume(volume).catch(() => {});
    },
    onDecoded: (callback) => backend.onCwDecode(callback),
    onLevel: (callback) => backend.onCwLevel(callback),
  };
}
