// The periodic detection pass: probes the well-known servers and every stored
// endpoint at once and arms the channels whose server answers with models.
import { CHANNELS, isChannelId, type DetectionMap } from './model';
import { readStoredEndpoints } from './storage';
import type { StoreCore } from './store';

/** Channel id to port: the default ports, with the stored endpoints on top. */
export function probeList(stored: Record<string, number>): Record<string, number> {
  const list: Record<string, number> = {};
  for (const c of CHANNELS) if (c.defaultPort !== undefined) list[c.id] = c.defaultPort;
  for (const [id, port] of Object.entries(stored)) if (isChannelId(id)) list[id] = port;
  return list;
}

/** One pass; failures are dropped silently. Does nothing without the back end. */
export async function runDetectionPass(
  core: Pick<StoreCore, 'alive' | 'backend'>,
  apply: (found: DetectionMap) => void,
): Promise<void> {
  if (!core.backend.hasBackend()) return;
  const probes = Object.entries(probeList(readStoredEndpoints()));
  const settled = await Promise.allSettled(probes.map(async ([id, port]) => core.backend.probeLocalPort(port, id)));
  const found: DetectionMap = {};
  for (const r of settled) {
    if (r.status !== 'fulfilled' || typeof r.value?.id !== 'string') continue;
    found[r.value.id] = { port: r.value.port, models: Array.isArray(r.value.models) ? r.value.models : [] };
  }
  if (Object.keys(found).length > 0 && core.alive()) apply(found);
}
