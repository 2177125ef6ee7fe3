// Window-wide keyboard shortcuts. The composer, port field and knobs handle their own keys.

export interface Shortcut {
  keys: string;
  where: string;
  effect: string;
}

/** What the keyboard does, for reference; only the first row is handled here. */
export const SHORTCUTS: readonly Shortcut[] = [
  { keys: 'Control + Alt + L', where: 'anywhere in the window', effect: 'light-show demo' },
  { keys: 'Command or Control + Enter', where: 'composer text area', effect: 'send' },
  { keys: 'Enter', where: 'custom port field', effect: 'add the port' },
  { keys: 'Arrow keys', where: 'a focused knob', effect: 'one step up (up, right) or down (down, left)' },
];

/** Control + Alt + L in either letter case (the physical key counts where Alt changes the letter). */
export function isLightShowShortcut(e: Pick<KeyboardEvent, 'ctrlKey' | 'altKey' | 'key' | 'code'>): boolean {
  return e.ctrlKey && e.altKey && (e.key.toLowerCase() === 'l' || e.code === 'KeyL');
}
