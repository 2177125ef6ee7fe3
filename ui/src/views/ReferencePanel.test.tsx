import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeBackend, type FakeBackend } from '../testing/fakeBackend';
import { ReferencePanel } from './ReferencePanel';

// The real map needs WebGL; a stand-in records when a viewer is built and taken down.
const maps: Array<{ path: string; removed: boolean }> = [];
vi.mock('../map/OfflineMapView', () => ({
  default: function FakeMap({ path }: { path: string }) {
    useEffect(() => {
      const entry = { path, removed: false };
      maps.push(entry);
      return () => void (entry.removed = true);
    }, [path]);
    return <div data-testid="map-view">{`map of ${path}`}</div>;
  },
}));

const ROOT = '/home/op/BastionAnvil/nomad';
const MAP = `${ROOT}/maps/world.pmtiles`;

let backend: FakeBackend | null = null;
afterEach(() => {
  cleanup();
  backend?.remove();
  backend = null;
  maps.length = 0;
});

function library(files: { docs?: Record<string, string>; map?: string | null; archives?: string[] } = {}) {
  const docs = files.docs ?? {};
  backend = installFakeBackend({
    nomad_ensure_dirs: ROOT,
    nomad_list_docs: Object.keys(docs),
    nomad_maps_status: files.map ?? null,
    nomad_list_archives: files.archives ?? [],
    nomad_read_doc: ({ filename }: Record<string, unknown>) => {
      const text = docs[filename as string];
      if (text === undefined) throw `Could not read ${filename}: No such file or directory`;
      return text;
    },
  });
  return backend;
}

const flush = () => act(async () => {});
const body = () => screen.getByTestId('reference-body');
const tab = async (id: string) => {
  fireEvent.click(screen.getByTestId(`reference-tab-${id}`));
  await flush();
};

async function openPanel() {
  const onClose = vi.fn();
  const view = render(<ReferencePanel open onClose={onClose} />);
  await flush();
  return {
    onClose,
    close: async () => {
      view.rerender(<ReferencePanel open={false} onClose={onClose} />);
      await flush();
    },
    reopen: async () => {
      view.rerender(<ReferencePanel open onClose={onClose} />);
      await flush();
    },
  };
}

describe('panel frame', () => {
  it('has the title, five tabs in order and a close button; closed it is hidden and inert', async () => {
    library();
    const onClose = vi.fn();
    const { rerender } = render(<ReferencePanel open={false} onClose={onClose} />);
    const panel = screen.getByTestId('reference-panel');
    expect(panel.getAttribute('aria-hidden')).toBe('true');
    expect(panel.hasAttribute('inert')).toBe(true);
    expect(panel.className).not.toContain('reference--open');
    expect(backend!.calls).toEqual([]);
    rerender(<ReferencePanel open onClose={onClose} />);
    await flush();
    expect(panel.className).toContain('reference--open');
    expect(panel.getAttribute('aria-hidden')).toBe('false');
    expect(screen.getByText('V.E.V.E.R. CORE')).toBeTruthy();
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual([
      'MAPS',
      'MEDICAL',
      'RECIPES',
      'RF',
      'ARCHIVES',
    ]);
    expect(screen.getByRole('tab', { selected: true }).textContent).toBe('MAPS');
    const close = screen.getByTestId('reference-close');
    expect(close.title).toBe('Close — releases everything loaded in this panel');
    fireEvent.click(close);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['Esc while open closes it', true, 'Escape', 1],
    ['another key while open leaves it open', true, 'Enter', 0],
    ['Esc while closed does nothing', false, 'Escape', 0],
  ])('%s', async (_name, open, key, closes) => {
    library();
    const onClose = vi.fn();
    render(<ReferencePanel open={open} onClose={onClose} />);
    await flush();
    fireEvent.keyDown(screen.getByTestId('reference-panel'), { key });
    expect(onClose).toHaveBeenCalledTimes(closes);
  });

  it('in a plain browser every tab shows the desktop-app notice and nothing is called', async () => {
    await openPanel();
    for (const id of ['maps', 'medical', 'recipes', 'rf', 'archives']) {
      await tab(id);
      expect(body().textContent).toBe('V.E.V.E.R. reads local files off disk — only available in the desktop app.');
    }
  });
});

describe('opening scan', () => {
  it('makes the folders first, then lists the three at once, showing the root while reading', async () => {
    const b = library({ map: MAP });
    const ensure = deferred<string>();
    b.answer('nomad_ensure_dirs', () => ensure.promise);
    await openPanel();
    expect(body().textContent).toBe(' Reading ~/BastionAnvil/nomad…');
    expect(b.names()).toEqual(['nomad_ensure_dirs']);
    await act(async () => ensure.resolve(ROOT));
    expect(b.names().slice(1).sort()).toEqual(['nomad_list_archives', 'nomad_list_docs', 'nomad_maps_status']);
    expect(screen.getByTestId('map-view').textContent).toBe(`map of ${MAP}`);
    expect(screen.getByTestId('map-path').textContent).toBe(MAP);
  });

  it('a failed scan shows its text in place of every tab until the next opening', async () => {
    const b = library({ archives: ['wiki.zim'] });
    b.fail('nomad_list_docs', `Could not read ${ROOT}/docs: Permission denied`);
    const panel = await openPanel();
    for (const id of ['maps', 'medical', 'archives']) {
      await tab(id);
      expect(screen.getByTestId('reference-error').textContent).toBe(`Could not read ${ROOT}/docs: Permission denied`);
    }
    b.answer('nomad_list_docs', []);
    await panel.close();
    await panel.reopen();
    expect(screen.queryByTestId('reference-error')).toBeNull();
    expect(screen.getAllByTestId('archive').map((a) => a.textContent)).toEqual(['wiki.zim']);
  });

  it('answers that arrive after closing are dropped; the next opening scans again', async () => {
    const b = library({ map: MAP, archives: ['old.zim'] });
    const lists = deferred<string[]>();
    b.answer('nomad_list_archives', () => lists.promise);
    const panel = await openPanel();
    await panel.close();
    await act(async () => lists.resolve(['late.zim']));
    expect(maps).toEqual([]);
    b.answer('nomad_list_archives', ['new.zim']);
    await panel.reopen();
    await tab('archives');
    expect(screen.getAllByTestId('archive').map((a) => a.textContent)).toEqual(['new.zim']);
    expect(b.names().filter((n) => n === 'nomad_ensure_dirs')).toHaveLength(2);
  });

  it('keeps the tab across closing, and takes the map down on closing and on other tabs', async () => {
    library({ map: MAP });
    const panel = await openPanel();
    expect(maps).toEqual([{ path: MAP, removed: false }]);
    await tab('rf');
    expect(maps[0].removed).toBe(true);
    await tab('maps');
    expect(maps).toHaveLength(2);
    await panel.close();
    expect(maps[1].removed).toBe(true);
    expect(screen.queryByTestId('map-view')).toBeNull();
    await tab('archives');
    await panel.reopen();
    expect(screen.getByRole('tab', { selected: true }).textContent).toBe('ARCHIVES');
  });
});

describe('shelves', () => {
  it('show where to put the files, under the answered root', async () => {
    library();
    await openPanel();
    expect(body().textContent).toBe(
      `No .pmtiles file found.Drop a Protomaps-format .pmtiles file into:\n${ROOT}/maps/`,
    );
    await tab('archives');
    expect(body().textContent).toBe(`No Kiwix archives found.Drop .zim files into:\n${ROOT}/archives/`);
  });

  it.each([
    ['medical', 'medical.json', '{ "title": "...", "steps": ["...", "..."], "source": "..." }'],
    ['recipes', 'recipes.json', '{ "title": "...", "ingredients": ["..."], "steps": ["..."] }'],
    ['rf', 'emergency_rf.json', '{ "name": "...", "freq_mhz": 146.520, "mode": "FM", "notes": "..." }'],
  ])('the %s tab without %s names it and shows the expected shape', async (id, file, example) => {
    library({ docs: { 'Medical.json': '[{"title":"x"}]' } });
    await openPanel();
    await tab(id);
    expect(screen.getByTestId('shelf').querySelector('.shelf__text')!.textContent).toBe(`No ${file} found.`);
    expect(screen.getByTestId('shelf').querySelector('pre')!.textContent).toBe(
      `Drop it into:\n${ROOT}/docs/\n\nExpected shape:\n[\n  ${example}\n]`,
    );
    // Medical.json with a capital letter is not the MEDICAL tab's file.
    expect(backend!.names()).not.toContain('nomad_read_doc');
  });
});

describe('documents', () => {
  it.each([
    ['an object', '{"title":"Burns"}', 'Could not read medical.json: medical.json must be a JSON array'],
    ['a number', '7', 'Could not read medical.json: medical.json must be a JSON array'],
    ['broken JSON', '[{"title": ', /^Could not read medical\.json: .+/],
  ])('%s is reported in its own tab only', async (_, text, expected) => {
    library({ docs: { 'medical.json': text, 'recipes.json': '[{"title":"Bread"}]' } });
    await openPanel();
    await tab('medical');
    const shown = screen.getByTestId('doc-error').textContent!;
    if (typeof expected === 'string') expect(shown).toBe(expected);
    else expect(shown).toMatch(expected);
    await tab('recipes');
    expect(screen.getAllByTestId('doc-entry').map((e) => e.textContent)).toEqual(['Bread']);
  });

  it('a failed read shows the back end text', async () => {
    const b = library({ docs: { 'emergency_rf.json': '[]' } });
    b.fail('nomad_read_doc', 'Could not read emergency_rf.json: Permission denied');
    await openPanel();
    await tab('rf');
    expect(screen.getByTestId('doc-error').textContent).toBe(
      'Could not read emergency_rf.json: Could not read emergency_rf.json: Permission denied',
    );
  });

  it('lists entries by title, else name, else their place, closed until pressed', async () => {
    const rf = [
      { name: 'Calling', freq_mhz: 146.52, mode: 'FM' },
      { title: 'Marine 16', name: 'ignored' },
      { mode: 'USB' },
      'plain text',
    ];
    library({ docs: { 'emergency_rf.json': JSON.stringify(rf), 'recipes.json': '[]' } });
    await openPanel();
    await tab('rf');
    const entries = screen.getAllByTestId('doc-entry');
    expect(entries.map((e) => e.textContent)).toEqual(['Calling', 'Marine 16', 'Entry 3', 'Entry 4']);
    const head = entries[0].querySelector('button')!;
    expect(head.getAttribute('aria-expanded')).toBe('false');
    fireEvent.click(head);
    expect(head.getAttribute('aria-expanded')).toBe('true');
    expect(entries[0].querySelector('pre')!.textContent).toBe(JSON.stringify(rf[0], null, 2));
    fireEvent.click(head);
    expect(entries[0].querySelector('pre')).toBeNull();
    // An empty array is shown as the empty shelf.
    await tab('recipes');
    expect(screen.getByTestId('shelf').textContent).toContain('No recipes.json found.');
  });

  it('drops a document that arrives after the tab changed', async () => {
    const b = library({ docs: { 'medical.json': '[{"title":"Burns"}]' } });
    const read = deferred<string>();
    b.answer('nomad_read_doc', () => read.promise);
    await openPanel();
    await tab('medical');
    await tab('archives');
    await act(async () => read.resolve('[{"title":"Late"}]'));
    expect(screen.queryByTestId('doc-entry')).toBeNull();
    expect(screen.getByTestId('shelf').textContent).toContain('No Kiwix archives found.');
  });
});
