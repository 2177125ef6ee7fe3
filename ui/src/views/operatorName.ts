// The operator's name stamped on the console deck; kept only in this machine's storage.

export const OPERATOR_NAME_KEY = 'bastion-anvil.operator-name';
export const OPERATOR_NAME_MAX = 20;

const DISALLOWED = /[^A-Za-z0-9 .'-]/g;

/** Drops every character outside letters A-Z, digits, space, . ' - and cuts to 20. */
export function filterOperatorName(raw: string): string {
  return raw.replace(DISALLOWED, '').slice(0, OPERATOR_NAME_MAX);
}

export function readOperatorName(): string {
  try {
    return filterOperatorName(localStorage.getItem(OPERATOR_NAME_KEY) ?? '');
  } catch {
    return '';
  }
}

export function storeOperatorName(name: string): void {
  try {
    localStorage.setItem(OPERATOR_NAME_KEY, name);
  } catch {
    // Storage unavailable: the name lasts for this session only.
  }
}

export function deckTitle(name: string): string {
  return name ? `${name.toUpperCase()}'S CONSOLE` : 'CONSOLE DECK';
}
