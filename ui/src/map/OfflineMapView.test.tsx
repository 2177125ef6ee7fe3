import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import OfflineMapView from './OfflineMapView';

// MapLibre needs WebGL: a stand-in records how the map is built and taken down.
const lib = vi.hoisted(() => ({
  protocols: new Map<string, unknown>(),
  maps: [] as Array<{
    options: Record<string, unknown>;
    controls: unknown[][];
    handlers: Map<string, (e: unknown) => void>;
    removed: boolean;
  }>,
  workerUrl: '',
  failWith: null as Error | null,
}));

vi.mock('maplibre-gl', () => ({
  addProtocol: (name: string, fn: unknown) => void lib.protocols.set(name, fn),
  removeProtocol: (name: string) => void lib.protocols.delete(name),
  setWorkerUrl: (url: string) => void (lib.workerUrl = url),
  NavigationControl: class {
    constructor(public options: unknown) {}
  },
  Map: class {
    entry;
    constructor(options: Record<string, unknown>) {
      if (lib.failWith) throw lib.failWith;
      this.entry = { options, controls: [] as unknown[][], handlers: new Map(), removed: false };
      lib.maps.push(this.entry);
    }
    addControl(control: unknown, position: string) {
      this.entry.controls.push([control, position]);
    }
    on(event: string, fn: (e: unknown) => void) {
      this.entry.handlers.set(event, fn);
    }
    remove() {
      this.entry.removed = true;
    }
  },
}));
vi.mock('maplibre-gl/dist/maplibre-gl.css', () => ({}));
vi.mock('maplibre-gl/dist/maplibre-gl-worker.mjs?url', () => ({ default: './assets/worker.mjs' }));
vi.mock('pmtiles', () => ({
  Protocol: class {
    tile = () => Promise.resolve({ data: new ArrayBuffer(0) });
  },
}));

const PATH = '/home/op/BastionAnvil/nomad/maps/my world.pmtiles';

beforeEach(() => {
  lib.protocols.clear();
  lib.maps.length = 0;
  lib.failWith = null;
});
afterEach(cleanup);

describe('OfflineMapView', () => {
  it('draws the archive through the pmtiles protocol with the fixed style and view', () => {
    render(<OfflineMapView path={PATH} />);
    expect(lib.workerUrl).toBe('./assets/worker.mjs');
    expect([...lib.protocols.keys()]).toEqual(['pmtiles']);
    const { options, controls } = lib.maps[0];
    expect(options.style).toEqual({
      version: 8,
      sources: {
        nomad: {
          type: 'vector',
          url: 'pmtiles://asset://localhost/home/op/BastionAnvil/nomad/maps/my%20world.pmtiles',
          attribution: 'Offline — local .pmtiles',
        },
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
    });
    expect('glyphs' in (options.style as object)).toBe(false);
    expect(options.center).toEqual([0, 20]);
    expect(options.zoom).toBe(1);
    expect(options.attributionControl).toBe(false);
    expect(options.canvasContextAttributes).toEqual({ preserveDrawingBuffer: true });
    expect(controls).toHaveLength(1);
    expect(controls[0][1]).toBe('top-right');
    expect((controls[0][0] as { options: unknown }).options).toEqual({ showCompass: false });
  });

  it('unregisters the protocol and removes the map when taken down or given another path', () => {
    const { rerender, unmount } = render(<OfflineMapView path={PATH} />);
    rerender(<OfflineMapView path="/other.pmtiles" />);
    expect(lib.maps.map((m) => m.removed)).toEqual([true, false]);
    expect(lib.protocols.has('pmtiles')).toBe(true);
    unmount();
    expect(lib.maps[1].removed).toBe(true);
    expect(lib.protocols.size).toBe(0);
  });

  it.each([
    [{ error: new Error('Unsupported PMTiles version 2') }, 'Unsupported PMTiles version 2'],
    [{ error: new Error('') }, 'Map failed to load this file.'],
    [{}, 'Map failed to load this file.'],
  ])('a map error %j covers the map with %j until it is built again', (event, text) => {
    const { rerender } = render(<OfflineMapView path={PATH} />);
    expect(screen.queryByTestId('map-error')).toBeNull();
    act(() => lib.maps[0].handlers.get('error')!(event));
    expect(screen.getByTestId('map-error').textContent).toBe(text);
    rerender(<OfflineMapView path="/again.pmtiles" />);
    expect(screen.queryByTestId('map-error')).toBeNull();
  });

  it('shows an exception while creating the map the same way, and still unregisters', () => {
    lib.failWith = new Error('Failed to initialize WebGL');
    const { unmount } = render(<OfflineMapView path={PATH} />);
    expect(screen.getByTestId('map-error').textContent).toBe('Failed to initialize WebGL');
    unmount();
    expect(lib.protocols.size).toBe(0);
  });
});
