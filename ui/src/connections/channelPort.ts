// Giving a channel its port by hand: the text typed on a strip or in a chip's menu, or
// the address saved in an endpoint row of the API keys. The port is probed by the back
// end and, when its server lists models, armed exactly as a detection finding would be
// (which also keeps it in the stored endpoints).
import type { Backend } from '../backend';
import { CHANNEL_BY_ID, type ChannelId, type DetectionMap } from '../console/model';
import { errorText } from '../store/errorText';

export const PORT_NEEDS_DESKTOP =
  "Setting a channel's port needs the desktop app: this browser preview cannot reach it.";

export type PortAnswer = { ok: true; message: string } | { ok: false; message: string };

/** The port typed, or the reason it is not one. */
export function readPortText(text: string): number | string {
  const trimmed = text.trim();
  if (trimmed === '') return 'Type a port number, 1 to 65535.';
  if (!/^\d+$/.test(trimmed)) return `"${trimmed}" is not a port: type a whole number, 1 to 65535.`;
  const port = Number(trimmed);
  if (port < 1 || port > 65535) return `Port ${trimmed} is out of range: ports run from 1 to 65535.`;
  return port;
}

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);

/**
 * The port of an endpoint address on this machine (localhost, 127.0.0.1 or [::1]),
 * the scheme's own port when none is written; null for any other host or no address.
 */
export function loopbackPort(address: string): number | null {
  let url: URL;
  try {
    url = new URL(address.trim());
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (!LOOPBACK_HOSTS.has(url.hostname.toLowerCase())) return null;
  if (url.port !== '') return Number(url.port);
  return url.protocol === 'https:' ? 443 : 80;
}

export interface ChannelPortDeps {
  backend: Pick<Backend, 'hasBackend' | 'probeLocalPort'>;
  /** The console's own arming path, the one detection uses. */
  applyLocalDetection(found: DetectionMap): void;
}

/** Probes the port for the channel and arms it when a server there lists models. */
export async function connectChannelPort(deps: ChannelPortDeps, id: ChannelId, port: number): Promise<PortAnswer> {
  const name = CHANNEL_BY_ID[id].label;
  if (!deps.backend.hasBackend()) return { ok: false, message: PORT_NEEDS_DESKTOP };
  let answer;
  try {
    answer = await deps.backend.probeLocalPort(port, id);
  } catch (e) {
    return { ok: false, message: `${name} not set to port ${port}: ${errorText(e)}` };
  }
  const models = Array.isArray(answer?.models) ? answer.models.filter((m) => typeof m === 'string') : [];
  if (models.length === 0)
    return { ok: false, message: `${name} not set to port ${port}: no models are listed there.` };
  deps.applyLocalDetection({ [id]: { port, models } });
  return { ok: true, message: `${name} armed on port ${port} — ${models.length} model(s): ${models[0]}` };
}
