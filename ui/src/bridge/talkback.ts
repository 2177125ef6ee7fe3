// Typed wrappers of push-to-talk dictation's two commands.
import { invoke } from './index';

/** Starts recording from the system default microphone. */
export const talkbackStart = () => invoke<null>('talkback_start');
/** Ends the recording and answers its transcript (possibly empty). */
export const talkbackStop = () => invoke<string>('talkback_stop');
