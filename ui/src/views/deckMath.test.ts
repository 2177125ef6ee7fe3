import { describe, expect, it } from 'vitest';
import { createDefaultConsoleState, type ChannelId, type ChannelState } from '../console/model';
import {
  capBarColour,
  capBarPercent,
  contextFraction,
  formatCap,
  formatChipTokens,
  formatOutput,
  formatTps,
  highestOutput,
  modelSummary,
  signalFraction,
} from './deckMath';

function channels(patch: Partial<Record<ChannelId, Partial<ChannelState>>>) {
  const base = createDefaultConsoleState('s').channels;
  return Object.fromEntries(Object.entries(base).map(([id, c]) => [id, { ...c, ...patch[id as ChannelId] }])) as Record<
    ChannelId,
    ChannelState
  >;
}

describe('master bus figures', () => {
  it.each([
    ['no armed channel', {}, 0, 0],
    ['an empty model list is not armed', { ollama: { localModels: [] } }, 0, 0],
    [
      'two armed, one with a speed',
      { ollama: { localModels: ['a'], lastTps: 31.25 }, vllm: { localModels: ['b'] } },
      2 / 6,
      31.25,
    ],
    ['the highest speed wins', { tgwui: { lastTps: 12 }, local3: { lastTps: 140.5 }, vllm: { lastTps: 80 } }, 0, 140.5],
  ])('%s', (_name, patch, signal, highest) => {
    const map = channels(patch);
    expect(signalFraction(map)).toBe(signal);
    expect(highestOutput(map)).toBe(highest);
  });

  it.each([
    [0, '—'],
    [31.25, '31.3 t/s'],
    [140, '140.0 t/s'],
  ])('OUTPUT for %s', (tps, shown) => {
    expect(formatOutput(tps)).toBe(shown);
  });
});

describe('strip and chip readouts', () => {
  it.each([
    [99.94, '99.9'],
    [99.96, '100.0'],
    [100, '100'],
    [153.6, '154'],
    [0.5, '0.5'],
  ])('TPS %s reads %s', (tps, shown) => {
    expect(formatTps(tps)).toBe(shown);
  });

  it.each([
    [0, '0'],
    [999, '999'],
    [1000, '1.0k'],
    [1234, '1.2k'],
    [25_960, '26.0k'],
  ])('chip count %s reads %s', (tokens, shown) => {
    expect(formatChipTokens(tokens)).toBe(shown);
  });

  it.each([
    [0, 'OFF'],
    [1, '1k tok'],
    [25, '25k tok'],
  ])('cap %s reads %s', (cap, shown) => {
    expect(formatCap(cap)).toBe(shown);
  });

  it.each([
    ['unset', undefined, 800, undefined],
    ['zero', 0, 800, undefined],
    ['8k window, 800 prompt tokens', 8, 800, 0.1],
    ['no reply yet', 4, undefined, 0],
  ])('context meter %s', (_name, size, prompt, fraction) => {
    const c = { ...createDefaultConsoleState('s').channels.tgwui, contextWindowSize: size, lastPromptTokens: prompt };
    expect(contextFraction(c)).toBe(fraction);
  });

  it.each([
    ['none', undefined, undefined],
    ['empty', [], undefined],
    ['one', ['llama3:8b'], { name: 'llama3:8b', more: '', tooltip: 'llama3:8b' }],
    ['three', ['a', 'b', 'c'], { name: 'a', more: ' +2', tooltip: 'Loaded: a, b, c' }],
  ])('model summary of %s', (_name, models, summary) => {
    expect(modelSummary(models)).toEqual(summary);
  });
});

describe('Global System Cap bar', () => {
  it.each([
    ['cap 0 is empty', 10, 0, false, 0, 'green'],
    ['half', 25, 50, false, 50, 'green'],
    ['exactly 80 % is still green', 40, 50, false, 80, 'green'],
    ['above 80 % is amber', 41, 50, false, 82, 'amber'],
    ['capped at 100 %', 75, 50, false, 100, 'amber'],
    ['tripped is red', 0, 50, true, 0, 'red'],
  ])('%s', (_name, spend, cap, blown, percent, colour) => {
    expect(capBarPercent(spend, cap)).toBe(percent);
    expect(capBarColour(capBarPercent(spend, cap), blown)).toBe(colour);
  });
});
