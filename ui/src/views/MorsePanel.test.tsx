import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createConsoleStore } from '../console/store';
import { CW_MODE_KEY, PRACTICE_LOG_KEY } from '../radio/practiceLog';
import { deferred, installFakeBackend, type FakeBackend } from '../testing/fakeBackend';
import { DashboardComposer } from './DashboardComposer';
import { MorsePanel, NEEDS_DESKTOP } from './MorsePanel';
import { desktopBackend } from '../backend';

// Keyings are recorded and finish when the test says so.
const keyings: Array<{ pattern: string; wpm: number; finish: () => void }> = [];
vi.mock('../radio/sidetone', () => ({
  playMorse: (pattern: string, wpm: number) =>
    new Promise<void>((resolve) => keyings.push({ pattern, wpm, finish: resolve })),
}));

let backend: FakeBackend | null = null;
beforeEach(() => {
  localStorage.clear();
  keyings.length = 0;
});
afterEach(() => {
  cleanup();
  backend?.remove();
  backend = null;
  vi.restoreAllMocks();
});

const byId = <T extends HTMLElement = HTMLElement>(id: string) => screen.getByTestId<T>(id);
const queryId = (id: string) => screen.queryByTestId(id);
const change = (el: HTMLElement, value: string | number) => fireEvent.change(el, { target: { value: String(value) } });
const flush = () => act(async () => {});
const click = async (id: string) => {
  fireEvent.click(byId(id));
  await flush();
};

function desktop(answers: Record<string, unknown> = {}) {
  backend = installFakeBackend({ cw_list_inputs: ['USB Audio', 'Built-in Mic'], ...answers });
  return backend;
}

describe('CW MODE switch', () => {
  it.each([
    [null, 'off'],
    ['auto', 'auto'],
    ['train', 'train'],
    ['AUTO', 'off'],
    ['listen', 'off'],
  ])('a stored %j opens the composer in mode %j', (stored, mode) => {
    if (stored !== null) localStorage.setItem(CW_MODE_KEY, stored);
    render(<DashboardComposer store={createConsoleStore(desktopBackend)} />);
    expect(byId(`cw-mode-${mode}`).getAttribute('aria-pressed')).toBe('true');
    if (mode === 'off') expect(byId('morse-panel').textContent).toBe(' CW OFF');
    else expect(byId('morse-panel').dataset.mode).toBe(mode);
  });

  it('a click lights the mode, stores it and shows its panel; the tooltips explain each mode', () => {
    render(<DashboardComposer store={createConsoleStore(desktopBackend)} />);
    expect(byId('cw-mode-auto').title).toBe('Type dots and dashes, or decode a live CW tone from the microphone.');
    expect(byId('cw-mode-train').title).toBe('Practice mode — the app sends a random character and you name it.');
    expect(byId('cw-mode-off').title).toBe('Hide the Morse panel entirely.');
    expect(screen.getByText('CW MODE')).toBeTruthy();
    for (const [mode, heading] of [
      ['train', 'CW — TRAINING'],
      ['auto', 'CW — TYPED'],
    ]) {
      fireEvent.click(byId(`cw-mode-${mode}`));
      expect(localStorage.getItem(CW_MODE_KEY)).toBe(mode);
      expect(byId(`cw-mode-${mode}`).className).toContain(`cw-mode__btn--lit cw-mode__btn--${mode}`);
      expect(screen.getByText(heading)).toBeTruthy();
    }
    fireEvent.click(byId('cw-mode-off'));
    expect(localStorage.getItem(CW_MODE_KEY)).toBe('off');
    expect(byId('cw-mode-auto').className).not.toContain('lit');
  });
});

describe('AUTO mode', () => {
  it('keeps only dots, dashes, slashes and spaces and decodes them as typed', () => {
    render(<MorsePanel mode="auto" />);
    expect(byId('morse-decoded').textContent).toBe('decoded text appears here');
    expect(byId<HTMLInputElement>('morse-typed').placeholder).toBe('.... . .-.. .-.. ---');
    change(byId('morse-typed'), '.... ..x / - .... . .-. .!');
    expect(byId<HTMLInputElement>('morse-typed').value).toBe('.... .. / - .... . .-. .');
    expect(byId('morse-decoded').textContent).toBe('HI THERE');
    expect(byId('morse-decoded').title).toBe('HI THERE');
  });

  it('KEY IT plays the typed line at the keying speed and is disabled while blank or playing', async () => {
    render(<MorsePanel mode="auto" />);
    expect(byId<HTMLButtonElement>('morse-key').disabled).toBe(true);
    change(byId('morse-typed'), '   ');
    expect(byId<HTMLButtonElement>('morse-key').disabled).toBe(true);
    change(byId('morse-typed'), '... --- ...');
    change(byId('morse-wpm'), 22);
    await click('morse-key');
    expect(keyings.map((k) => [k.pattern, k.wpm])).toEqual([['... --- ...', 22]]);
    expect(byId<HTMLButtonElement>('morse-key').disabled).toBe(true);
    expect(byId('morse-key').querySelector('.spinner')).toBeTruthy();
    await act(async () => keyings[0].finish());
    expect(byId<HTMLButtonElement>('morse-key').disabled).toBe(false);
  });

  it.each([
    ['3', 5],
    ['99', 40],
    ['', 15],
    ['12', 12],
  ])('a keying speed typed as %j is %d once the box is left', async (typed, wpm) => {
    render(<MorsePanel mode="auto" />);
    change(byId('morse-typed'), '.');
    const box = byId<HTMLInputElement>('morse-wpm');
    change(box, typed);
    fireEvent.blur(box);
    expect(box.value).toBe(String(wpm));
    await click('morse-key');
    expect(keyings[0].wpm).toBe(wpm);
  });
});

describe('TRAIN mode', () => {
  function train(randoms: number[]) {
    const spy = vi.spyOn(Math, 'random');
    for (const r of randoms) spy.mockReturnValueOnce(r);
    render(<MorsePanel mode="train" />);
  }
  const answer = (text: string) => change(byId('morse-answer'), text);

  it('plays a random character, judges answers trimmed and upper-cased, and counts the score', async () => {
    // 0 → "A", 0.99 → "9"
    train([0, 0.99]);
    expect(byId('morse-score').textContent).toBe('0/0 correct');
    expect(byId<HTMLButtonElement>('morse-log').disabled).toBe(true);
    await click('morse-play');
    expect(keyings.map((k) => [k.pattern, k.wpm])).toEqual([['.-', 15]]);
    expect(byId<HTMLInputElement>('morse-answer').placeholder).toBe('?');
    answer('a');
    await click('morse-check');
    expect(byId('morse-verdict').textContent).toBe('CORRECT');
    expect(byId('morse-verdict').className).toContain('correct');
    expect(byId<HTMLInputElement>('morse-answer').readOnly).toBe(true);
    expect(byId('morse-score').textContent).toBe('1/1 correct');
    // Enter in the locked box does not count the same character again.
    fireEvent.keyDown(byId('morse-answer'), { key: 'Enter' });
    expect(byId('morse-score').textContent).toBe('1/1 correct');

    await act(async () => keyings[0].finish());
    await click('morse-next');
    expect(keyings[1].pattern).toBe('----.');
    expect(queryId('morse-verdict')).toBeNull();
    expect(byId<HTMLInputElement>('morse-answer').value).toBe('');
    answer('8');
    fireEvent.keyDown(byId('morse-answer'), { key: 'Enter' });
    expect(byId('morse-verdict').textContent).toBe('WAS 9');
    expect(byId('morse-verdict').className).toContain('wrong');
    expect(byId('morse-score').textContent).toBe('1/2 correct');
  });

  it('replays the current character without blocking the other buttons', async () => {
    train([0.5]); // "S"
    await click('morse-play');
    await click('morse-replay');
    expect(keyings.map((k) => k.pattern)).toEqual(['...', '...']);
    await act(async () => keyings[0].finish());
    // The replay is still sounding; the character's own keying is over.
    expect(byId<HTMLButtonElement>('morse-check').disabled).toBe(false);
  });

  it('"log & end session" stores the run first in the log and starts over', async () => {
    localStorage.setItem(PRACTICE_LOG_KEY, 'not json');
    train([0, 0]);
    await click('morse-play');
    answer('a');
    await click('morse-check');
    await click('morse-log');
    const log = JSON.parse(localStorage.getItem(PRACTICE_LOG_KEY)!);
    expect(log).toHaveLength(1);
    expect(log[0]).toMatchObject({ wpm: 15, attempted: 1, correct: 1 });
    expect(log[0].id).toMatch(/^cw_\d+_[0-9a-z]{6}$/);
    expect(byId('morse-score').textContent).toBe('0/0 correct');
    expect(byId('morse-play')).toBeTruthy();
    expect(queryId('morse-answer')).toBeNull();
  });
});

describe('live decode', () => {
  const ev = (text: string, wpm: number | null, level = 0.5, mark = true) => ({ morse: '', text, wpm, level, mark });

  it('in a plain browser the toggle only shows that it needs the desktop app', async () => {
    render(<MorsePanel mode="auto" />);
    await click('morse-listen');
    expect(byId('morse-error').textContent).toBe(NEEDS_DESKTOP);
    expect(queryId('morse-live')).toBeNull();
  });

  it('starts the microphone decoder with the tone, and the device only when one is chosen', async () => {
    const b = desktop();
    render(<MorsePanel mode="auto" />);
    await flush();
    expect(b.names()).toEqual(['cw_list_inputs']);
    await click('morse-listen');
    expect(b.calls[1]).toEqual(['cw_start', { toneHz: 700 }]);
    expect(byId('morse-listen').textContent).toBe(' LISTENING');
    expect(byId('morse-listen').title).toBe('Stop listening');
    // The device list comes again when the selector gains focus.
    const select = byId<HTMLSelectElement>('morse-input');
    b.answer('cw_list_inputs', ['Built-in Mic', 'USB Audio', 'Line In']);
    fireEvent.focus(select);
    await flush();
    expect([...select.options].map((o) => o.text)).toEqual([
      'System default input',
      'Built-in Mic',
      'USB Audio',
      'Line In',
    ]);
    change(select, 'Line In');
    change(byId('morse-tone'), 650);
    expect(screen.getByText('650 Hz')).toBeTruthy();
    await click('morse-listen');
    expect(b.calls.at(-1)).toEqual(['cw_stop', {}]);
    await click('morse-listen');
    expect(b.calls.at(-1)).toEqual(['cw_start', { toneHz: 650, deviceName: 'Line In' }]);
  });

  it('shows events: transcript, speed, lamp and level; after stopping it ignores them and keeps the text', async () => {
    const b = desktop();
    render(<MorsePanel mode="auto" />);
    await click('morse-listen');
    expect(byId('morse-transcript').textContent).toBe('listening for a tone…');
    expect(byId('morse-speed').textContent).toBe('— WPM');
    expect(byId('morse-lamp').title).toBe('No tone');
    await act(async () => {
      b.emit('cw-decode', ev('S', 18.4));
      b.emit('cw-decode', ev(' ', 0));
      b.emit('cw-decode', ev('O', null));
      b.emit('cw-level', ev('', 17, 0.426, true));
    });
    expect(byId('morse-transcript').textContent).toBe('S O');
    expect(byId('morse-speed').textContent).toBe('18 WPM');
    expect(byId('morse-level').style.width).toBe('43%');
    expect(byId('morse-lamp').title).toBe('Tone detected');
    expect(byId('morse-lamp').className).toContain('on');

    await click('morse-listen');
    expect(b.listenerCount('cw-decode') + b.listenerCount('cw-level')).toBe(0);
    await click('morse-listen');
    // Stopping cleared the lamp and level but kept the transcript and speed.
    expect(byId('morse-transcript').textContent).toBe('S O');
    expect(byId('morse-speed').textContent).toBe('18 WPM');
    expect(byId('morse-level').style.width).toBe('0%');
    expect(byId('morse-lamp').title).toBe('No tone');
    await click('morse-clear');
    expect(byId('morse-transcript').textContent).toBe('listening for a tone…');
  });

  it.each([
    ['cw_start', 'mic', 'Already listening'],
    ['cw_start', 'mic', 'CW tone must be between 100 and 3000 Hz'],
    ['sdr_start', 'sdr', 'No RTL-SDR dongle detected (usb_open error -3) — plug one in and try again.'],
  ])('a failing %s shows the back end text unchanged and stays off', async (command, source, text) => {
    const b = desktop();
    b.fail(command, text);
    render(<MorsePanel mode="train" />);
    await click(`morse-src-${source}`);
    await click('morse-listen');
    expect(byId('morse-error').textContent).toBe(text);
    expect(queryId('morse-live')).toBeNull();
    expect(byId('morse-listen').textContent).toBe(' AUDIO IN');
    // The next press clears the error first.
    b.answer(command, null);
    await click('morse-listen');
    expect(queryId('morse-error')).toBeNull();
  });

  it('the SDR source tunes, sets the volume live and stops with sdr_stop', async () => {
    const b = desktop();
    render(<MorsePanel mode="auto" />);
    await click('morse-src-sdr');
    expect(byId('morse-listen').title).toBe(
      'Decode a real CW tone received directly through an RTL-SDR dongle — no GQRX, no virtual audio cable.',
    );
    await click('morse-listen');
    expect(b.calls.at(-1)).toEqual(['sdr_start', { freqHz: 7030000, toneHz: 700 }]);
    expect(byId<HTMLButtonElement>('morse-src-mic').disabled).toBe(true);
    expect(screen.getByText('7.030 MHz')).toBeTruthy();
    expect(screen.getByText('100%')).toBeTruthy();
    change(byId('morse-freq'), 14060000);
    change(byId('morse-vol'), 0.35);
    expect(b.calls.slice(-2)).toEqual([
      ['sdr_set_frequency', { freqHz: 14060000 }],
      ['sdr_set_volume', { volume: 0.35 }],
    ]);
    expect(screen.getByText('14.060 MHz')).toBeTruthy();
    expect(screen.getByText('35%')).toBeTruthy();
    // A half-typed or fractional frequency is not sent.
    const sent = b.calls.length;
    change(byId('morse-freq'), '');
    change(byId('morse-freq'), '14060000.5');
    expect(b.calls.length).toBe(sent);
    b.fail('sdr_set_frequency', 'SDR not running');
    change(byId('morse-freq'), 7000000);
    await flush();
    expect(queryId('morse-error')).toBeNull();
    await click('morse-listen');
    expect(b.calls.at(-1)).toEqual(['sdr_stop', {}]);
    expect(byId<HTMLButtonElement>('morse-src-mic').disabled).toBe(false);
  });

  it('switching to OFF keeps the decode running and its transcript', async () => {
    const b = desktop();
    const { rerender } = render(<MorsePanel mode="auto" />);
    await click('morse-listen');
    rerender(<MorsePanel mode="off" />);
    expect(b.listenerCount('cw-decode')).toBe(1);
    await act(async () => b.emit('cw-decode', ev('K', 20)));
    expect(b.names()).not.toContain('cw_stop');
    rerender(<MorsePanel mode="train" />);
    expect(byId('morse-transcript').textContent).toBe('K');
  });

  it.each([
    ['mic', 'cw_stop'],
    ['sdr', 'sdr_stop'],
  ])('removing the panel with source %s calls %s, also when not listening', async (source, stop) => {
    for (const listen of [false, true]) {
      const b = desktop();
      const { unmount } = render(<MorsePanel mode="auto" />);
      await click(`morse-src-${source}`);
      if (listen) await click('morse-listen');
      unmount();
      expect(b.names().at(-1)).toBe(stop);
      expect(b.listenerCount('cw-level')).toBe(0);
      b.remove();
    }
  });

  it('a start that succeeds after the panel was removed is stopped again', async () => {
    const b = desktop();
    const start = deferred();
    b.answer('cw_start', () => start.promise);
    const { unmount } = render(<MorsePanel mode="auto" />);
    fireEvent.click(byId('morse-listen'));
    expect(byId<HTMLButtonElement>('morse-listen').disabled).toBe(true);
    unmount();
    expect(b.names()).toEqual(['cw_list_inputs', 'cw_start', 'cw_stop']);
    await act(async () => start.resolve(null));
    expect(b.names()).toEqual(['cw_list_inputs', 'cw_start', 'cw_stop', 'cw_stop']);
  });

  it('the source cannot change while a start is under way, so the stop reaches the source that started', async () => {
    const b = desktop();
    const start = deferred();
    b.answer('cw_start', () => start.promise);
    render(<MorsePanel mode="auto" />);
    fireEvent.click(byId('morse-listen'));
    expect(byId<HTMLButtonElement>('morse-src-sdr').disabled).toBe(true);
    fireEvent.click(byId('morse-src-sdr'));
    await act(async () => start.resolve(null));
    expect(byId('morse-src-mic').getAttribute('aria-pressed')).toBe('true');
    expect(byId('morse-input')).toBeTruthy();
    await click('morse-listen');
    expect(b.names().slice(1)).toEqual(['cw_start', 'cw_stop']);
  });

  it('a failing device list leaves the list as it was', async () => {
    const b = desktop();
    render(<MorsePanel mode="auto" />);
    await click('morse-listen');
    b.fail('cw_list_inputs', 'Connection refused');
    fireEvent.focus(byId('morse-input'));
    await flush();
    expect([...byId<HTMLSelectElement>('morse-input').options].map((o) => o.text)).toEqual([
      'System default input',
      'USB Audio',
      'Built-in Mic',
    ]);
  });
});
