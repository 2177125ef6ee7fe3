import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { desktopBackend } from '../backend';
import { Composer } from './Composer';
import type { ConsoleStore } from '../console/store';
import { kindedError } from '../backend';
import {
  createTalkStore,
  HEARD_NOTHING,
  LIMIT_REACHED,
  MODEL_HELP,
  TALK_TOOLTIP,
  type TalkStore,
} from '../console/talk';
import { armedStore, deferred, installFakeBackend, removeFakeBackend, type FakeBackend } from '../console/testSupport';
import { TalkButton, TalkMessage } from './TalkButton';

let backend: FakeBackend;
beforeEach(() => {
  localStorage.clear();
  backend = installFakeBackend();
});
afterEach(() => {
  cleanup();
  removeFakeBackend();
});

function show(store: ConsoleStore = armedStore({ local2: 'm' }), talk: TalkStore = createTalkStore(desktopBackend)) {
  render(
    <Composer
      store={store}
      userAgent="X11"
      slots={{ message: <TalkMessage talk={talk} />, footer: (api) => <TalkButton talk={talk} api={api} /> }}
    />,
  );
  const button = () => screen.getByTitle<HTMLButtonElement>(TALK_TOOLTIP);
  return {
    button,
    text: () => screen.getByRole<HTMLTextAreaElement>('textbox', { name: 'Task' }),
    message: () => document.querySelector('.talk-message')?.textContent?.trim() ?? null,
    type: (value: string) => fireEvent.change(screen.getByRole('textbox', { name: 'Task' }), { target: { value } }),
    press: () => act(async () => void fireEvent.pointerDown(button(), { button: 0 })),
    release: () => act(async () => void fireEvent.pointerUp(button())),
    leave: () => act(async () => void fireEvent.pointerLeave(button())),
    state: () => button().className.replace('talk-button talk-button--', ''),
  };
}

const answering = (transcript: string) => ({ talkback_stop: () => transcript });

describe('the talk button', () => {
  it('press records, release transcribes and appends the trimmed transcript to the trimmed text', async () => {
    backend.on('talkback_stop', () => '  hello ');
    const ui = show();
    ui.type('  summarise this  ');
    expect(ui.state()).toBe('idle');
    await ui.press();
    expect(backend.calls.map((c) => c.command)).toEqual(['talkback_model_path', 'talkback_start']);
    expect([ui.state(), ui.button().getAttribute('aria-pressed')]).toEqual(['recording', 'true']);
    await ui.release();
    expect(backend.calls.map((c) => c.command)).toEqual(['talkback_model_path', 'talkback_start', 'talkback_stop']);
    expect(ui.text().value).toBe('summarise this hello');
    expect([ui.state(), ui.message()]).toEqual(['idle', null]);
  });

  it.each([
    ['an empty text becomes just the transcript', '', ' channel two, pause ', 'channel two, pause'],
    ['white space alone counts as empty', '   ', 'hello', 'hello'],
  ])('%s', async (_name, before, transcript, after) => {
    Object.entries(answering(transcript)).forEach(([c, h]) => backend.on(c, h));
    const ui = show();
    ui.type(before);
    await ui.press();
    await ui.release();
    expect(ui.text().value).toBe(after);
  });

  it('leaving the button while recording stops like a release', async () => {
    backend.on('talkback_stop', () => 'hi');
    const ui = show();
    await ui.press();
    await ui.leave();
    expect(backend.calls.map((c) => c.command)).toEqual(['talkback_model_path', 'talkback_start', 'talkback_stop']);
    expect(ui.text().value).toBe('hi');
  });

  it('shows a spinner and is disabled while transcribing; presses then do nothing', async () => {
    const answer = deferred<string>();
    backend.on('talkback_stop', () => answer.promise);
    const ui = show();
    await ui.press();
    await ui.release();
    expect([ui.state(), ui.button().disabled]).toEqual(['transcribing', true]);
    expect(ui.button().querySelector('.spinner')).toBeTruthy();
    await ui.press();
    expect(backend.calls.filter((c) => c.command === 'talkback_start')).toHaveLength(1);
    await act(async () => answer.resolve('done'));
    expect([ui.state(), ui.button().disabled, ui.text().value]).toEqual(['idle', false, 'done']);
  });

  it('a release before the microphone has opened stops as soon as it has', async () => {
    const opened = deferred<null>();
    backend.on('talkback_start', () => opened.promise);
    backend.on('talkback_stop', () => 'quick');
    const ui = show();
    await ui.press();
    await ui.release();
    expect(ui.state()).toBe('idle');
    await act(async () => opened.resolve(null));
    expect(backend.calls.map((c) => c.command)).toEqual(['talkback_model_path', 'talkback_start', 'talkback_stop']);
    expect([ui.state(), ui.text().value]).toEqual(['idle', 'quick']);
  });
});

describe('the talk message line', () => {
  it.each([
    ['an empty transcript', { talkback_stop: () => '  \n ' }, HEARD_NOTHING],
    [
      'a failed stop',
      { talkback_stop: () => Promise.reject('Could not locate speech model: x') },
      'Could not locate speech model: x',
    ],
    [
      'a failed start (the release then does nothing)',
      { talkback_start: () => Promise.reject('No microphone detected — plug one in and try again.') },
      'No microphone detected — plug one in and try again.',
    ],
  ])('%s shows its text and never changes the composer text', async (_name, handlers, message) => {
    Object.entries(handlers).forEach(([c, h]) => backend.on(c, h as () => unknown));
    const ui = show();
    ui.type('keep me ');
    await ui.press();
    await ui.release();
    expect([ui.message(), ui.text().value, ui.state()]).toEqual([message, 'keep me ', 'idle']);
  });

  it('a missing model is said on press, with where to put it, and nothing records', async () => {
    const missing =
      'Could not locate speech model: ggml-tiny.en.bin is neither at /app/resources/ggml-tiny.en.bin nor at /data/ggml-tiny.en.bin';
    backend.on('talkback_model_path', () => Promise.reject(kindedError(missing, 'model_missing')));
    const ui = show();
    await ui.press();
    expect([ui.message(), ui.state(), ui.button().getAttribute('aria-pressed')]).toEqual([
      `${missing}. ${MODEL_HELP}`,
      'idle',
      'false',
    ]);
    await ui.release();
    expect(backend.calls.map((c) => c.command)).toEqual(['talkback_model_path']);
  });

  it('is cleared by the next press', async () => {
    backend.on('talkback_stop', () => '');
    const ui = show();
    await ui.press();
    await ui.release();
    expect(ui.message()).toBe(HEARD_NOTHING);
    await ui.press();
    expect(ui.message()).toBeNull();
  });

  it('without the desktop app says so', async () => {
    removeFakeBackend();
    const ui = show();
    await ui.press();
    expect([ui.message(), ui.state()]).toEqual(['This needs the Bastion Anvil desktop app', 'idle']);
  });
});

describe('a transcript is text like any other', () => {
  it('a spoken channel command goes through SEND and acts on that channel', async () => {
    backend.on('talkback_stop', () => 'Channel two, pause.');
    const store = armedStore({ local2: 'm' });
    const ui = show(store);
    await ui.press();
    await ui.release();
    expect(store.getState().channels.local2.paused).toBe(false);
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: /SEND/ })));
    expect(store.getState().channels.local2.paused).toBe(true);
    expect(backend.calls.some((c) => c.command === 'dispatch_local_request')).toBe(false);
  });
});

describe('the recording limit', () => {
  it('lets go by itself at the limit and says why, keeping the transcript', async () => {
    backend.on('talkback_stop', () => 'a long speech');
    const ui = show(armedStore({}), createTalkStore(desktopBackend, 30));
    await ui.press();
    await act(() => new Promise((r) => setTimeout(r, 60)));
    expect(backend.calls.map((c) => c.command)).toEqual(['talkback_model_path', 'talkback_start', 'talkback_stop']);
    expect([ui.text().value, ui.message(), ui.state()]).toEqual(['a long speech', LIMIT_REACHED, 'idle']);
    await ui.release();
    expect(backend.calls).toHaveLength(3);
  });
});
