// Typed wrappers of the back end's commands, one per command.
import { invoke } from './index';

export const quitApp = () => invoke<null>('quit_app');
export const setToolbarExpanded = (expanded: boolean, collapsedHeight?: number) =>
  invoke<null>('set_toolbar_expanded', { expanded, collapsedHeight: collapsedHeight ?? null });
export const startResize = () => invoke<null>('start_resize');
export const defaultBlockedPorts = () => invoke<number[]>('default_blocked_ports');
