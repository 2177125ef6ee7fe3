import { addProtocol, Map as MapLibreMap, NavigationControl, removeProtocol, setWorkerUrl } from 'maplibre-gl';
import workerUrl from 'maplibre-gl/dist/maplibre-gl-worker.mjs?url';
import 'maplibre-gl/dist/maplibre-gl.css';
import './OfflineMapView.css';
import { Protocol } from 'pmtiles';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../store/errorText';
import { MAP_CENTER, MAP_PROTOCOL, MAP_ZOOM, offlineMapStyle } from './mapStyle';

export const MAP_LOAD_FAILED = 'Map failed to load this file.';

/** A map failure's own text when it has one (an Error or a string), else the fixed one. */
const messageOf = (e: unknown): string => {
  const m = e instanceof Error || typeof e === 'string' ? errorText(e) : '';
  return m === '' ? MAP_LOAD_FAILED : m;
};

/**
 * The library's PMTiles archive drawn with MapLibre. The pmtiles protocol is
 * registered for the map's lifetime; errors cover the map until it is built again.
 */
export default function OfflineMapView({ path }: { path: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!box.current) return;
    setError(null);
    // The worker script is one of the page's own files; MapLibre cannot find it by
    // itself on a custom scheme.
    setWorkerUrl(workerUrl);
    const protocol = new Protocol();
    addProtocol(MAP_PROTOCOL, protocol.tile);
    let map: MapLibreMap | null = null;
    try {
      map = new MapLibreMap({
        container: box.current,
        style: offlineMapStyle(path),
        center: MAP_CENTER,
        zoom: MAP_ZOOM,
        attributionControl: false,
        // Software painting can otherwise show a stale or half-drawn frame.
        canvasContextAttributes: { preserveDrawingBuffer: true },
      });
      map.addControl(new NavigationControl({ showCompass: false }), 'top-right');
      map.on('error', (e: { error?: unknown }) => setError(messageOf(e.error)));
    } catch (e) {
      setError(messageOf(e));
    }
    return () => {
      try {
        map?.remove();
      } finally {
        removeProtocol(MAP_PROTOCOL);
      }
    };
  }, [path]);

  return (
    <div className="map-view" data-testid="map-view">
      <div ref={box} className="map-view__canvas" />
      {error !== null && (
        <div className="map-view__error" role="alert" data-testid="map-error">
          {error}
        </div>
      )}
    </div>
  );
}
