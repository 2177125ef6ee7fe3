// Typed wrappers of the offline library's commands, and the address under which the
// shell's asset scheme serves a file of the library's maps folder.
import { invoke } from './index';

export const nomadEnsureDirs = () => invoke('nomad_ensure_dirs') as Promise<string>;
export const nomadDataDirPath = () => invoke('nomad_data_dir_path') as Promise<string>;
export const nomadListDocs = () => invoke('nomad_list_docs') as Promise<string[]>;
export const nomadReadDoc = (filename: string) => invoke('nomad_read_doc', { filename }) as Promise<string>;
export const nomadMapsStatus = () => invoke('nomad_maps_status') as Promise<string | null>;
export const nomadListArchives = () => invoke('nomad_list_archives') as Promise<string[]>;

/**
 * asset://localhost/ followed by the absolute path, each segment percent-encoded on
 * its own (the scheme refuses encoded slashes, so separators stay literal).
 */
export function assetUrl(path: string): string {
  const segments = path.split('/').filter((s) => s !== '');
  return `asset://localhost/${segments.map(encodeURIComponent).join('/')}`;
}
