// The offline map's style: a dark background and the archive's roads as thin green
// lines. No glyphs, so no text labels are drawn.
import type { StyleSpecification } from 'maplibre-gl';
import { assetUrl } from '../backend';

export const MAP_PROTOCOL = 'pmtiles';
export const MAP_CENTER: [number, number] = [0, 20];
export const MAP_ZOOM = 1;

/** The archive's source address: the pmtiles protocol over the shell's asset address. */
export const mapSourceUrl = (path: string) => `${MAP_PROTOCOL}://${assetUrl(path)}`;

export function offlineMapStyle(path: string): StyleSpecification {
  return {
    version: 8,
    sources: {
      nomad: { type: 'vector', url: mapSourceUrl(path), attribution: 'Offline — local .pmtiles' },
    },
    layers: [
      { id: 'background', type: 'background', paint: { 'background-color': '#0a0e14' } },
      {
        id: 'nomad-lines',
        type: 'line',
        source: 'nomad',
        'source-layer': 'roads',
        paint: { 'line-color': '#10b981', 'line-width': 0.6 },
      },
    ],
  };
}
