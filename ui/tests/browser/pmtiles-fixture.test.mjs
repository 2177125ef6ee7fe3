// The test archive reads back with the PMTiles library the map uses.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { PMTiles } from 'pmtiles';
import { buildRoadsArchive } from '../fixtures/pmtiles.mjs';

/** A PMTiles source over bytes in memory. */
const memorySource = (bytes) => ({
  getKey: () => 'memory',
  getBytes: async (offset, length) => ({
    data: bytes.buffer.slice(bytes.byteOffset + offset, bytes.byteOffset + offset + length),
  }),
});

describe('roads test archive', () => {
  it('has a header, metadata and every tile at zoom 0 to 2 with the roads layer', async () => {
    const { bytes, tiles } = buildRoadsArchive();
    assert.ok(bytes.length < 8000, `archive is ${bytes.length} bytes`);
    const archive = new PMTiles(memorySource(bytes));
    const header = await archive.getHeader();
    assert.equal(header.specVersion, 3);
    assert.equal(header.minZoom, 0);
    assert.equal(header.maxZoom, 2);
    assert.equal(header.numTileEntries, tiles);
    const meta = await archive.getMetadata();
    assert.deepEqual(
      meta.vector_layers.map((l) => l.id),
      ['roads'],
    );
    let found = 0;
    for (let z = 0; z <= 2; z++) {
      for (let x = 0; x < 2 ** z; x++) {
        for (let y = 0; y < 2 ** z; y++) {
          const tile = await archive.getZxy(z, x, y);
          if (!tile) continue;
          found++;
          // The reader has already undone the tile's gzip.
          // A vector tile whose one layer is named roads (protobuf field 3, name field 1).
          const pbf = Buffer.from(tile.data);
          assert.equal(pbf[0], 0x1a, 'starts with a layer');
          assert.ok(pbf.includes(Buffer.from([0x0a, 5, ...Buffer.from('roads')])), 'layer named roads');
        }
      }
    }
    assert.equal(found, tiles);
    // Zoom 0 is one tile; every tile of zoom 1 holds part of the lines.
    assert.ok(tiles >= 5);
  });
});
