import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { createConsoleStore, type ConsoleStore } from '../console/store';
import { installFakeBackend, manualClock, removeFakeBackend, SESSION } from '../console/testSupport';
import { ConsoleDeck } from './ConsoleDeck';
import { KeyCards } from './KeyCards';
import { OPERATOR_NAME_KEY } from './operatorName';
import { desktopBackend } from '../backend';

afterEach(() => {
  cleanup();
  removeFakeBackend();
  localStorage.clear();
});

function renderDeck(setup: (store: ConsoleStore) => void = () => {}, clock = manualClock()) {
  const store = createConsoleStore(desktopBackend, { sessionId: SESSION, clock });
  setup(store);
  let opened = 0;
  const view = () => <ConsoleDeck state={store.getState()} store={store} onOpenReference={() => opened++} />;
  const { rerender } = render(view());
  store.subscribe(() => rerender(view()));
  return { store, opened: () => opened };
}

describe('operator name', () => {
  it.each([
    ['Ana-María 2', 'Ana-Mara 2', "ANA-MARA 2'S CONSOLE"],
    ['Abcdefghijklmnopqrstuvwxy', 'Abcdefghijklmnopqrst', "ABCDEFGHIJKLMNOPQRST'S CONSOLE"],
    ['', '', 'CONSOLE DECK'],
  ])('typing %j stores %j', (typed, stored, title) => {
    localStorage.setItem(OPERATOR_NAME_KEY, 'Someone');
    renderDeck();
    const field = screen.getByTestId('operator-name') as HTMLInputElement;
    fireEvent.change(field, { target: { value: typed } });
    expect(field.value).toBe(stored);
    expect(localStorage.getItem(OPERATOR_NAME_KEY)).toBe(stored);
    expect(screen.getByTestId('deck-title').textContent).toBe(` ${title}`);
    expect(field.className).toBe(stored ? 'name-field__input name-field__input--set' : 'name-field__input');
  });

  it('starts from the stored name', () => {
    localStorage.setItem(OPERATOR_NAME_KEY, 'Ana');
    renderDeck();
    expect(screen.getByTestId('deck-title').textContent).toBe(" ANA'S CONSOLE");
  });
});

describe('master bus', () => {
  it('rests SIGNAL at 0 and unlit, with OUTPUT reading a dash, while nothing is armed', () => {
    renderDeck();
    const signal = screen.getByTestId('signal-meter');
    expect(signal.className).toBe('needle');
    expect(signal.getAttribute('aria-valuenow')).toBe('0');
    expect(screen.getByTestId('output-readout').textContent).toBe('—');
  });

  it('lights SIGNAL with the armed share and shows the fastest channel', async () => {
    const clock = manualClock();
    installFakeBackend({
      dispatch_local_request: () => {
        clock.advance(2000);
        return { channel: 'vllm', model: 'b', promptTokens: 6, completionTokens: 80, totalTokens: 86, text: 'ok' };
      },
    });
    const { store } = renderDeck((s) => {
      s.applyLocalDetection({ ollama: { port: 11434, models: ['a'] }, vllm: { port: 8000, models: ['b'] } });
      s.setRftLevel(1);
    }, clock);
    const signal = screen.getByTestId('signal-meter');
    expect(signal.className).toBe('needle needle--lit');
    expect(Number(signal.getAttribute('aria-valuenow'))).toBeCloseTo(2 / 6);
    await act(() => store.sendPrompt('hello', ['vllm']));
    expect(screen.getByTestId('output-readout').textContent).toBe('40.0 t/s');
  });

  it.each([
    [1, 'ECONOMY', 'Lightweight fast inference path — no cross-check, fastest and cheapest.'],
    [
      4,
      'INTENSIVE',
      "2 independent channels review the response before it's shown — on your own local servers, spending their tokens. All must agree, or the response is withheld.",
    ],
  ])('RFT slider to %s', (level, mode, description) => {
    const { store } = renderDeck();
    act(() =>
      fireEvent.change(screen.getByRole('slider', { name: 'RFT level' }), { target: { value: String(level) } }),
    );
    expect(store.getState().rftLevel).toBe(level);
    expect(screen.getByTestId('rft-mode').textContent).toBe(mode);
    expect(screen.getByText(description)).toBeTruthy();
    expect(screen.getByTestId('rft-dial').className).toBe(level >= 4 ? 'rft-dial rft-dial--hot' : 'rft-dial');
  });

  it('sets the Global System Cap', () => {
    const { store } = renderDeck();
    act(() => fireEvent.change(screen.getByTestId('stop-loss-cap'), { target: { value: '12' } }));
    expect(store.getState().stopLossCap).toBe(12);
  });
});

describe('knob rows', () => {
  it('sets TEMP to 1.1 on a first wheel turn up and back to DEF on a double click', () => {
    const { store } = renderDeck();
    const knob = screen.getByRole('slider', { name: 'TEMP OLLAMA' });
    act(() => fireEvent.wheel(knob, { deltaY: -120 }));
    expect(store.getState().channels.ollama.temperature).toBe(1.1);
    expect(screen.getByTestId('knob-temperature-ollama').textContent).toBe('TEMP1.1');
    act(() => fireEvent.doubleClick(knob));
    expect('temperature' in store.getState().channels.ollama).toBe(false);
    expect(screen.getByTestId('knob-temperature-ollama').textContent).toBe('TEMPDEF');
  });

  it('drags TOP-P from 0.50 to 1.00 over 70 px', () => {
    const { store } = renderDeck((s) => s.setGenerationParams('vllm', { topP: 0.5 }));
    const knob = screen.getByRole('slider', { name: 'TOP-P VLLM' });
    act(() => {
      fireEvent.pointerDown(knob, { button: 0, clientY: 300 });
      fireEvent.pointerMove(window, { clientY: 230 });
      fireEvent.pointerMove(window, { clientY: 100 });
      fireEvent.pointerUp(window);
    });
    expect(store.getState().channels.vllm.topP).toBe(1);
    expect(screen.getByTestId('knob-topP-vllm').textContent).toBe('TOP-P1.00');
  });
});

describe('deck-wide buttons', () => {
  it('shows the tripwire banner while a fuse is blown and RESET ALL clears it', async () => {
    installFakeBackend({
      dispatch_local_request: () => ({
        channel: 'ollama',
        model: 'a',
        promptTokens: 5,
        completionTokens: 995,
        totalTokens: 1000,
        text: 'long',
      }),
    });
    const { store } = renderDeck((s) => {
      s.applyLocalDetection({ ollama: { port: 11434, models: ['a'] } });
      s.setRftLevel(1);
      s.setAgentCap('ollama', 1);
    });
    expect(screen.queryByTestId('tripwire-banner')).toBeNull();
    await act(() => store.sendPrompt('go', ['ollama']));
    expect(screen.getByTestId('tripwire-banner').textContent).toBe(
      'STOP-LOSS TRIPWIRE — Token fuse tripped on OLLAMA. Affected channels paused in place. Reset individually via channel strip or all at once.RESET ALL',
    );
    act(() => fireEvent.click(screen.getByTestId('reset-all')));
    expect(screen.queryByTestId('tripwire-banner')).toBeNull();
    expect(store.getState().channels.ollama.paused).toBe(false);
  });

  it('HALT ALL halts every channel and then shows its switch thrown', () => {
    const backend = installFakeBackend();
    const { store } = renderDeck((s) => s.applyLocalDetection({ ollama: { port: 11434, models: ['a'] } }));
    const halt = screen.getByTestId('halt-all');
    expect(halt.className).toBe('deck__btn halt-all');
    act(() => fireEvent.click(halt));
    expect(store.getState().channels.ollama.active).toBe(false);
    expect(backend.callsOf('unload_local_model')).toEqual([{ channel: 'ollama', port: 11434, model: 'a' }]);
    expect(halt.className).toBe('deck__btn halt-all halt-all--thrown');
  });

  it('V.E.V.E.R. opens the reference panel', () => {
    const { opened } = renderDeck();
    const button = screen.getByTestId('vever');
    expect(button.title).toBe('V.E.V.E.R. Core — offline maps, medical, recipes, RF reference. Local files only.');
    fireEvent.click(button);
    expect(opened()).toBe(1);
  });
});

describe('key cards', () => {
  it.each([
    [{}, ['No keys in vault — add via Profile page']],
    [{ ollama: 'ht-••••1434' }, ['OLLAMA LOCAL:ht-•••••••••1434']],
    [{ lmstudio: 'abcdefgh', other: 'abcdefghijk' }, ['LM STUDIO LOCAL:••••••••', 'OTHER:abcd••••••••hijk']],
  ])('%j', (hints, texts) => {
    render(<KeyCards hints={hints} />);
    const cards = screen.getByTestId('key-cards');
    const shown = cards.children.length ? Array.from(cards.children, (c) => c.textContent) : [cards.textContent];
    expect(shown).toEqual(texts);
  });
});
