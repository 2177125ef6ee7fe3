// Typed wrappers of push-to-talk dictation's commands.
import { invoke } from './index';

/** Starts recording from the system default microphone. */
export const talkbackStart = () => invoke('talkback_start') as Promise<null>;
/** Ends the recording and answers its transcript (possibly empty). */
export const talkbackStop = () => invoke('talkback_stop') as Promise<string>;
/** The speech model's path; fails with the kind "model_missing" naming where it was looked for. */
export const talkbackModelPath = () => invoke('talkback_model_path') as Promise<string>;
