// The window frame's calls to the desktop: folding to the top bar, quitting, resizing
// from the bottom strip, and the vault's key hints. Without the desktop back end each
// does nothing, and a failing call changes nothing on the page.
import { hasBackend, quitApp, setToolbarExpanded, startResize, vaultKeyHint } from '../bridge';

export { NO_BACKEND } from '../bridge';

export type VaultHints = Readonly<Record<string, string>>;

export const HINT_PROVIDERS = ['ollama', 'lmstudio'] as const;

/** True inside the desktop window, false in a plain browser. */
export const hasDesktop = (): boolean => hasBackend();

/** Tells the window whether it is folded and how tall the bar it folds to is. */
export function syncToolbar(expanded: boolean, collapsedHeight: number | undefined): void {
  if (!hasBackend()) return;
  setToolbarExpanded(expanded, collapsedHeight).catch(() => {});
}

export function quitWindow(): void {
  void quitApp().catch(() => {});
}

export function startWindowResize(): void {
  void startResize().catch(() => {});
}

/** Asks the vault for each provider's hint; empty answers and failures are left out. */
export async function loadVaultHints(ask: (provider: string) => Promise<unknown> = vaultKeyHint): Promise<VaultHints> {
  if (!hasBackend()) return {};
  const answers = await Promise.all(
    HINT_PROVIDERS.map((provider) =>
      ask(provider).then(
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
