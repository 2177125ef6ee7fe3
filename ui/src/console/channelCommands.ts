// Spoken or typed channel commands ("channel two, pause"). Matched by these fixed rules
// alone; a text that does not match is an ordinary prompt.
import { CHANNELS, type ChannelId } from './model';

export type ChannelAction = 'pause' | 'resume' | 'mute' | 'unmute' | 'halt' | 'revive' | 'solo' | 'unsolo';

export interface ChannelCommand {
  channel: ChannelId;
  action: ChannelAction;
}

const ACTION_WORDS: Readonly<Record<string, ChannelAction>> = {
  pause: 'pause',
  stop: 'pause',
  resume: 'resume',
  unpause: 'resume',
  continue: 'resume',
  play: 'resume',
  go: 'resume',
  mute: 'mute',
  silence: 'mute',
  unmute: 'unmute',
  unsilence: 'unmute',
  halt: 'halt',
  revive: 'revive',
  restore: 'revive',
  resurrect: 'revive',
  solo: 'solo',
  isolate: 'solo',
  unsolo: 'unsolo',
};

const NUMBER_WORDS: Readonly<Record<string, number>> = { one: 1, two: 2, three: 3, four: 4, five: 5, six: 6 };

const GRAMMAR = new RegExp(
  `^channel\\s+(\\d+|one|two|three|four|five|six)\\b[,.:]?\\s+(${Object.keys(ACTION_WORDS).join('|')})\\b`,
  'i',
);

export function parseChannelCommand(text: string): ChannelCommand | null {
  const match = GRAMMAR.exec(text.trim());
  if (!match) return null;
  const word = match[1].toLowerCase();
  const number = NUMBER_WORDS[word] ?? Number.parseInt(word, 10);
  if (!(number >= 1 && number <= 6)) return null;
  return { channel: CHANNELS[number - 1].id, action: ACTION_WORDS[match[2].toLowerCase()] };
}
