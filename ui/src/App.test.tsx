import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';
import type { Backend } from './backend';
import { CHANNEL_IDS, createDefaultChannelState, type ChannelState } from './console/model';
import { CW_MODE_KEY } from './radio/practiceLog';
import { installFakeBackend, removeFakeBackend } from './console/testSupport';
import { chipBorder, chipName, chipTone } from './views/ChannelChip';

afterEach(() => {
  cleanup();
  removeFakeBackend();
  localStorage.clear();
  vi.restoreAllMocks();
});

function desktop(handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  return installFakeBackend({
    probe_local_port: (args) => {
      if (args.id === 'ollama')
        return { id: 'ollama', label: 'Ollama', port: args.port, online: true, models: ['llama3:8b'] };
      throw 'Local model unreachable on port ' + String(args.port);
    },
    ...handlers,
  });
}

describe('window folding', () => {
  it('unfolds at start and folds to the bar with its rendered height', async () => {
    const backend = desktop();
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ height: 52.3 } as DOMRect);
    render(<App />);
    expect(screen.queryByTestId('browser-preview')).toBeNull();
    await waitFor(() => expect(backend.callsOf('set_toolbar_expanded').length).toBeGreaterThan(0));
    expect(backend.callsOf('set_toolbar_expanded').at(-1)).toEqual({ expanded: true, collapsedHeight: 52.3 });

    fireEvent.click(screen.getByTestId('fold-button'));
    expect(backend.callsOf('set_toolbar_expanded').at(-1)).toEqual({ expanded: false, collapsedHeight: 52.3 });
    expect(screen.queryByTestId('console')).toBeNull();
    expect(screen.queryByText('BASTION ANVIL')).toBeNull();
    expect(screen.getByTestId('fold-button').textContent).toBe(' OPEN');

    fireEvent.click(screen.getByTestId('fold-button'));
    expect(backend.callsOf('set_toolbar_expanded').at(-1)).toEqual({ expanded: true, collapsedHeight: 52.3 });
    expect(screen.getByTestId('fold-button').textContent).toBe('MINIMIZE ');
  });

  it('ignores a failing fold, quit and resize', async () => {
    const backend = desktop({
      set_toolbar_expanded: () => Promise.reject('no monitor'),
      quit_app: () => Promise.reject('gone'),
      start_resize: () => Promise.reject('no pointer'),
    });
    render(<App />);
    fireEvent.click(screen.getByTestId('fold-button'));
    fireEvent.click(screen.getByTestId('quit-button'));
    fireEvent.pointerDown(screen.getByTestId('resize-strip'), { button: 0 });
    await waitFor(() => expect(backend.callsOf('start_resize')).toHaveLength(1));
    expect(backend.callsOf('quit_app')).toHaveLength(1);
    expect(screen.getByTestId('fold-button').textContent).toBe(' OPEN');
  });

  it('does nothing desktop-only without the back end, and says so', () => {
    render(<App />);
    expect(screen.getByTestId('browser-preview').title).toBe('This needs the Bastion Anvil desktop app');
    fireEvent.click(screen.getByTestId('fold-button'));
    fireEvent.click(screen.getByTestId('quit-button'));
    fireEvent.pointerDown(screen.getByTestId('resize-strip'), { button: 0 });
    expect(screen.getByTestId('fold-button').textContent).toBe(' OPEN');
    fireEvent.click(screen.getByTestId('fold-button'));
    expect(screen.getByTestId('console-deck')).toBeTruthy();
  });

  it('keeps the bar as the drag region and the resize strip out of it', () => {
    render(<App />);
    const bar = screen.getByTestId('topbar');
    expect(bar.hasAttribute('data-anvil-drag-region')).toBe(true);
    const strip = screen.getByTestId('resize-strip');
    expect(strip.title).toBe('Drag to resize');
    expect(strip.hasAttribute('data-anvil-no-drag')).toBe(true);
  });
});

describe('views', () => {
  it.each([
    ['view-profile', 'Environment Detection'],
    ['view-telemetry', "Operator's Log"],
    ['view-protections', 'What Each Protection Is Actually Doing For You'],
  ])('%s shows %s and marks its button', (button, heading) => {
    render(<App />);
    fireEvent.click(screen.getByTestId(button));
    expect(screen.getAllByText(heading).length).toBeGreaterThan(0);
    expect(screen.queryByTestId('console-deck')).toBeNull();
    expect(screen.getByTestId(button).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByTestId('view-dashboard').getAttribute('aria-pressed')).toBe('false');
    fireEvent.click(screen.getByTestId('view-dashboard'));
    expect(screen.getByTestId('console-deck')).toBeTruthy();
    expect(screen.getByTestId('composer').querySelector('textarea')).toBeTruthy();
  });
});

describe('the composer across page switches', () => {
  it.each(['view-telemetry', 'view-profile', 'view-protections'])(
    'keeps the typed task and the chosen targets after %s and back',
    async (page) => {
      desktop({
        probe_local_port: (args) =>
          args.id === 'ollama' || args.id === 'vllm'
            ? { id: args.id, label: 'x', port: args.port, online: true, models: ['m'] }
            : Promise.reject('down'),
      });
      render(<App />);
      const composer = () => within(screen.getByTestId('composer'));
      const target = (label: string) => composer().getByRole('button', { name: label });
      await waitFor(() => expect(target('VLLM').hasAttribute('disabled')).toBe(false));
      fireEvent.change(composer().getByRole('textbox', { name: 'Task' }), { target: { value: 'Summarise the log' } });
      fireEvent.click(target('OLLAMA'));
      fireEvent.click(target('VLLM'));

      fireEvent.click(screen.getByTestId(page));
      expect(screen.queryByTestId('composer')).toBeNull();
      fireEvent.click(screen.getByTestId('view-dashboard'));

      expect(composer().getByRole<HTMLTextAreaElement>('textbox', { name: 'Task' }).value).toBe('Summarise the log');
      const pressed = ['TGWUI', 'LOCAL_2', 'LOCAL_3', 'OLLAMA', 'LM STUDIO', 'VLLM'].filter(
        (l) => target(l).getAttribute('aria-pressed') === 'true',
      );
      expect(pressed).toEqual(['LOCAL_2', 'OLLAMA', 'VLLM']);
      expect(document.querySelector('.composer__count')!.textContent).toBe('→ 2 channels');
    },
  );
});

describe('channels arm from the detection pass', () => {
  it('arms the Ollama channel and shows its model on the strip and its chip', async () => {
    desktop();
    render(<App />);
    await waitFor(() => expect(screen.getByTestId('model-ollama').textContent).toBe('llama3:8b'));
    expect(screen.getByTestId('chip-ollama').className).toBe('chip chip--armed');
    expect(screen.getByTestId('chip-vllm').className).toBe('chip chip--halted');
  });
});

/** A back end handed to the root that records each command by its wrapper's name. */
function injectedBackend(answers: Record<string, unknown>) {
  const calls: string[] = [];
  const backend = new Proxy({} as Backend, {
    get: (_, name: string) => {
      if (name === 'hasBackend') return () => true;
      if (/^on[A-Z]/.test(name)) return () => () => {};
      return (..._args: unknown[]) => {
        calls.push(name);
        return Promise.resolve(answers[name] ?? null);
      };
    },
  });
  return { backend, calls };
}

describe('the back end handed to the root', () => {
  it('serves every page: the console, the Morse panel, the log and the connections', async () => {
    localStorage.setItem(CW_MODE_KEY, 'auto');
    const { backend, calls } = injectedBackend({
      cwListInputs: ['Injected Mic'],
      readTelemetry: { rows: [], total: 0 },
      telemetryFilePath: '/injected/telemetry.jsonl',
    });
    render(<App backend={backend} />);
    // No desktop global exists: the page knows the desktop only through the root.
    expect(window.__BASTION_ANVIL__).toBeUndefined();
    expect(screen.queryByTestId('browser-preview')).toBeNull();
    await waitFor(() =>
      expect(new Set(calls)).toEqual(new Set(['probeLocalPort', 'setToolbarExpanded', 'vaultKeyHint', 'cwListInputs'])),
    );
    fireEvent.click(screen.getByTestId('view-telemetry'));
    await waitFor(() => expect(screen.getByTestId('log-path').textContent).toContain('/injected/telemetry.jsonl'));
    expect(calls).toContain('readTelemetry');
    fireEvent.click(screen.getByTestId('view-profile'));
    fireEvent.click(screen.getByText('DETECT ENVIRONMENT'));
    await waitFor(() => expect(calls).toContain('scanLocalPorts'));
  });
});

describe('channel chips', () => {
  const armed: ChannelState = { ...createDefaultChannelState('ollama'), active: true, localModels: ['m'] };
  it.each([
    ['halted', { ...armed, active: false }, 'OLLAMA', 'halted', 'halted'],
    [
      'tripped and halted still reads CAP HIT',
      { ...armed, active: false, stopLossBlown: true },
      'CAP HIT',
      'tripped',
      'tripped',
    ],
    ['tripped', { ...armed, paused: true, globalBlown: true }, 'CAP HIT', 'tripped', 'tripped'],
    ['paused', { ...armed, paused: true }, 'OLLAMA', 'paused', 'waiting'],
    ['active without a model', { ...armed, localModels: [] }, 'OLLAMA', 'active', 'waiting'],
    ['armed', armed, 'OLLAMA', 'active', 'armed'],
  ])('%s', (_name, c, name, tone, border) => {
    expect(chipName('ollama', c)).toBe(name);
    expect(chipTone(c)).toBe(tone);
    expect(chipBorder(c)).toBe(border);
  });

  it.each([
    ['lmstudio', 'LMSTUDIO'],
    ['local2', 'LOCAL2'],
    ['local3', 'LOCAL3'],
    ['vllm', 'VLLM'],
  ] as const)('%s is named %s', (id, name) => {
    expect(chipName(id, createDefaultChannelState(id))).toBe(name);
  });

  it('names no two chips alike (cut labels once read "LOCAL_" twice)', () => {
    const names = CHANNEL_IDS.map((id) => chipName(id, createDefaultChannelState(id)));
    expect(new Set(names).size).toBe(CHANNEL_IDS.length);
  });
});

describe('vault list', () => {
  it('lists the hints asked once per provider, and closes on a press outside', async () => {
    const backend = desktop({ vault_key_hint: (args) => (args.provider === 'lmstudio' ? 'lm-••••1234' : null) });
    render(<App />);
    await waitFor(() => expect(screen.getByTestId('key-cards').textContent).toBe('LM STUDIO LOCAL:lm-•••••••••1234'));
    expect(backend.callsOf('vault_key_hint')).toEqual([{ provider: 'ollama' }, { provider: 'lmstudio' }]);
    fireEvent.click(screen.getByTestId('vault-button'));
    const menu = screen.getByTestId('vault-menu');
    expect(menu.querySelector('.vault__line')?.textContent).toBe('LM Studio: lm-••••1234');
    fireEvent.mouseDown(menu);
    expect(screen.getByTestId('vault-menu')).toBeTruthy();
    fireEvent.mouseDown(document.body);
    expect(screen.queryByTestId('vault-menu')).toBeNull();
    fireEvent.click(screen.getByTestId('vault-button'));
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByTestId('vault-menu')).toBeNull();
  });

  it('says so when there is no key', () => {
    render(<App />);
    fireEvent.click(screen.getByTestId('vault-button'));
    expect(screen.getByText('No keys stored — add via Profile')).toBeTruthy();
  });
});

describe('ambient static toggle', () => {
  it.each([
    [
      null,
      'Ambient static: off — subtle background radio hiss, purely atmospheric',
      'true',
      'Ambient static: on — click to mute',
    ],
    [
      'true',
      'Ambient static: on — click to mute',
      'false',
      'Ambient static: off — subtle background radio hiss, purely atmospheric',
    ],
  ])('stored %j', (stored, before, storedAfter, after) => {
    if (stored !== null) localStorage.setItem('bastion-anvil.ambient-static', stored);
    render(<App />);
    const toggle = screen.getByTestId('ambient-static');
    expect(toggle.title).toBe(before);
    fireEvent.click(toggle);
    expect(localStorage.getItem('bastion-anvil.ambient-static')).toBe(storedAfter);
    expect(toggle.title).toBe(after);
  });
});

describe('light show shortcut', () => {
  it('shows the demo pill on Control+Alt+L and suppresses the key', () => {
    render(<App />);
    expect(screen.queryByTestId('demo-pill')).toBeNull();
    const event = new KeyboardEvent('keydown', {
      key: 'L',
      code: 'KeyL',
      ctrlKey: true,
      altKey: true,
      cancelable: true,
    });
    act(() => void window.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    expect(screen.getByTestId('demo-pill').textContent).toBe('Simulated — demo only');
  });

  it('ignores a second press during the demo and drops the pill after three seconds', () => {
    vi.useFakeTimers();
    try {
      render(<App />);
      const press = () =>
        act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: 'l', ctrlKey: true, altKey: true })));
      press();
      act(() => void vi.advanceTimersByTime(1500));
      press();
      act(() => void vi.advanceTimersByTime(1400));
      expect(screen.getByTestId('demo-pill')).toBeTruthy();
      act(() => void vi.advanceTimersByTime(300));
      expect(screen.queryByTestId('demo-pill')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});
