import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { desktopBackend } from '../backend';
import type { DetectionMap } from '../console/model';
import { CUSTOM_BLOCKLIST_KEY, SIEM_WEBHOOK_URL_KEY } from '../console/storage';
import { installFakeBackend, removeFakeBackend } from '../console/testSupport';
import { ConnectionsView } from './ConnectionsView';
import { connectionsApi, type ConnectionsApi } from './store';

afterEach(() => {
  cleanup();
  removeFakeBackend();
  vi.restoreAllMocks();
  localStorage.clear();
});

const settle = () => act(async () => {});
const text = (id: string) => screen.getByTestId(id).textContent;
const shown = (id: string) => screen.queryByTestId(id) !== null;
const disabled = (id: string) => (screen.getByTestId(id) as HTMLButtonElement).disabled;
const type = (id: string, value: string) => fireEvent.change(screen.getByTestId(id), { target: { value } });
const click = async (id: string) => {
  fireEvent.click(screen.getByTestId(id));
  await settle();
};
const logLines = () => Array.from(screen.getByTestId('scan-log').children, (l) => l.textContent);

interface Timers {
  fire(): void;
}

/** Renders the page over the fake back end (or none); timers run when the test says so. */
async function renderPage(over: Partial<ConnectionsApi> = {}) {
  const detected: DetectionMap[] = [];
  const pending: Array<() => void> = [];
  const timers: Timers = {
    fire: () => act(() => pending.splice(0).forEach((f) => f())),
  };
  render(
    <ConnectionsView
      applyLocalDetection={(found) => detected.push(found)}
      api={{
        ...connectionsApi(desktopBackend),
        now: () => 1767622029120,
        setTimeout: (fn) => pending.push(fn),
        clearTimeout: () => {},
        ...over,
      }}
    />,
  );
  await settle();
  return { detected, timers };
}

/** A vault like the keyring: values by provider, hints as the back end masks them. */
function vaultBackend(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const values = new Map<string, string>();
  const fake = installFakeBackend({
    vault_key_hint: ({ provider }) => {
      const v = values.get(String(provider));
      return v === undefined ? null : `${v.slice(0, 4)}…${v.slice(-4)}`;
    },
    vault_store_key: ({ provider, key }) => void values.set(String(provider), String(key)),
    vault_delete_key: ({ provider }) => void values.delete(String(provider)),
    ...extra,
  });
  return { fake, values };
}

describe('environment detection', () => {
  it('logs the native scan, locks the squelch, fills endpoint drafts and arms the channels', async () => {
    const { fake } = vaultBackend({
      scan_local_ports: () => [
        { id: 'ollama', label: 'Ollama', port: 11434, online: true, models: ['llama3.2:3b'] },
        { id: 'lmstudio', label: 'LM Studio', port: 1234, online: false, models: [] },
        { id: 'vllm', label: 'vLLM', port: 8000, online: true, models: [] },
        { id: 'tgwui', label: 'Text Gen WebUI', port: 7860, online: false, models: [] },
      ],
    });
    const { detected } = await renderPage();
    expect(shown('scan-squelch')).toBe(false);
    await click('detect-button');
    expect(fake.callsOf('scan_local_ports')).toEqual([{}]);
    expect(logLines()).toEqual([
      '[INIT] Scanning for local model servers…',
      "[MODE] Native — the back end's port scanner checks the four well-known servers",
      '[OK] Ollama detected on :11434 — 1 model(s): llama3.2:3b',
      '[MISS] No response from :1234 (LM Studio)',
      '[OK] vLLM detected on :8000',
      '[MISS] No response from :7860 (Text Gen WebUI)',
      '[DONE] 2 local server(s) detected. Endpoints auto-populated.',
      '[BUS] ollama → llama3.2:3b — channel(s) armed',
    ]);
    expect(text('squelch-words')).toBe('LOCKED — 2/4');
    expect(screen.getByRole('meter', { name: 'SQUELCH' }).getAttribute('aria-valuenow')).toBe('0.5');
    expect(text('found-ollama')).toBe('Ollama (Local):11434 (1 models)');
    expect(text('found-vllm')).toBe('vllm:8000');
    expect(detected).toEqual([{ ollama: { port: 11434, models: ['llama3.2:3b'] }, vllm: { port: 8000, models: [] } }]);
    await click('keys-toggle');
    expect((screen.getByTestId('key-field-ollama') as HTMLInputElement).value).toBe('http://localhost:11434');
    expect(screen.getByTestId('key-ollama').className).toBe('conn__key conn__key--detected');
    expect(screen.getByTestId('key-ollama').textContent).toContain('DETECTED');
    expect((screen.getByTestId('key-field-lmstudio') as HTMLInputElement).value).toBe('');
  });

  it('a failed scan logs the error, still completes, and leaves the channels alone', async () => {
    vaultBackend({ scan_local_ports: () => Promise.reject('Scan task failed: no threads') });
    const { detected } = await renderPage();
    await click('detect-button');
    expect(logLines().slice(2)).toEqual([
      '[ERROR] Native scan failed: Scan task failed: no threads',
      '[DONE] No local model servers found. Start one on this machine and scan again.',
    ]);
    expect(text('squelch-words')).toBe('NO SIGNAL');
    expect(detected).toEqual([]);
    expect(disabled('detect-button')).toBe(false);
  });

  it('shows SCANNING… and SEARCHING… while the scan runs', async () => {
    let answer: (v: unknown) => void = () => {};
    vaultBackend({ scan_local_ports: () => new Promise((r) => (answer = r)) });
    await renderPage();
    await click('detect-button');
    expect(text('detect-button')).toBe(' SCANNING…');
    expect(disabled('detect-button')).toBe(true);
    expect(text('squelch-words')).toBe('SEARCHING…');
    answer([]);
    await settle();
    expect(text('detect-button')).toBe('DETECT ENVIRONMENT');
  });

  it('without the back end probes the four servers from the page', async () => {
    const fetched: string[] = [];
    const fetch: ConnectionsApi['fetch'] = async (url) => {
      fetched.push(url);
      if (url.includes(':11434'))
        return { ok: true, status: 200, json: async () => ({ models: [{ name: 'llama3.2:3b' }] }) };
      if (url.includes(':1234')) return { ok: false, status: 403, json: async () => null };
      if (url.includes(':8000'))
        return { ok: true, status: 200, json: async () => Promise.reject(new SyntaxError('bad json')) };
      throw new TypeError('Load failed');
    };
    const { detected } = await renderPage({ fetch });
    await click('detect-button');
    expect(fetched).toEqual([
      'http://localhost:11434/api/tags',
      'http://localhost:1234/v1/models',
      'http://localhost:8000/v1/models',
      'http://localhost:7860/v1/models',
      'http://localhost:5000/v1/models',
    ]);
    expect(logLines()).toEqual([
      '[INIT] Scanning for local model servers…',
      '[MODE] Browser — using fetch-based localhost probing',
      '[PROBE] Pinging :11434 (Ollama)…',
      '[OK] Ollama detected on :11434 — 1 model(s): llama3.2:3b',
      '[PROBE] Pinging :1234 (LM Studio)…',
      '[SKIP] LM Studio responded 403 on :1234',
      '[PROBE] Pinging :8000 (vLLM)…',
      '[OK] vLLM detected on :8000',
      '[PROBE] Pinging :7860 (Text Gen WebUI)…',
      '[MISS] The browser refused the request to :7860 (Text Gen WebUI) — nothing is there, or the server does not allow this page',
      '[PROBE] Pinging :5000 (Text Gen WebUI)…',
      '[MISS] The browser refused the request to :5000 (Text Gen WebUI) — nothing is there, or the server does not allow this page',
      '[DONE] 2 local server(s) detected. Endpoints auto-populated.',
      '[BUS] ollama → llama3.2:3b — channel(s) armed',
    ]);
    expect(detected).toEqual([{ ollama: { port: 11434, models: ['llama3.2:3b'] }, vllm: { port: 8000, models: [] } }]);
  });

  it('abandons a browser probe after 3 seconds', async () => {
    const timeouts: number[] = [];
    const fetch: ConnectionsApi['fetch'] = (_url, { signal }) =>
      new Promise((_, reject) => {
        const abort = () => reject(new DOMException('aborted', 'AbortError'));
        if (signal.aborted) abort();
        else signal.addEventListener('abort', abort);
      });
    await renderPage({
      fetch,
      setTimeout: (fn, ms) => {
        timeouts.push(ms);
        queueMicrotask(fn); // the probe's time is up at once
      },
    });
    await click('detect-button');
    await settle();
    expect(timeouts).toEqual([3000, 3000, 3000, 3000, 3000]);
    expect(logLines().filter((l) => l.startsWith('[MISS]'))).toEqual([
      '[MISS] No response from :11434 (Ollama)',
      '[MISS] No response from :1234 (LM Studio)',
      '[MISS] No response from :8000 (vLLM)',
      '[MISS] No response from :7860 (Text Gen WebUI)',
      '[MISS] No response from :5000 (Text Gen WebUI)',
    ]);
  });
});

describe('API keys', () => {
  it('starts closed, loads the hints once, and shows stored values as hints with KEYCHAIN', async () => {
    const { fake, values } = vaultBackend();
    values.set('lmstudio', 'http://localhost:1234');
    await renderPage();
    expect(shown('key-ollama')).toBe(false);
    expect(fake.callsOf('vault_key_hint')).toEqual([
      { provider: 'ollama' },
      { provider: 'lmstudio' },
      { provider: 'siem_webhook' },
    ]);
    await click('keys-toggle');
    expect(text('key-hint-lmstudio')).toBe('http…1234');
    expect(screen.getByTestId('key-lmstudio').textContent).toContain('STORED');
    expect(screen.getByTestId('key-lmstudio').textContent).toContain('KEYCHAIN');
    expect(screen.getByTestId('key-ollama').textContent).toContain('No key stored for this provider.');
    expect(shown('key-delete-ollama')).toBe(false);
    expect((screen.getByTestId('key-field-lmstudio') as HTMLInputElement).placeholder).toBe(
      'Paste new endpoint to replace…',
    );
    expect(text('key-save-lmstudio')).toBe('UPDATE');
  });

  it.each([
    [
      'http://localhost:11500',
      [{ ollama: { port: 11500, models: ['llama3'] } }],
      'OLLAMA armed on port 11500 — 1 model(s): llama3',
    ],
    [
      'http://127.0.0.1:11501',
      [],
      "OLLAMA not set to port 11501: Nothing answered on port 11501: Couldn't connect to server",
    ],
    ['http://gpu-box:11500', [], null],
  ])('an endpoint saved as %s gives its channel that port when it is on this machine', async (address, armed, note) => {
    const { fake } = vaultBackend({
      probe_local_port: (a) =>
        a.port === 11500
          ? { id: a.id, label: 'Ollama', port: a.port, online: true, models: ['llama3'] }
          : Promise.reject(`Nothing answered on port ${a.port}: Couldn't connect to server`),
    });
    const { detected } = await renderPage();
    await click('keys-toggle');
    type('key-field-ollama', address);
    await click('key-save-ollama');
    await settle();
    expect(detected).toEqual(armed);
    expect(fake.callsOf('probe_local_port')).toHaveLength(note === null ? 0 : 1);
    expect(shown('key-port-ollama') ? text('key-port-ollama') : null).toBe(note);
  });

  it('saves a trimmed value, flashes SAVED! for 2 s, and deletes it again', async () => {
    const { fake, values } = vaultBackend();
    const { timers } = await renderPage();
    await click('keys-toggle');
    expect(disabled('key-save-ollama')).toBe(true);
    type('key-field-ollama', '  http://localhost:11500  ');
    await click('key-save-ollama');
    expect(fake.callsOf('vault_store_key')).toEqual([{ provider: 'ollama', key: 'http://localhost:11500' }]);
    expect(values.get('ollama')).toBe('http://localhost:11500');
    expect(text('key-hint-ollama')).toBe('http…1500');
    expect((screen.getByTestId('key-field-ollama') as HTMLInputElement).value).toBe('');
    expect(text('key-save-ollama')).toBe('UPDATE');
    timers.fire();
    await click('key-delete-ollama');
    expect(values.has('ollama')).toBe(false);
    expect(screen.getByTestId('key-ollama').textContent).toContain('No key stored for this provider.');
    expect(text('key-save-ollama')).toBe('SAVE');
  });

  it.each([
    [
      'store',
      'vault_store_key',
      'Failed to store key: Could not store key: The name org.freedesktop.secrets was not provided',
    ],
    [
      'delete',
      'vault_delete_key',
      'Failed to delete key: Could not store key: The name org.freedesktop.secrets was not provided',
    ],
  ])('a failed %s shows in the key error box', async (what, command, error) => {
    const { values } = vaultBackend({
      [command]: () => Promise.reject('Could not store key: The name org.freedesktop.secrets was not provided'),
    });
    values.set('ollama', 'http://localhost:11434');
    await renderPage();
    await click('keys-toggle');
    if (what === 'store') {
      type('key-field-ollama', 'http://localhost:11435');
      await click('key-save-ollama');
    } else {
      await click('key-delete-ollama');
    }
    expect(text('key-error')).toBe(error);
    expect(text('key-hint-ollama')).toBe('http…1434');
  });

  it('REFRESH asks again and ignores a failing provider', async () => {
    const { fake, values } = vaultBackend();
    await renderPage();
    await click('keys-toggle');
    values.set('ollama', 'http://localhost:11434');
    fake.on('vault_key_hint', ({ provider }) =>
      provider === 'lmstudio' ? Promise.reject('locked') : provider === 'ollama' ? 'http…1434' : null,
    );
    await click('keys-refresh');
    expect(text('key-hint-ollama')).toBe('http…1434');
    expect(shown('key-hint-lmstudio')).toBe(false);
    expect(shown('key-error')).toBe(false);
  });
});

describe('SIEM webhook', () => {
  it('saves the trimmed address, sends the test event to the field as typed, and says Delivered', async () => {
    const { fake } = vaultBackend();
    await renderPage();
    expect(disabled('webhook-test')).toBe(true);
    type('webhook-url', '  https://siem.example:8088/services/collector/event ');
    await click('webhook-save');
    expect(localStorage.getItem(SIEM_WEBHOOK_URL_KEY)).toBe('https://siem.example:8088/services/collector/event');
    expect([text('webhook-save'), text('webhook-saved')]).toEqual([
      'SAVED',
      'Saved — blocked injections and blocked ports are forwarded here as they happen.',
    ]);
    expect((screen.getByTestId('webhook-url') as HTMLInputElement).value).toBe(
      'https://siem.example:8088/services/collector/event',
    );
    type('webhook-url', 'http://127.0.0.1:9999/unsaved');
    await click('webhook-test');
    expect(fake.callsOf('post_siem_event')).toEqual([
      {
        url: 'http://127.0.0.1:9999/unsaved',
        event: {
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
        },
      },
    ]);
    expect(text('webhook-delivered')).toBe(' Delivered');
  });

  it('shows the back end’s error beside the button', async () => {
    vaultBackend({ post_siem_event: () => Promise.reject('SIEM webhook returned HTTP 403') });
    await renderPage();
    type('webhook-url', 'http://127.0.0.1:9/x');
    await click('webhook-test');
    expect(text('webhook-error')).toBe('SIEM webhook returned HTTP 403');
  });

  it('shows how the last forwarded record fared, asking again while the page is open', async () => {
    localStorage.setItem(SIEM_WEBHOOK_URL_KEY, 'http://127.0.0.1:9/hook');
    const answers = [
      { delivered: 0, failed: 0, dropped: 0, queued: 0, last: null },
      {
        delivered: 2,
        failed: 1,
        dropped: 0,
        queued: 0,
        last: {
          atMs: new Date(2026, 0, 5, 14, 7, 9).getTime(),
          eventId: 'e',
          ok: false,
          error: 'SIEM endpoint returned 500',
        },
      },
    ];
    const { fake } = vaultBackend({ siem_forward_status: () => answers.shift() ?? null });
    const { timers } = await renderPage();
    expect(text('webhook-last-delivery')).toBe('No blocked threat forwarded yet.');
    timers.fire();
    await settle();
    expect(text('webhook-last-delivery')).toBe(
      'Last forwarded 14:07:09 — failed: SIEM endpoint returned 500 · 2 delivered · 1 failed · 0 dropped (queue full)',
    );
    expect(fake.callsOf('siem_forward_status')).toHaveLength(2);
  });

  it('an empty address stores an empty string and keeps the test button disabled', async () => {
    localStorage.setItem(SIEM_WEBHOOK_URL_KEY, 'https://old.example/x');
    vaultBackend();
    await renderPage();
    expect((screen.getByTestId('webhook-url') as HTMLInputElement).value).toBe('https://old.example/x');
    type('webhook-url', '   ');
    await click('webhook-save');
    expect(localStorage.getItem(SIEM_WEBHOOK_URL_KEY)).toBe('');
    expect(disabled('webhook-test')).toBe(true);
  });

  it('keeps the authorisation value in the vault and shows it as stored after a restart', async () => {
    const { fake, values } = vaultBackend();
    await renderPage();
    type('webhook-auth', 'Splunk 1f2e3d4c-hec');
    await click('webhook-auth-save');
    expect(fake.callsOf('vault_store_key')).toEqual([{ provider: 'siem_webhook', key: 'Splunk 1f2e3d4c-hec' }]);
    cleanup();
    await renderPage();
    expect(values.get('siem_webhook')).toBe('Splunk 1f2e3d4c-hec');
    expect(text('webhook-auth-stored')).toBe('Splu…-hec KEYCHAINDELETE');
    await click('webhook-auth-delete');
    expect(values.has('siem_webhook')).toBe(false);
    expect(shown('webhook-auth')).toBe(true);
  });
});

describe('custom port blocklist', () => {
  const chips = () => screen.queryAllByTestId('port-chip').map((c) => c.textContent);

  it('adds 443 then 22 in order, refuses a duplicate and 70000, and removes a chip', async () => {
    vaultBackend();
    await renderPage();
    expect(text('ports-none')).toBe('No custom ports blocked — the built-in list still applies.');
    type('port-field', '443');
    fireEvent.keyDown(screen.getByTestId('port-field'), { key: 'Enter' });
    type('port-field', '22');
    await click('port-add');
    expect(localStorage.getItem(CUSTOM_BLOCKLIST_KEY)).toBe('[22,443]');
    expect(chips()).toEqual(['22', '443']);
    for (const refused of ['22', '70000']) {
      type('port-field', refused);
      await click('port-add');
      expect((screen.getByTestId('port-field') as HTMLInputElement).value).toBe(refused);
    }
    expect(localStorage.getItem(CUSTOM_BLOCKLIST_KEY)).toBe('[22,443]');
    fireEvent.click(screen.getByRole('button', { name: 'Unblock port 22' }));
    expect(chips()).toEqual(['443']);
    expect(localStorage.getItem(CUSTOM_BLOCKLIST_KEY)).toBe('[443]');
  });

  it('says why ADD refused a port out of range, and clears the message once a port is added', async () => {
    await renderPage();
    type('port-field', '70000');
    await click('port-add');
    expect([text('settings-error'), chips()]).toEqual(['Port 70000 is out of range: ports run from 1 to 65535.', []]);
    type('port-field', '7000');
    await click('port-add');
    expect([shown('settings-error'), chips()]).toEqual([false, ['7000']]);
  });

  it('reads an unreadable stored list as empty and replaces it on the next add', async () => {
    localStorage.setItem(CUSTOM_BLOCKLIST_KEY, '{oops');
    await renderPage();
    expect(shown('ports-none')).toBe(true);
    type('port-field', '3389');
    await click('port-add');
    expect(localStorage.getItem(CUSTOM_BLOCKLIST_KEY)).toBe('[3389]');
  });

  it('does not show a port as blocked when the storage refuses it', async () => {
    await renderPage();
    vi.spyOn(window, 'localStorage', 'get').mockReturnValue({
      getItem: () => null,
      setItem: () => {
        throw new DOMException('full', 'QuotaExceededError');
      },
    } as unknown as Storage);
    type('port-field', '3389');
    await click('port-add');
    expect(chips()).toEqual([]);
    expect(text('settings-error')).toBe("Could not block port 3389: this window's storage refused it.");
    expect((screen.getByTestId('port-field') as HTMLInputElement).value).toBe('3389');
  });
});

describe('model weight integrity', () => {
  const digest = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';

  it('hashes the trimmed path and compares with the pasted digest on every keystroke', async () => {
    const { fake } = vaultBackend({ hash_file: () => digest });
    await renderPage();
    expect(disabled('hash-button')).toBe(true);
    type('hash-path', '  /models/my model.gguf ');
    await click('hash-button');
    expect(fake.callsOf('hash_file')).toEqual([{ path: '/models/my model.gguf' }]);
    expect(text('hash-digest')).toBe(digest);
    expect(shown('hash-verdict')).toBe(false);
    type('hash-expected', ` ${digest.toUpperCase()} `);
    expect(text('hash-verdict')).toBe(' MATCH — this file is exactly what that hash describes');
    type('hash-expected', digest.replace('e3', 'e4'));
    expect(text('hash-verdict')).toBe(' MISMATCH — do not trust this file until you know why');
    type('hash-expected', `sha256:${digest}\n`);
    expect(text('hash-verdict')).toBe(' MATCH — this file is exactly what that hash describes');
  });

  it('shows HASHING… while the file is read, and an error clears the last digest', async () => {
    let answer: { resolve(v: unknown): void; reject(e: unknown): void } = { resolve: () => {}, reject: () => {} };
    const { fake } = vaultBackend({ hash_file: () => digest });
    await renderPage();
    type('hash-path', '/models/a.gguf');
    await click('hash-button');
    expect(text('hash-digest')).toBe(digest);
    fake.on('hash_file', () => new Promise((resolve, reject) => (answer = { resolve, reject })));
    type('hash-path', '/models/folder');
    await click('hash-button');
    expect(text('hash-button')).toBe(' HASHING…');
    expect(disabled('hash-button')).toBe(true);
    expect(shown('hash-digest')).toBe(false);
    answer.reject('Read error: Is a directory');
    await settle();
    expect(text('hash-error')).toBe('Read error: Is a directory');
    expect(shown('hash-digest')).toBe(false);
    expect(text('hash-button')).toBe('SHA-256 IT');
  });
});

describe('the Connections page without the desktop back end', () => {
  it('says hashing and the vault need the desktop app', async () => {
    await renderPage();
    type('hash-path', '/models/a.gguf');
    await click('hash-button');
    expect(text('hash-error')).toBe('File hashing needs the desktop app — reads the file straight off disk.');
    await click('keys-toggle');
    expect(screen.getByTestId('key-ollama').textContent).toContain('No key stored for this provider.');
  });
});
