// Vault hints shown by the top bar and the key cards: asked once per provider when the
// window opens, never refreshed (the console store asks; see console/chrome.ts).
export { HINT_PROVIDERS, loadVaultHints, type VaultHints } from '../console/chrome';

const PROVIDER_NAMES: Record<string, string> = { ollama: 'Ollama', lmstudio: 'LM Studio' };
const KEY_CARD_NAMES: Record<string, string> = { ollama: 'OLLAMA LOCAL', lmstudio: 'LM STUDIO LOCAL' };
const PROVIDER_COLOURS: Record<string, string> = { ollama: '#8b5cf6', lmstudio: '#84cc16' };

export const providerName = (provider: string) => PROVIDER_NAMES[provider] ?? provider;
export const keyCardName = (provider: string) => KEY_CARD_NAMES[provider] ?? provider.toUpperCase();
export const providerColour = (provider: string) => PROVIDER_COLOURS[provider] ?? '#a8a29e';

const MASK = '••••••••';

/** Masks a hint again for the key cards: 8 characters or fewer show as dots only. */
export function maskKeyCardHint(hint: string): string {
  const chars = Array.from(hint);
  if (chars.length <= 8) return MASK;
  return `${chars.slice(0, 4).join('')}${MASK}${chars.slice(-4).join('')}`;
}
