// The only code that touches the desktop shell's global object. Everything else in
// the UI calls these wrappers and runs unchanged in a plain browser.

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

function backend(): DesktopBackend | undefined {
  return typeof window === 'undefined' ? undefined : window.__BASTION_ANVIL__;
}

export function hasBackend(): boolean {
  return backend() !== undefined;
}

/** Calls a back-end command; rejects with the command's plain error string. */
export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = backend();
  if (!b) return Promise.reject(NO_BACKEND);
  return b.invoke(command, args) as Promise<T>;
}

/** Subscribes to a back-end event; the returned function stops listening. */
export function listen<T>(event: string, callback: (payload: T) => void): () => void {
  const b = backend();
  if (!b) return () => {};
  return b.listen(event, (payload) => callback(payload as T));
}

export * from './commands';
export * from './radio';
export * from './library';
export * from './talkback';
