// Typed wrappers of the offline library's commands, and the address under which the
// shell's asset scheme serves a file of the library's maps folder.
import { invoke } from './index';

export const nomadEnsureDirs = () => invoke<string>('nomad_ensure_dirs');
export const nomadDataDirPath = () => invoke<string>('nomad_data_dir_path');
export const nomadListDocs = () => invoke<string[]>('nomad_list_docs');
export const nomadReadDoc = (filename: string) => invoke<string>('nomad_read_doc', { filename });
export const nomadMapsStatus = () => invoke<string | null>('nomad_maps_status');
export const nomadListArchives = () => invoke<string[]>('nomad_list_archives');

/**
 * asset://localhost/ followed by the absolute path, each segment percent-encoded on
 * its own (the scheme refuses encoded slashes, so separators stay literal).
 */
export function assetUrl(path: string): string {
  const segments = path.split('/').filter((s) => s !== '');
  return `asset://localhost/${segments.map(encodeURIComponent).join('/')}`;
}
