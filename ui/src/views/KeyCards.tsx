import { KeyMark } from './icons';
import { keyCardName, maskKeyCardHint, providerColour, type VaultHints } from './vaultHints';

export function KeyCards({ hints }: { hints: VaultHints }) {
  const entries = Object.entries(hints);
  if (entries.length === 0) {
    return (
      <div className="key-cards key-cards--empty" data-testid="key-cards">
        No keys in vault — add via Profile page
      </div>
    );
  }
  return (
    <div className="key-cards" data-testid="key-cards">
      {entries.map(([provider, hint]) => (
        <div key={provider} className="key-card">
          <KeyMark />
          <span className="key-card__name">{keyCardName(provider)}:</span>
          <code className="key-card__hint" style={{ color: providerColour(provider) }}>
            {maskKeyCardHint(hint)}
          </code>
        </div>
      ))}
    </div>
  );
}
