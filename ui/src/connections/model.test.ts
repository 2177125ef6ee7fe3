import { describe, expect, it } from 'vitest';
import {
  elapsedText,
  foundChip,
  KEY_ROWS,
  keyRow,
  logTone,
  portRefusal,
  portToAdd,
  probeModels,
  readNativeScan,
  scanSummary,
  squelch,
  testEvent,
  verdict,
  withPort,
} from './model';

const probe = (id: string, label: string, port: number, online: boolean, models: string[] = []) => ({
  id,
  label,
  port,
  online,
  models,
});

describe('scan log', () => {
  it('logs found servers with up to three models, and the missing ones', () => {
    const { lines, found } = readNativeScan([
      probe('ollama', 'Ollama', 11434, true, ['llama3.2:3b', 'mistral:7b', 'phi3', 'gemma2']),
      probe('lmstudio', 'LM Studio', 1234, false),
      probe('vllm', 'vLLM', 8000, true, ['qwen2.5']),
      probe('tgwui', 'Text Gen WebUI', 7860, true),
    ]);
    expect(lines).toEqual([
      '[OK] Ollama detected on :11434 — 4 model(s): llama3.2:3b, mistral:7b, phi3…',
      '[MISS] No response from :1234 (LM Studio)',
      '[OK] vLLM detected on :8000 — 1 model(s): qwen2.5',
      '[OK] Text Gen WebUI detected on :7860',
    ]);
    expect(found).toEqual({
      ollama: { port: 11434, models: ['llama3.2:3b', 'mistral:7b', 'phi3', 'gemma2'] },
      vllm: { port: 8000, models: ['qwen2.5'] },
      tgwui: { port: 7860, models: [] },
    });
  });

  it.each([
    ['nothing found', {}, ['[DONE] No local model servers found. Start one on this machine and scan again.'], {}],
    [
      'only vLLM: no vault draft',
      { vllm: { port: 8000, models: ['qwen2.5'] } },
      ['[DONE] 1 local server(s) detected. Endpoints auto-populated.', '[BUS] vllm → qwen2.5 — channel(s) armed'],
      {},
    ],
    [
      'a server without models arms nothing',
      { ollama: { port: 11434, models: ['llama3.2:3b'] }, lmstudio: { port: 1234, models: [] } },
      ['[DONE] 2 local server(s) detected. Endpoints auto-populated.', '[BUS] ollama → llama3.2:3b — channel(s) armed'],
      { ollama: 'http://localhost:11434', lmstudio: 'http://localhost:1234' },
    ],
    [
      'no models at all: no bus line',
      { lmstudio: { port: 1234, models: [] } },
      ['[DONE] 1 local server(s) detected. Endpoints auto-populated.'],
      { lmstudio: 'http://localhost:1234' },
    ],
  ])('summary: %s', (_, found, lines, drafts) => {
    expect(scanSummary(found)).toEqual({ lines, drafts });
  });

  it.each([
    ['ollama', { models: [{ name: 'llama3.2:3b' }, { name: 7 }, { model: 'x' }] }, ['llama3.2:3b']],
    ['vllm', { data: [{ id: 'qwen2.5' }, { id: 'phi3' }] }, ['qwen2.5', 'phi3']],
    ['lmstudio', { models: [{ name: 'wrong dialect' }] }, []],
    ['tgwui', null, []],
    ['tgwui', 'not json', []],
  ])('probe answer of %s reads models %j', (id, body, models) => expect(probeModels(id, body)).toEqual(models));

  it.each([
    ['[OK] x', 'ok'],
    ['[MISS] x', 'miss'],
    ['[SKIP] x', 'skip'],
    ['[DONE] x', 'done'],
    ['[INIT] x', 'init'],
    ['[MODE] x', 'other'],
    ['[ERROR] Native scan failed: x', 'other'],
  ])('%s is coloured %s', (line, tone) => expect(logTone(line)).toBe(tone));

  it('writes found chips with the row label, else the id', () => {
    expect(foundChip('ollama', { port: 11434, models: ['a', 'b'] })).toBe('Ollama (Local):11434 (2 models)');
    expect(foundChip('vllm', { port: 8000, models: [] })).toBe('vllm:8000');
  });
});

describe('squelch', () => {
  it.each([
    [{}, false, 0, 'NO SIGNAL'],
    [{}, true, 0, 'SEARCHING…'],
    [{ vllm: { port: 8000 } }, false, 0.25, 'LOCKED — 1/4'],
    [{ ollama: { port: 1 }, lmstudio: { port: 2 }, vllm: { port: 3 }, tgwui: { port: 4 } }, false, 1, 'LOCKED — 4/4'],
    [{ local2: { port: 9000 } }, false, 0, 'NO SIGNAL'],
  ])('%j while scanning %s reads %f, %s', (found, scanning, fraction, words) => {
    expect(squelch(found, scanning)).toEqual({ fraction, words });
  });
});

describe('key rows', () => {
  const ollama = KEY_ROWS[0];
  it.each([
    [
      'empty',
      {},
      {},
      {},
      {},
      {
        stored: false,
        detected: false,
        hint: null,
        placeholder: 'http://localhost:11434',
        button: 'SAVE',
        canSave: false,
      },
    ],
    [
      'typed',
      {},
      { ollama: ' http://localhost:11434 ' },
      {},
      {},
      {
        stored: false,
        detected: false,
        hint: null,
        placeholder: 'http://localhost:11434',
        button: 'SAVE',
        canSave: true,
      },
    ],
    [
      'blank typed',
      {},
      { ollama: '   ' },
      {},
      {},
      {
        stored: false,
        detected: false,
        hint: null,
        placeholder: 'http://localhost:11434',
        button: 'SAVE',
        canSave: false,
      },
    ],
    [
      'stored',
      { ollama: 'http…1434' },
      {},
      {},
      {},
      {
        stored: true,
        detected: false,
        hint: 'http…1434',
        placeholder: 'Paste new endpoint to replace…',
        button: 'UPDATE',
        canSave: false,
      },
    ],
    [
      'flash without hint',
      {},
      {},
      { ollama: true },
      {},
      {
        stored: false,
        detected: false,
        hint: null,
        placeholder: 'http://localhost:11434',
        button: 'SAVED!',
        canSave: false,
      },
    ],
    [
      'flash with hint',
      { ollama: 'h' },
      {},
      { ollama: true },
      {},
      {
        stored: true,
        detected: false,
        hint: 'h',
        placeholder: 'Paste new endpoint to replace…',
        button: 'UPDATE',
        canSave: false,
      },
    ],
    [
      'detected',
      {},
      {},
      {},
      { ollama: { port: 11434 } },
      {
        stored: false,
        detected: true,
        hint: null,
        placeholder: 'http://localhost:11434',
        button: 'SAVE',
        canSave: false,
      },
    ],
  ])('%s', (_, hints, drafts, savedFlash, found, view) => {
    expect(keyRow({ hints, drafts, savedFlash, found }, ollama)).toEqual(view);
  });
});

describe('test event', () => {
  it('is an injection_blocked record of the test session with the note only', () => {
    expect(testEvent(Date.UTC(2026, 0, 5, 14, 7, 9, 120))).toEqual({
      id: 'evt_test_1767622029120',
      created_at: '2026-01-05T14:07:09.120Z',
      session_id: 'siem-test',
      model: 'test',
      event_type: 'injection_blocked',
      tokens_consumed: 0,
      cost_usd: 0,
      rft_level: 1,
      wandb_mode: 'LOCAL',
      metadata: { note: 'This is a test event from Bastion Anvil — Send Test Event button.' },
    });
  });
});

describe('custom ports', () => {
  it.each([
    ['443', [], 443],
    ['22', [443], 22],
    ['22', [22, 443], null],
    ['70000', [], null],
    ['65535', [], 65535],
    ['0', [], null],
    ['', [], null],
    ['abc', [], null],
    ['8080abc', [], 8080],
    [' 3389', [], 3389],
    ['-5', [], null],
    ['1e3', [], 1],
  ])('typing %j with %j listed adds %j', (draft, listed, port) => expect(portToAdd(draft, listed)).toBe(port));

  it.each([
    ['70000', [], 'Port 70000 is out of range: ports run from 1 to 65535.'],
    ['0', [], 'Port 0 is out of range: ports run from 1 to 65535.'],
    ['00000000000000000000099999', [], 'Port 00000000000000000000099999 is out of range: ports run from 1 to 65535.'],
    ['22', [22, 443], 'Port 22 is already blocked.'],
    ['', [], 'Type a port number from 1 to 65535.'],
    ['-5', [], 'Type a port number from 1 to 65535.'],
  ])('typing %j with %j listed is refused with %j', (draft, listed, reason) =>
    expect([portToAdd(draft, listed), portRefusal(draft, listed)]).toEqual([null, reason]),
  );

  it('keeps the list ascending', () => {
    expect(withPort(withPort([], 443), 22)).toEqual([22, 443]);
  });
});

describe('hash verdict', () => {
  const digest = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
  it.each([
    [null, digest, null],
    [digest, '   ', null],
    [digest, digest, 'match'],
    [digest, `  ${digest.toUpperCase()}  `, 'match'],
    [digest, digest.slice(0, 63), 'mismatch'],
    [digest, `${digest} x`, 'mismatch'],
    [digest, `sha256:${digest}`, 'match'],
    [digest, `SHA256:${digest.toUpperCase()}`, 'match'],
    [digest, `\t sha256: ${digest}\n`, 'match'],
    [digest, 'sha256:', null],
    [digest, `sha256:${digest.slice(1)}`, 'mismatch'],
    [digest, `sha512:${digest}`, 'mismatch'],
    [digest, `sha256:sha256:${digest}`, 'mismatch'],
  ])('digest %s against %j: %s', (d, expected, v) => expect(verdict(d, expected)).toBe(v));

  it.each([
    [null, 5000, ''],
    [1000, 1500, ''],
    [1000, 13999, '12 s'],
  ])('elapsed from %s to %i reads %j', (start, now, text) => expect(elapsedText(start, now)).toBe(text));
});
