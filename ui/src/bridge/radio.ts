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

export const cwListInputs = () => invoke<string[]>('cw_list_inputs');
/** An empty device name means the system default, so it is left out. */
export const cwStart = (toneHz: number, deviceName: string) =>
  invoke<null>('cw_start', deviceName === '' ? { toneHz } : { toneHz, deviceName });
export const cwStop = () => invoke<null>('cw_stop');
export const sdrStart = (freqHz: number, toneHz: number) => invoke<null>('sdr_start', { freqHz, toneHz });
export const sdrStop = () => invoke<null>('sdr_stop');
export const sdrSetFrequency = (freqHz: number) => invoke<null>('sdr_set_frequency', { freqHz });
export const sdrSetVolume = (volume: number) => invoke<null>('sdr_set_volume', { volume });

export const onCwDecode = (callback: (event: CwEvent) => void) => listen<CwEvent>(CW_DECODE_EVENT, callback);
export const onCwLevel = (callback: (event: CwEvent) => void) => listen<CwEvent>(CW_LEVEL_EVENT, callback);
