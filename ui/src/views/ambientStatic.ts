// The ambient static: looped white noise through a narrow band-pass, barely audible.

// The setting itself is stored with the other settings.
export { AMBIENT_STATIC_KEY, readAmbientStatic, storeAmbientStatic } from '../console/storage';

export const STATIC_SECONDS = 2;
export const STATIC_BAND_HZ = 2200;
export const STATIC_Q = 0.6;
export const STATIC_GAIN = 0.025;

/** Independent uniform samples in -1..1, mono, STATIC_SECONDS long. */
export function fillNoise(ctx: BaseAudioContext, random: () => number = Math.random): AudioBuffer {
  const buffer = ctx.createBuffer(1, Math.round(ctx.sampleRate * STATIC_SECONDS), ctx.sampleRate);
  const samples = buffer.getChannelData(0);
  for (let i = 0; i < samples.length; i++) samples[i] = random() * 2 - 1;
  return buffer;
}

/**
 * Owns the audio context for the window's lifetime. start() and stop() may be called in
 * any order and any number of times; close() ends the context.
 */
export class AmbientStatic {
  private ctx: AudioContext | null = null;
  private source: AudioBufferSourceNode | null = null;
  private readonly makeContext: () => AudioContext | null;

  constructor(makeContext: () => AudioContext | null = defaultContext) {
    this.makeContext = makeContext;
  }

  get playing(): boolean {
    return this.source !== null;
  }

  start(): void {
    if (this.source) return;
    this.ctx ??= this.makeContext();
    const ctx = this.ctx;
    if (!ctx) return;
    if (ctx.state === 'suspended') void ctx.resume().catch(() => {});
    const source = ctx.createBufferSource();
    source.buffer = fillNoise(ctx);
    source.loop = true;
    const band = ctx.createBiquadFilter();
    band.type = 'bandpass';
    band.frequency.value = STATIC_BAND_HZ;
    band.Q.value = STATIC_Q;
    const gain = ctx.createGain();
    gain.gain.value = STATIC_GAIN;
    source.connect(band).connect(gain).connect(ctx.destination);
    source.start();
    this.source = source;
  }

  /** Resumes a context the browser created suspended (no user gesture yet). */
  wake(): void {
    if (this.source && this.ctx?.state === 'suspended') void this.ctx.resume().catch(() => {});
  }

  stop(): void {
    const source = this.source;
    this.source = null;
    if (!source) return;
    try {
      source.stop();
    } catch {
      // Already stopped.
    }
    source.disconnect();
  }

  close(): void {
    this.stop();
    const ctx = this.ctx;
    this.ctx = null;
    if (ctx && ctx.state !== 'closed') void ctx.close().catch(() => {});
  }
}

function defaultContext(): AudioContext | null {
  const Ctor = typeof window === 'undefined' ? undefined : window.AudioContext;
  if (!Ctor) return null;
  try {
    return new Ctor();
  } catch {
    return null;
  }
}
