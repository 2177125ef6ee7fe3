// The operator's name stamped on the console deck; kept only in this machine's storage
// (the reader and writer live with the other stored settings).
export {
  filterOperatorName,
  OPERATOR_NAME_KEY,
  OPERATOR_NAME_MAX,
  readOperatorName,
  storeOperatorName,
} from '../console/storage';

export function deckTitle(name: string): string {
  return name ? `${name.toUpperCase()}'S CONSOLE` : 'CONSOLE DECK';
}
