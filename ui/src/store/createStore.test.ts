import { describe, expect, it } from 'vitest';
import { createStateCell, type StateCellOptions } from './createStore';

interface S {
  a: number;
  b: string;
  sum: number;
}
const start: S = { a: 1, b: 'x', sum: 1 };
// A derived field kept by `settle`, as the console keeps its fuses.
const settle = (_: S, next: S): S => ({ ...next, sum: next.a + next.b.length });

function cell(options: StateCellOptions<S> = { settle }) {
  const c = createStateCell<S>(start, options);
  let notified = 0;
  c.subscribe(() => notified++);
  return { c, notified: () => notified };
}

describe('a store state cell', () => {
  it.each<[string, (c: ReturnType<typeof cell>['c']) => void, Partial<S> | null, number]>([
    ['an update returning the same state', (c) => c.update((s) => s), null, 0],
    ['a patch with equal fields', (c) => c.patch({ a: 1, b: 'x' }), null, 0],
    ['a patch with one new field', (c) => c.patch({ b: 'xyz' }), { b: 'xyz', sum: 4 }, 1],
    ['an update', (c) => c.update((s) => ({ ...s, a: 5 })), { a: 5, sum: 6 }, 1],
    [
      'two updates, the second reading the first',
      (c) => {
        c.update((s) => ({ ...s, a: s.a + 1 }));
        c.update((s) => ({ ...s, a: s.a * 10 }));
      },
      { a: 20, sum: 21 },
      2,
    ],
  ])('%s', (_, act, changed, notifications) => {
    const { c, notified } = cell();
    act(c);
    expect(c.getState()).toEqual(changed === null ? start : { ...start, ...changed });
    if (changed === null) expect(c.getState()).toBe(start);
    expect(notified()).toBe(notifications);
  });

  it('drops updates while not accepting, but a page opened afresh replaces its state', () => {
    let open = false;
    const { c, notified } = cell({ accepting: () => open });
    c.update((s) => ({ ...s, a: 9 }));
    expect(c.getState()).toBe(start);
    c.replace({ a: 2, b: 'y', sum: 3 });
    open = true;
    c.patch({ a: 3 });
    expect(c.getState()).toEqual({ a: 3, b: 'y', sum: 3 });
    expect(notified()).toBe(2);
  });

  it('a listener that unsubscribes hears no more', () => {
    const c = createStateCell(start);
    let heard = 0;
    const stop = c.subscribe(() => heard++);
    c.patch({ a: 2 });
    stop();
    c.patch({ a: 3 });
    expect(heard).toBe(1);
  });
});
