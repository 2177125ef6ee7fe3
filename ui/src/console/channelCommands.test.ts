import { describe, expect, it } from 'vitest';
import { parseChannelCommand, type ChannelCommand } from './channelCommands';

const rows: Array<[string, ChannelCommand | null]> = [
  // The examples.
  ['Channel two, pause', { channel: 'local2', action: 'pause' }],
  ['channel 4: halt', { channel: 'ollama', action: 'halt' }],
  ['CHANNEL 6 go now', { channel: 'vllm', action: 'resume' }],
  ['channel 7 pause', null],
  ['channel 0 mute', null],
  // Case, white space, punctuation.
  ['  chAnnel ONE.   Mute  ', { channel: 'tgwui', action: 'mute' }],
  ['channel\t3\nunsolo', { channel: 'local3', action: 'unsolo' }],
  ['channel 5 UNMUTE', { channel: 'lmstudio', action: 'unmute' }],
  ['channel 2,pause', null],
  ['channel 2 ; pause', null],
  ['channel 2,, pause', null],
  ['channel2 pause', null],
  // Numbers.
  ['channel 02 revive', { channel: 'local2', action: 'revive' }],
  ['channel six isolate', { channel: 'vllm', action: 'solo' }],
  ['channel seven pause', null],
  ['channel 2x pause', null],
  ['channel onee pause', null],
  ['channel 10 pause', null],
  // Action words and what follows them.
  ['channel 1 silence the output please', { channel: 'tgwui', action: 'mute' }],
  ['channel 1 pauses', null],
  ['channel 1 gone', null],
  ['channel 1 dance', null],
  ['channel 1', null],
  ['please channel 1 pause', null],
  ['', null],
];

const actionWords: Array<[string, ChannelCommand['action']]> = [
  ['pause', 'pause'],
  ['stop', 'pause'],
  ['resume', 'resume'],
  ['unpause', 'resume'],
  ['continue', 'resume'],
  ['play', 'resume'],
  ['go', 'resume'],
  ['mute', 'mute'],
  ['silence', 'mute'],
  ['unmute', 'unmute'],
  ['unsilence', 'unmute'],
  ['halt', 'halt'],
  ['revive', 'revive'],
  ['restore', 'revive'],
  ['resurrect', 'revive'],
  ['solo', 'solo'],
  ['isolate', 'solo'],
  ['unsolo', 'unsolo'],
];

describe('parseChannelCommand', () => {
  it.each(rows)('%j', (text, expected) => {
    expect(parseChannelCommand(text)).toEqual(expected);
  });

  it.each(actionWords)('action word %s', (word, action) => {
    expect(parseChannelCommand(`channel three ${word}`)).toEqual({ channel: 'local3', action });
  });
});
