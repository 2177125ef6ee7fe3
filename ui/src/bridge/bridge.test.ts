import { afterEach, describe, expect, it } from 'vitest';
import { hasBackend, invoke, listen, NO_BACKEND, setToolbarExpanded } from './index';

describe('bridge without the desktop back end', () => {
  it('reports no back end, rejects invokes with a plain string and ignores listens', async () => {
    expect(hasBackend()).toBe(false);
    await expect(invoke('default_blocked_ports')).rejects.toBe(NO_BACKEND);
    const stop = listen('cw-decode', () => {});
    expect(() => stop()).not.toThrow();
  });
});

describe('bridge with a back end', () => {
  afterEach(() => {
    delete window.__BASTION_ANVIL__;
  });

  it('passes names and arguments through and sends absent optionals as null', async () => {
    const calls: Array<[string, unknown]> = [];
    window.__BASTION_ANVIL__ = {
      invoke: async (command, args) => {
        calls.push([command, args]);
        return null;
      },
      listen: () => () => {},
    };
    expect(hasBackend()).toBe(true);
    await setToolbarExpanded(false, 52.3);
    await setToolbarExpanded(true);
    expect(calls).toEqual([
      ['set_toolbar_expanded', { expanded: false, collapsedHeight: 52.3 }],
      ['set_toolbar_expanded', { expanded: true, collapsedHeight: null }],
    ]);
  });
});
