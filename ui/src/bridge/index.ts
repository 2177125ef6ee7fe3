// The only code that touches the desktop shell's global object. Everything else in
// the UI calls these wrappers and runs unchanged in a plain browser.
import type { ArgsParam, CommandName } from './table';

export interface DesktopBackend {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __BASTION_ANVIL__?: DesktopBackend;
  }
}

export const NO_BACKEND = 'This needs the Bastion Anvil desktop app';

/**
 * The failures the page must tell apart. The desktop rejects with such a failure as an
 * Error carrying its `kind` (the text unchanged), and with every other one as its plain
 * text; the page decides by the kind, never by the text.
 */
export const ERROR_KINDS = ['port_blocked', 'model_missing', 'device_busy'] as const;
export type ErrorKind = (typeof ERROR_KINDS)[number];

/** The kind of a rejected call, or undefined for a failure without one. */
export function errorKind(e: unknown): ErrorKind | undefined {
  if (!(e instanceof Error)) return undefined;
  const kind = (e as { kind?: unknown }).kind;
  return ERROR_KINDS.find((k) => k === kind);
}

/** A failure with a kind, shaped as the desktop's bridge rejects with it. */
export function kindedError(message: string, kind: ErrorKind): Error & { kind: ErrorKind } {
  return Object.assign(new Error(message), { kind });
}

function backend(): DesktopBackend | undefined {
  return typeof window === 'undefined' ? undefined : window.__BASTION_ANVIL__;
}

export function hasBackend(): boolean {
  return backend() !== undefined;
}

/**
 * Calls a back-end command by a name of the command table, with arguments typed from
 * it. Rejects with the plain error text, or an Error carrying a kind (see errorKind).
 */
export function invoke<N extends CommandName>(command: N, ...[args]: ArgsParam<N>): Promise<unknown> {
  const b = backend();
  if (!b) return Promise.reject(NO_BACKEND);
  return b.invoke(command, (args ?? {}) as Record<string, unknown>);
}

/** Subscribes to a back-end event; the returned function stops listening. */
export function listen<T>(event: string, callback: (payload: T) => void): () => void {
  const b = backend();
  if (!b) return () => {};
  return b.listen(event, (payload) => callback(payload as T));
}

export * from './table';
export * from './commands';
export * from './radio';
export * from './library';
export * from './talkback';
export * from './runs';
export * from './siem';
