import { describe, expect, it } from 'vitest';
import { assetUrl } from './library';

describe('asset address of a library file', () => {
  it.each([
    [
      '/home/op/BastionAnvil/nomad/maps/world.pmtiles',
      'asset://localhost/home/op/BastionAnvil/nomad/maps/world.pmtiles',
    ],
    // Each segment is encoded on its own; separators stay literal.
    [
      '/home/o p/BastionAnvil/nomad/maps/a#b?.pmtiles',
      'asset://localhost/home/o%20p/BastionAnvil/nomad/maps/a%23b%3F.pmtiles',
    ],
    ['/home/ö/maps/100%.pmtiles', 'asset://localhost/home/%C3%B6/maps/100%25.pmtiles'],
    ['/home/op//maps/x.pmtiles', 'asset://localhost/home/op/maps/x.pmtiles'],
  ])('%j → %j', (path, url) => {
    expect(assetUrl(path)).toBe(url);
  });
});
