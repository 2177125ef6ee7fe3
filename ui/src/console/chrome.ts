// The window frame's calls to the desktop: folding to the top bar, quitting, resizing
// from the bottom strip, and the vault's key hints. Without the desktop back end each
// does nothing, and a failing call changes nothing on the page.
import type { Backend } from '../backend';

export { NO_BACKEND } from '../backend';

/** The part of the back end the window frame uses. */
export type ChromeBackend = Pick<Backend, 'hasBackend' | 'quitApp' | 'setToolbarExpanded' | 'startResize'>;

/** What the vault hints are asked through. */
export interface VaultHintBackend {
  hasBackend(): boolean;
  vaultKeyHint(provider: string): Promise<unknown>;
}

export type VaultHints = Readonly<Record<string, string>>;

export const HINT_PROVIDERS = ['ollama', 'lmstudio'] as const;

/** Tells the window whether it is folded and how tall the bar it folds to is. */
export function syncToolbar(backend: ChromeBackend, expanded: boolean, collapsedHeight: number | undefined): void {
  if (!backend.hasBackend()) return;
  backend.setToolbarExpanded(expanded, collapsedHeight).catch(() => {});
}

export function quitWindow(backend: ChromeBackend): void {
  void backend.quitApp().catch(() => {});
}

export function startWindowResize(backend: ChromeBackend): void {
  void backend.startResize().catch(() => {});
}

/** Asks the vault for each provider's hint; empty answers and failures are left out. */
export async function loadVaultHints(backend: VaultHintBackend): Promise<VaultHints> {
  if (!backend.hasBackend()) return {};
  const answers = await Promise.all(
    HINT_PROVIDERS.map((provider) =>
      backend.vaultKeyHint(provider).then(
        (hint) => [provider, hint] as const,
        () => [provider, null] as const,
      ),
    ),
  );
  const hints: Record<string, string> = {};
  for (const [provider, hint] of answers) {
    if (typeof hint === 'string' && hint !== '') hints[provider] = hint;
  }
  return hints;
}
