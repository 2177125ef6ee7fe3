// The reference panel's calls to the desktop: making the library's folders, listing
// what is on its shelves and reading a document. Each rejects with the desktop's message.
import type { Backend } from '../backend';

/** The part of the back end the library uses. */
export type ShelvesBackend = Pick<
  Backend,
  'hasBackend' | 'nomadEnsureDirs' | 'nomadListDocs' | 'nomadMapsStatus' | 'nomadListArchives' | 'nomadReadDoc'
>;

export interface Shelves {
  /** Document file names present. */
  docs: string[];
  /** The map file's path, null when there is none. */
  mapPath: string | null;
  archives: string[];
}

export interface Library {
  /** True inside the desktop window, where the library can be read. */
  hasDesktop(): boolean;
  /** Makes the library's folders where missing; answers the library's root. */
  ensureFolders(): Promise<string>;
  listShelves(): Promise<Shelves>;
  /** The document's raw text. */
  readDoc(filename: string): Promise<string>;
}

export function libraryOf(backend: ShelvesBackend): Library {
  return {
    hasDesktop: () => backend.hasBackend(),
    ensureFolders: () => backend.nomadEnsureDirs(),
    async listShelves() {
      const [docs, mapPath, archives] = await Promise.all([
        backend.nomadListDocs(),
        backend.nomadMapsStatus(),
        backend.nomadListArchives(),
      ]);
      return { docs, mapPath: mapPath ?? null, archives };
    },
    readDoc: (filename) => backend.nomadReadDoc(filename),
  };
}
