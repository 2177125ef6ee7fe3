// Typed wrappers of the radio commands (audio inputs, the CW decoder, the SDR
// receiver) and the decoder's two events.
import { invoke, listen } from './index';

/** Payload of `cw-decode` and `cw-level`. Non-finite numbers arrive as null. */
export interface CwEvent {
  morse: string;
  text: string;
  wpm: number | null;
  level: number | null;
  mark: boolean;
}

export const CW_DECODE_EVENT = 'cw-decode';
export const CW_LEVEL_EVENT = 'cw-level';

export const cwListInputs = () => invoke('cw_list_inputs') as Promise<string[]>;
/** An empty device name means the system default, so it is left out. */
export const cwStart = (toneHz: number, deviceName: string) =>
  invoke('cw_start', deviceName === '' ? { toneHz } : { toneHz, deviceName }) as Promise<null>;
export const cwStop = () => invoke('cw_stop') as Promise<null>;
/** Hands a new tone to the running decoder of the audio input. */
export const cwSetTone = (toneHz: number) => invoke('cw_set_tone', { toneHz }) as Promise<null>;
export const sdrStart = (freqHz: number, toneHz: number) => invoke('sdr_start', { freqHz, toneHz }) as Promise<null>;
export const sdrStop = () => invoke('sdr_stop') as Promise<null>;
export const sdrSetFrequency = (freqHz: number) => invoke('sdr_set_frequency', { freqHz }) as Promise<null>;
export const sdrSetVolume = (volume: number) => invoke('sdr_set_volume', { volume }) as Promise<null>;

export const onCwDecode = (callback: (event: CwEvent) => void) => listen<CwEvent>(CW_DECODE_EVENT, callback);
export const onCwLevel = (callback: (event: CwEvent) => void) => listen<CwEvent>(CW_LEVEL_EVENT, callback);
