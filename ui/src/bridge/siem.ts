// Typed wrappers of the webhook forwarding queue's two commands.
import type { TelemetryEvent } from './commands';
import { invoke } from './index';

/** The last post of a forwarded record: when it ended and whether the receiver took it. */
export interface SiemDelivery {
  atMs: number;
  eventId: string;
  ok: boolean;
  error: string;
}

/** The forwarding queue's counts since the window opened, and its last delivery. */
export interface SiemForwardStatus {
  delivered: number;
  failed: number;
  dropped: number;
  queued: number;
  last: SiemDelivery | null;
}

/** Queues one record for the webhook and answers at once; the post happens behind. */
export const forwardSiemEvent = (url: string, event: TelemetryEvent) =>
  invoke('forward_siem_event', { url, event }) as Promise<null>;

export const siemForwardStatus = () => invoke('siem_forward_status') as Promise<SiemForwardStatus>;
