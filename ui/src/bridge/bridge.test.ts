import { afterEach, describe, expect, it } from 'vitest';
import { errorKind, hasBackend, invoke, kindedError, listen, NO_BACKEND, setToolbarExpanded } from './index';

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

describe('failure kinds', () => {
  it.each<[string, unknown, string | undefined]>([
    ['a plain text', 'Blocked by Port Director: Port 22 is standard blocked', undefined],
    ['an Error without a kind', new Error('Local model error: 500'), undefined],
    ['a refusal', kindedError('Blocked by Port Director: Port 22 is standard blocked', 'port_blocked'), 'port_blocked'],
    ['a missing model', kindedError('Could not locate speech model: x', 'model_missing'), 'model_missing'],
    ['a busy device', kindedError('Already listening', 'device_busy'), 'device_busy'],
    ['a kind the page does not know', Object.assign(new Error('x'), { kind: 'later_kind' }), undefined],
    ['an object that only looks like one', { message: 'x', kind: 'port_blocked' }, undefined],
    ['nothing', undefined, undefined],
  ])('%s', (_name, rejection, kind) => {
    expect(errorKind(rejection)).toBe(kind);
  });

  it('passes the rejection of the desktop through unchanged', async () => {
    const refusal = kindedError('Blocked by Port Director: Port 22 is standard blocked', 'port_blocked');
    window.__BASTION_ANVIL__ = { invoke: () => Promise.reject(refusal), listen: () => () => {} };
    try {
      await expect(invoke('dispatch_local_request', { channel: 'x', port: 22, model: 'm', prompt: 'p' })).rejects.toBe(
        refusal,
      );
    } finally {
      delete window.__BASTION_ANVIL__;
    }
  });
});
