import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AMBIENT_STATIC_KEY, AmbientStatic, fillNoise, readAmbientStatic, storeAmbientStatic } from './ambientStatic';
import { balanceColumns, EXPLAINER_ENTRIES } from './explainer';
import { deckTitle, filterOperatorName, OPERATOR_NAME_KEY, readOperatorName } from './operatorName';
import { ProtectionsView } from './ProtectionsView';
import { isLightShowShortcut } from './shortcuts';
import { keyCardName, loadVaultHints, maskKeyCardHint, providerName } from './vaultHints';

afterEach(() => {
  cleanup();
  localStorage.clear();
  delete window.__BASTION_ANVIL__;
});

describe('operator name', () => {
  it.each([
    ['accented letter removed', 'Ana-María 2', 'Ana-Mara 2'],
    ['25 characters cut to 20', 'Abcdefghij Klmnopqrstu', 'Abcdefghij Klmnopqrs'],
    ['exactly 25 letters', 'ABCDEFGHIJKLMNOPQRSTUVWXY', 'ABCDEFGHIJKLMNOPQRST'],
    ['full stop, apostrophe, hyphen kept', "J.R. O'Neil-Smith", "J.R. O'Neil-Smith"],
    ['symbols and emoji dropped, spaces kept', 'Zoë 🚀 <b>#1</b>', 'Zo  b1b'],
    ['filtering happens before cutting', 'ÅÅÅÅÅÅÅÅÅÅÅÅÅÅÅÅÅÅÅÅÅÅABC', 'ABC'],
    ['tabs and newlines dropped', 'a\tb\nc', 'abc'],
    ['empty', '', ''],
  ])('%s', (_name, typed, kept) => {
    expect(filterOperatorName(typed)).toBe(kept);
  });

  it.each([
    ['Ana-Mara 2', "ANA-MARA 2'S CONSOLE"],
    ['', 'CONSOLE DECK'],
  ])('title for %j', (name, title) => {
    expect(deckTitle(name)).toBe(title);
  });

  it('reads the stored name, filtered', () => {
    expect(readOperatorName()).toBe('');
    localStorage.setItem(OPERATOR_NAME_KEY, 'Ana-María 2');
    expect(readOperatorName()).toBe('Ana-Mara 2');
  });
});

describe('key card mask', () => {
  it.each([
    ['exactly 8 characters show as eight dots only', 'sk-12345', '••••••••'],
    ['shorter than 8', 'abc', '••••••••'],
    ['empty', '', '••••••••'],
    ['9 characters', 'abcdefghi', 'abcd••••••••fghi'],
    ['a vault hint masked again', 'ht-••••1434', 'ht-•••••••••1434'],
    ['counted in characters, not code units', '🔑🔑🔑🔑🔑🔑🔑🔑', '••••••••'],
  ])('%s', (_name, hint, shown) => {
    expect(maskKeyCardHint(hint)).toBe(shown);
  });

  it.each([
    ['ollama', 'Ollama', 'OLLAMA LOCAL'],
    ['lmstudio', 'LM Studio', 'LM STUDIO LOCAL'],
    ['siem_webhook', 'siem_webhook', 'SIEM_WEBHOOK'],
  ])('%s is named %s and %s', (provider, bar, card) => {
    expect(providerName(provider)).toBe(bar);
    expect(keyCardName(provider)).toBe(card);
  });
});

describe('vault hints', () => {
  it('asks nothing without the back end', async () => {
    const ask = vi.fn();
    expect(await loadVaultHints({ hasBackend: () => false, vaultKeyHint: ask })).toEqual({});
    expect(ask).not.toHaveBeenCalled();
  });

  it('keeps non-empty answers and ignores failures', async () => {
    const answers: Record<string, () => Promise<unknown>> = {
      ollama: () => Promise.resolve('ht-••••1434'),
      lmstudio: () => Promise.reject('keychain unavailable: locked'),
    };
    const vault = (ask: (provider: string) => Promise<unknown>) => ({ hasBackend: () => true, vaultKeyHint: ask });
    expect(await loadVaultHints(vault((p) => answers[p]()))).toEqual({ ollama: 'ht-••••1434' });
    expect(await loadVaultHints(vault(() => Promise.resolve(null)))).toEqual({});
    expect(await loadVaultHints(vault(() => Promise.resolve('')))).toEqual({});
  });
});

describe('explainer columns', () => {
  const card = (title: string, length: number) => ({ title, body: 'x'.repeat(length) });
  const titles = (columns: Array<Array<{ title: string }>>) => columns.map((c) => c.map((e) => e.title));

  it.each([
    ['empty', [], [[], []]],
    ['one card goes left', [card('a', 5)], [['a'], []]],
    ['a tie goes left', [card('a', 5), card('b', 5), card('c', 1)], [['a', 'c'], ['b']]],
    [
      'a long first card pulls the rest right',
      [card('a', 100), card('b', 10), card('c', 10), card('d', 10)],
      [['a'], ['b', 'c', 'd']],
    ],
    [
      'alternates on equal bodies',
      [card('a', 3), card('b', 3), card('c', 3), card('d', 3)],
      [
        ['a', 'c'],
        ['b', 'd'],
      ],
    ],
    [
      'multibyte bodies count characters',
      [card('a', 4), { title: 'b', body: '🔑🔑🔑' }, card('c', 1)],
      [['a'], ['b', 'c']],
    ],
  ])('%s', (_name, entries, expected) => {
    expect(titles(balanceColumns(entries))).toEqual(expected);
  });

  it('shows every entry once, in its group', () => {
    render(<ProtectionsView />);
    for (const group of ['anvil', 'shared'] as const) {
      const shown = Array.from(screen.getByTestId(`explainer-${group}`).querySelectorAll('h4'), (h) => h.textContent);
      const expected = EXPLAINER_ENTRIES.filter((e) => e.group === group).map((e) => e.title);
      expect([...shown].sort()).toEqual([...expected].sort());
    }
    expect(screen.getAllByText('What Each Protection Is Actually Doing For You')).toHaveLength(1);
    expect(screen.getByText('Only in Bastion Anvil')).toBeTruthy();
    expect(screen.getByText('Also in Lodestar')).toBeTruthy();
  });
});

describe('light show shortcut', () => {
  it.each([
    ['Control+Alt+L', { ctrlKey: true, altKey: true, key: 'L', code: 'KeyL' }, true],
    ['Control+Alt+l', { ctrlKey: true, altKey: true, key: 'l', code: 'KeyL' }, true],
    ['Alt changes the letter', { ctrlKey: true, altKey: true, key: '¬', code: 'KeyL' }, true],
    ['no Alt', { ctrlKey: true, altKey: false, key: 'l', code: 'KeyL' }, false],
    ['no Control', { ctrlKey: false, altKey: true, key: 'l', code: 'KeyL' }, false],
    ['another key', { ctrlKey: true, altKey: true, key: 'k', code: 'KeyK' }, false],
  ])('%s', (_name, event, matches) => {
    expect(isLightShowShortcut(event)).toBe(matches);
  });
});

class FakeParam {
  value = 0;
}
class FakeNode {
  connected: FakeNode[] = [];
  connect(node: FakeNode) {
    this.connected.push(node);
    return node;
  }
  disconnect() {
    this.connected = [];
  }
}
class FakeSource extends FakeNode {
  buffer: { length: number; data: Float32Array } | null = null;
  loop = false;
  started = 0;
  stopped = 0;
  start() {
    this.started++;
  }
  stop() {
    this.stopped++;
  }
}
class FakeFilter extends FakeNode {
  type = '';
  frequency = new FakeParam();
  Q = new FakeParam();
}
class FakeGain extends FakeNode {
  gain = new FakeParam();
}
class FakeContext {
  sampleRate = 8000;
  state = 'suspended';
  destination = new FakeNode();
  sources: FakeSource[] = [];
  resumed = 0;
  closed = 0;
  createBuffer(_channels: number, length: number) {
    const data = new Float32Array(length);
    return { length, data, getChannelData: () => data };
  }
  createBufferSource() {
    const s = new FakeSource();
    this.sources.push(s);
    return s;
  }
  createBiquadFilter() {
    return new FakeFilter();
  }
  createGain() {
    return new FakeGain();
  }
  resume() {
    this.resumed++;
    this.state = 'running';
    return Promise.resolve();
  }
  close() {
    this.closed++;
    this.state = 'closed';
    return Promise.resolve();
  }
}

describe('ambient static', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [null, false],
    ['true', true],
    ['false', false],
    ['yes', false],
  ])('stored %j reads as %s', (stored, on) => {
    if (stored !== null) localStorage.setItem(AMBIENT_STATIC_KEY, stored);
    expect(readAmbientStatic()).toBe(on);
  });

  it('stores the words true and false', () => {
    storeAmbientStatic(true);
    expect(localStorage.getItem(AMBIENT_STATIC_KEY)).toBe('true');
    storeAmbientStatic(false);
    expect(localStorage.getItem(AMBIENT_STATIC_KEY)).toBe('false');
  });

  it('fills two seconds of uniform noise in -1..1', () => {
    const ctx = new FakeContext();
    const values = [0, 0.5, 0.999];
    let i = 0;
    const buffer = fillNoise(ctx as unknown as BaseAudioContext, () => values[i++ % 3]);
    expect(buffer.length).toBe(16000);
    expect(Array.from(buffer.getChannelData(0).slice(0, 3))).toEqual([-1, 0, Math.fround(0.998)]);
  });

  it('loops noise through a 2,200 Hz band-pass at Q 0.6 and gain 0.025, then stops and closes', () => {
    const ctx = new FakeContext();
    const engine = new AmbientStatic(() => ctx as unknown as AudioContext);
    engine.start();
    engine.start();
    expect(ctx.sources).toHaveLength(1);
    expect(ctx.resumed).toBe(1);
    const source = ctx.sources[0];
    expect(source.loop).toBe(true);
    expect(source.started).toBe(1);
    const filter = source.connected[0] as FakeFilter;
    expect([filter.type, filter.frequency.value, filter.Q.value]).toEqual(['bandpass', 2200, 0.6]);
    const gain = filter.connected[0] as FakeGain;
    expect(gain.gain.value).toBe(0.025);
    expect(gain.connected[0]).toBe(ctx.destination);

    engine.stop();
    expect(source.stopped).toBe(1);
    expect(engine.playing).toBe(false);
    engine.start();
    expect(ctx.sources).toHaveLength(2);
    engine.close();
    expect(ctx.sources[1].stopped).toBe(1);
    expect(ctx.closed).toBe(1);
  });

  it('does nothing where there is no audio output', () => {
    const engine = new AmbientStatic(() => null);
    expect(() => engine.start()).not.toThrow();
    expect(engine.playing).toBe(false);
    expect(() => engine.close()).not.toThrow();
  });
});

describe('dashboard hero', () => {
  it('names Linux as the platform this build runs on and claims nothing for the others', async () => {
    const { DashboardHero } = await import('./DashboardHero');
    render(<DashboardHero />);
    const chips = screen.getAllByTestId('platform-chip');
    expect(chips.map((c) => [c.textContent, c.className])).toEqual([
      [' LINUX PLATFORMS', 'platform platform--ready'],
      [' MAC WORKSTATIONS — NOT YET BUILT', 'platform platform--beta'],
      [' WINDOWS ENVIRONMENTS — NOT YET BUILT', 'platform platform--beta'],
    ]);
    const note = screen.getByTestId('hero').querySelector('.hero__note')!.textContent!;
    expect(note).toContain('Linux is built and tested');
    expect(note).not.toMatch(/notarized|verified on real hardware/);
  });
});
