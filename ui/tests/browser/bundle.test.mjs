// The first load of the built page stays small: the map library comes in its own
// chunk, loaded only when a map is shown.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { describe, it } from 'node:test';
import { gzipSync } from 'node:zlib';

const dist = new URL('../../dist/', import.meta.url);
const LIMIT = 150 * 1024;

describe('initial bundle', () => {
  it('is at most 150 KB gzip and holds none of the map code', () => {
    const html = readFileSync(new URL('index.html', dist), 'utf8');
    // Everything index.html loads: the entry script, its static imports and styles.
    const first = [...html.matchAll(/(?:src|href)="\.\/(assets\/[^"]+\.(?:js|css))"/g)].map((m) => m[1]);
    assert.ok(
      first.some((f) => f.endsWith('.js')),
      'no entry script found in index.html',
    );
    let total = 0;
    for (const file of first) {
      const data = readFileSync(new URL(file, dist));
      total += gzipSync(data).length;
      assert.ok(!data.includes('maplibregl') && !data.includes('PMTiles'), `${file} carries map code`);
    }
    assert.ok(total <= LIMIT, `first load is ${(total / 1024).toFixed(1)} KB gzip`);
    // The map chunk and its worker exist beside it.
    const assets = readdirSync(new URL('assets/', dist));
    assert.ok(
      assets.some((f) => f.startsWith('maplibre-gl-worker')),
      'no map worker file',
    );
    assert.ok(
      assets.some((f) => f.startsWith('OfflineMapView') && f.endsWith('.js')),
      'no map chunk',
    );
  });
});
