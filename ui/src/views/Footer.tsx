import { Dot, LockMark } from './icons';

export const KEYCHAIN_TOOLTIP =
  'Credentials are stored by the OS credential store — Keychain on macOS, Credential Manager on Windows, libsecret on Linux. This app never holds the plaintext in its own window.';

export function Footer() {
  return (
    <footer className="footer">
      <span className="footer__banner">
        <Dot color="#22c55e" />
        Bastion Anvil // C++23 native core // Fully Local
      </span>
      <span className="badge footer__keychain" title={KEYCHAIN_TOOLTIP}>
        <LockMark /> KEYS IN OS KEYCHAIN
      </span>
    </footer>
  );
}
