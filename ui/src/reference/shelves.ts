// The reference panel's calls to the desktop: making the library's folders, listing
// what is on its shelves and reading a document. Each rejects with the desktop's message.
import {
  hasBackend,
  nomadEnsureDirs,
  nomadListArchives,
  nomadListDocs,
  nomadMapsStatus,
  nomadReadDoc,
} from '../bridge';

/** True inside the desktop window, where the library can be read. */
export const hasDesktop = (): boolean => hasBackend();

/** Makes the library's folders where missing; answers the library's root. */
export const ensureLibraryFolders = (): Promise<string> => nomadEnsureDirs();

export interface Shelves {
  /** Document file names present. */
  docs: string[];
  /** The map file's path, null when there is none. */
  mapPath: string | null;
  archives: string[];
}

export async function listShelves(): Promise<Shelves> {
  const [docs, mapPath, archives] = await Promise.all([nomadListDocs(), nomadMapsStatus(), nomadListArchives()]);
  return { docs, mapPath: mapPath ?? null, archives };
}

/** The document's raw text. */
export const readLibraryDoc = (filename: string): Promise<string> => nomadReadDoc(filename);
