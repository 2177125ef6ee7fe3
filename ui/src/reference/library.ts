// The reference panel's plain logic: its tabs, the document files they read, the texts
// of the empty shelves and how a document's text becomes a list of entries.
import { errorText } from '../store/errorText';

export type TabId = 'maps' | 'medical' | 'recipes' | 'rf' | 'archives';
export type DocTabId = 'medical' | 'recipes' | 'rf';

export const TABS: ReadonlyArray<{ id: TabId; label: string }> = [
  { id: 'maps', label: 'MAPS' },
  { id: 'medical', label: 'MEDICAL' },
  { id: 'recipes', label: 'RECIPES' },
  { id: 'rf', label: 'RF' },
  { id: 'archives', label: 'ARCHIVES' },
];

export const DOC_FILES: Readonly<Record<DocTabId, string>> = {
  medical: 'medical.json',
  recipes: 'recipes.json',
  rf: 'emergency_rf.json',
};

const EXAMPLE_LINES: Readonly<Record<DocTabId, string>> = {
  medical: '{ "title": "...", "steps": ["...", "..."], "source": "..." }',
  recipes: '{ "title": "...", "ingredients": ["..."], "steps": ["..."] }',
  rf: '{ "name": "...", "freq_mhz": 146.520, "mode": "FM", "notes": "..." }',
};

export const DEFAULT_ROOT = '~/BastionAnvil/nomad';
export const NO_BACKEND_ERROR = 'V.E.V.E.R. reads local files off disk — only available in the desktop app.';
export const ARCHIVES_NOTE = 'Kiwix .zim archives — opened with your own local Kiwix reader, not parsed here.';
export const CLOSE_TOOLTIP = 'Close — releases everything loaded in this panel';

export const isDocTab = (tab: TabId): tab is DocTabId => tab in DOC_FILES;

/** The root as shown: the answered path, or the usual place while it is unknown. */
export const rootText = (root: string) => (root === '' ? DEFAULT_ROOT : root);

/** The three-line example of a document tab's expected file. */
export const expectedShape = (tab: DocTabId) => `[\n  ${EXAMPLE_LINES[tab]}\n]`;

export interface ShelfText {
  text: string;
  hint: string;
}

export function mapsShelf(root: string): ShelfText {
  return {
    text: 'No .pmtiles file found.',
    hint: `Drop a Protomaps-format .pmtiles file into:\n${rootText(root)}/maps/`,
  };
}

export function archivesShelf(root: string): ShelfText {
  return { text: 'No Kiwix archives found.', hint: `Drop .zim files into:\n${rootText(root)}/archives/` };
}

export function docShelf(tab: DocTabId, root: string): ShelfText {
  return {
    text: `No ${DOC_FILES[tab]} found.`,
    hint: `Drop it into:\n${rootText(root)}/docs/\n\nExpected shape:\n${expectedShape(tab)}`,
  };
}

/** An entry's heading: its title, else its name, else "Entry n" counted from 1. */
export function entryHeading(element: unknown, index: number): string {
  if (typeof element === 'object' && element !== null) {
    const e = element as Record<string, unknown>;
    for (const key of ['title', 'name']) {
      const v = e[key];
      if (typeof v === 'string' && v !== '') return v;
      if (typeof v === 'number' || typeof v === 'boolean') return String(v);
    }
  }
  return `Entry ${index + 1}`;
}

/** Parses a document's text: a JSON array, or the failure text naming the file. */
export function parseDocument(filename: string, text: string): { doc: unknown[] } | { error: string } {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return { error: errorText(e) };
  }
  if (!Array.isArray(value)) return { error: `${filename} must be a JSON array` };
  return { doc: value };
}

/** The body of an entry: the element as two-space indented JSON. */
export const entryBody = (element: unknown) => JSON.stringify(element, null, 2);
