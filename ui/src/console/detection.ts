// The periodic detection pass: probes the well-known servers and every stored
// endpoint at once and arms the channels whose server answers with models.
import { CHANNELS, isChannelId, type DetectionMap } from './model';
import { readStoredEndpoints } from './storage';
import type { StoreCore } from './store';

/** Ports asked when the default port does not answer: a stock Text Gen WebUI serves its API on 5000. */
export const FALLBACK_PORTS: Readonly<Record<string, number>> = { tgwui: 5000 };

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
  const stored = readStoredEndpoints();
  const probes = Object.entries(probeList(stored));
  const probe = async (id: string, port: number) => {
    const fallback = FALLBACK_PORTS[id];
    try {
      return await core.backend.probeLocalPort(port, id);
    } catch (e) {
      // A port the operator stored is the one asked; only the default has a fallback.
      if (fallback === undefined || id in stored) throw e;
      return core.backend.probeLocalPort(fallback, id);
    }
  };
  const settled = await Promise.allSettled(probes.map(async ([id, port]) => probe(id, port)));
  const found: DetectionMap = {};
  for (const r of settled) {
    if (r.status !== 'fulfilled' || typeof r.value?.id !== 'string') continue;
    found[r.value.id] = { port: r.value.port, models: Array.isArray(r.value.models) ? r.value.models : [] };
  }
  if (Object.keys(found).length > 0 && core.alive()) apply(found);
}
