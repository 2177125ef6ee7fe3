import { useEffect, useRef, useState } from 'react';
import { ChevronDown, KeyMark, LockMark } from './icons';
import { providerColour, providerName, type VaultHints } from './vaultHints';

export const VAULT_NOTE =
  'Keys locked in console bar. Agents request session auth locally without exposing raw values.';

export function VaultMenu({ hints }: { hints: VaultHints }) {
  const [open, setOpen] = useState(false);
  const rootRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (!rootRef.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPress);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  const entries = Object.entries(hints);
  return (
    <div className="vault" ref={rootRef} data-anvil-no-drag>
      <button
        type="button"
        className="topbar__btn vault__button"
        aria-expanded={open}
        aria-haspopup="true"
        onClick={() => setOpen((o) => !o)}
        data-testid="vault-button"
      >
        <KeyMark />
        <span className="wide-only">API VAULT</span>
        <span className="narrow-only">VAULT</span>
        <ChevronDown size={10} />
      </button>
      {open && (
        <div className="vault__menu" role="dialog" aria-label="Active Key Releases" data-testid="vault-menu">
          <div className="vault__heading">
            <LockMark /> Active Key Releases
          </div>
          {entries.length === 0 ? (
            <div className="vault__empty">No keys stored — add via Profile</div>
          ) : (
            entries.map(([provider, hint]) => (
              <div key={provider} className="vault__line">
                {providerName(provider)}: <code style={{ color: providerColour(provider) }}>{hint}</code>
              </div>
            ))
          )}
          <p className="vault__note">{VAULT_NOTE}</p>
        </div>
      )}
    </div>
  );
}
