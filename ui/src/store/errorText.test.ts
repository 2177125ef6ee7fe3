import { describe, expect, it } from 'vitest';
import { errorText } from './errorText';

describe('the text of a failure', () => {
  it.each<[string, unknown, string]>([
    [
      'the back end’s plain text',
      'Local model unreachable on port 11434: Connection refused',
      'Local model unreachable on port 11434: Connection refused',
    ],
    ['an empty text', '', ''],
    ['an Error', new Error('Could not read log: Permission denied'), 'Could not read log: Permission denied'],
    [
      'an Error carrying a kind',
      Object.assign(new Error('Blocked by Port Director: port 22'), { kind: 'port_blocked' }),
      'Blocked by Port Director: port 22',
    ],
    ['a number', 42, '42'],
    ['nothing', undefined, 'undefined'],
  ])('%s', (_, failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});
