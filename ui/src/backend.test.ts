import { describe, expect, it } from 'vitest';

// Every page file's source text, keyed by its path from src/.
const sources = import.meta.glob<string>(['./**/*.{ts,tsx}', '!./bridge/**'], {
  query: '?raw',
  import: 'default',
  eager: true,
});
const BRIDGE_IMPORT = /from\s+'(?:\.\.?\/)+bridge(?:\/[^']*)?'/;

describe('the way to the desktop', () => {
  it('only the root module imports the bridge; stores get the back end handed in', () => {
    const importers = Object.entries(sources)
      .filter(([path, text]) => path !== './backend.test.ts' && BRIDGE_IMPORT.test(text))
      .map(([path]) => path);
    expect(importers).toEqual(['./backend.ts']);
  });
});
