import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  CUSTOM_BLOCKLIST_KEY,
  readCustomBlocklist,
  readSiemWebhookUrl,
  storeCustomBlocklist,
  storeSiemWebhookUrl,
  STORED_SETTINGS,
} from './storage';

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

/** Storage that throws on every use, as a disabled or full one does. */
function refusingStorage() {
  const refuse = () => {
    throw new DOMException('refused', 'SecurityError');
  };
  vi.spyOn(window, 'localStorage', 'get').mockReturnValue({ getItem: refuse, setItem: refuse } as unknown as Storage);
}

describe('every stored setting', () => {
  it('uses the bastion-anvil. prefix and one key per setting', () => {
    const keys = STORED_SETTINGS.map((s) => s.key);
    expect(new Set(keys).size).toBe(keys.length);
    for (const key of keys) expect(key).toMatch(/^bastion-anvil\.[a-z-]+$/);
  });

  it.each(STORED_SETTINGS.map((s) => [s.key, s] as const))(
    '%s reads its default when absent or unreadable',
    (key, setting) => {
      expect(setting.read()).toEqual(setting.fallback);
      localStorage.setItem(key, 'something');
      refusingStorage();
      expect(setting.read()).toEqual(setting.fallback);
    },
  );

  it.each([
    ['bastion-anvil.local-endpoints', '{not json', {}],
    ['bastion-anvil.local-endpoints', '[11434]', {}],
    ['bastion-anvil.custom-blocklist-ports', '12', []],
    ['bastion-anvil.ambient-static', 'yes', false],
    ['bastion-anvil.operator-name', '<script>', 'script'],
    ['bastion-anvil.cw-mode', 'AUTO', 'off'],
    ['bastion-anvil.cw-practice-log', '{"wpm":20}', []],
    ['bastion-anvil.live-replies', '1', false],
    [
      'bastion-anvil.model-choices',
      '{"ollama@11434":"qwen","vllm@8000":7,"tgwui@7860":""}',
      { 'ollama@11434': 'qwen' },
    ],
    ['bastion-anvil.model-choices', '["qwen"]', {}],
  ])('%s holding %j reads as %j', (key, stored, read) => {
    localStorage.setItem(key, stored);
    expect(STORED_SETTINGS.find((s) => s.key === key)!.read()).toEqual(read);
  });
});

describe('custom port blocklist', () => {
  it.each([
    ['[443, 22, 22, 70000, 0, 1.5, "80", 65535]', [443, 22, 22, 65535]],
    ['{"22": true}', []],
  ])('reads %s as %j', (stored, ports) => {
    localStorage.setItem(CUSTOM_BLOCKLIST_KEY, stored);
    expect(readCustomBlocklist()).toEqual(ports);
  });

  it('stores unique ports in ascending order and reports a refused write', () => {
    expect(storeCustomBlocklist([443, 22, 443, 70000])).toBe(true);
    expect(localStorage.getItem(CUSTOM_BLOCKLIST_KEY)).toBe('[22,443]');
    refusingStorage();
    expect(storeCustomBlocklist([8080])).toBe(false);
    vi.restoreAllMocks();
    expect(localStorage.getItem(CUSTOM_BLOCKLIST_KEY)).toBe('[22,443]');
  });
});

describe('webhook address', () => {
  it('is stored trimmed; an empty field stores an empty string', () => {
    storeSiemWebhookUrl('  https://siem.example:8088/services/collector/event ');
    expect(readSiemWebhookUrl()).toBe('https://siem.example:8088/services/collector/event');
    storeSiemWebhookUrl('   ');
    expect(localStorage.getItem('bastion-anvil.siem-webhook-url')).toBe('');
  });
});
