import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { desktopBackend, type DispatchResult } from '../backend';
import { channelModel, modelFallbackNote } from './model';
import { MODEL_CHOICES_KEY } from './storage';
import { createConsoleStore } from './store';
import { installFakeBackend, manualClock, removeFakeBackend, SESSION } from './testSupport';

beforeEach(() => localStorage.clear());
afterEach(removeFakeBackend);

const reply = (a: Record<string, unknown>, text: string): DispatchResult => ({
  channel: a.channel as string,
  model: a.model as string,
  promptTokens: 1,
  completionTokens: 1,
  totalTokens: 2,
  text,
});

function consoleWithOllama(models = ['llama3', 'qwen', 'phi3']) {
  const fake = installFakeBackend({
    dispatch_local_request: (a) => reply(a, (a.prompt as string).startsWith('You are reviewing') ? 'PASS' : 'ok'),
    dispatch_local_stream: (a) => ({
      ...reply(a, 'ok'),
      stopped: false,
      estimated: false,
      doneReason: 'stop',
      ttftMs: 1,
      tokensPerSecond: null,
    }),
  });
  const store = createConsoleStore(desktopBackend, { sessionId: SESSION, clock: manualClock() });
  store.applyLocalDetection({ ollama: { port: 11434, models }, vllm: { port: 8000, models: ['v'] } });
  return { fake, store };
}

const modelsSent = (fake: ReturnType<typeof installFakeBackend>, command: string) =>
  fake.callsOf(command).map((a) => `${a.channel}:${a.model}`);

describe('a model per channel', () => {
  it('the chosen model reaches the request, the stream, the review of another channel and the unload', async () => {
    const { fake, store } = consoleWithOllama();
    store.chooseModel('ollama', 'qwen');
    store.setRftLevel(3);
    await store.sendPrompt('q', ['vllm']);
    await store.sendPrompt('q', ['ollama']);
    store.setLive(true);
    await store.sendPrompt('q', ['ollama']);
    store.killModel('ollama');
    expect(modelsSent(fake, 'dispatch_local_request')).toEqual([
      'vllm:v',
      'ollama:qwen',
      'ollama:qwen',
      'vllm:v',
      'vllm:v',
    ]);
    expect(modelsSent(fake, 'dispatch_local_stream')).toEqual(['ollama:qwen']);
    expect(modelsSent(fake, 'unload_local_model')).toEqual(['ollama:qwen']);
  });

  it.each<[string, string[], number, string, string | undefined]>([
    ['still listed on the same port', ['llama3', 'qwen'], 11434, 'qwen', undefined],
    ['gone from the list', ['llama3', 'phi3'], 11434, 'llama3', 'qwen is gone — using llama3'],
    ['on another port (another server)', ['llama3', 'qwen'], 11500, 'llama3', undefined],
  ])('a choice %s', (_name, models, port, used, note) => {
    const first = consoleWithOllama();
    first.store.chooseModel('ollama', 'qwen');
    expect(JSON.parse(localStorage.getItem(MODEL_CHOICES_KEY)!)).toEqual({ 'ollama@11434': 'qwen' });
    const { store } = consoleWithOllama();
    store.applyLocalDetection({ ollama: { port, models } });
    const c = store.getState().channels.ollama;
    expect([channelModel(c), modelFallbackNote(c)]).toEqual([used, note]);
  });

  it('comes back when the server lists the model again, and ignores a model it does not list', () => {
    const { store } = consoleWithOllama();
    store.chooseModel('ollama', 'qwen');
    store.applyLocalDetection({ ollama: { port: 11434, models: ['llama3'] } });
    store.applyLocalDetection({ ollama: { port: 11434, models: ['qwen', 'llama3'] } });
    store.chooseModel('ollama', 'mistral');
    const c = store.getState().channels.ollama;
    expect([channelModel(c), modelFallbackNote(c)]).toEqual(['qwen', undefined]);
  });
});
