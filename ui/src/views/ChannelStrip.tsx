import { memo, useEffect, useLayoutEffect, useReducer, useRef } from 'react';
import {
  CHANNEL_BY_ID,
  channelModel,
  isArmed,
  isBusy,
  isStreaming,
  isRunning,
  isSoloSuspended,
  isTripped,
  statusWord,
  type ChannelId,
  type ChannelState,
  type ConsoleState,
  type StatusWord,
  without,
} from '../console/model';
import { measureReadouts, replyView, STOPPED_NOTE } from '../console/replyView';
import type { ConsoleStore } from '../console/store';
import { copyText } from '../markdown/clipboard';
import { Markdown } from '../markdown/Markdown';
import { ModelPicker } from './ModelPicker';
import { LampToggle } from '../widgets/LampToggle';
import { shallowEqual } from '../store/useStore';
import { SegmentBar } from '../widgets/SegmentBar';
import { vuLowColor, VuMeter } from '../widgets/VuMeter';
import { contextFraction, formatCap, formatTps, modelSummary } from './deckMath';
import { EyeOffMark, SignalMark, Spinner, UndoMark } from './icons';
import { PortControl } from './PortControl';
import './ChannelStrip.css';

export const CTX_TOOLTIP =
  'Context window size in thousands of tokens — set this to whatever the loaded model actually supports';
export const UNDO_TOOLTIP = 'Undo last turn — clears it from this strip, does not un-bill spent tokens';

type Frame = 'tripped' | 'paused' | 'suspended' | 'armed' | 'unarmed' | 'halted';

/** The strip's frame: the first condition that holds. */
export function stripFrame(state: ConsoleState, id: ChannelId): Frame {
  const c = state.channels[id];
  if (isTripped(c)) return 'tripped';
  if (!c.active) return 'halted';
  if (!isArmed(c)) return 'unarmed';
  if (c.paused) return 'paused';
  if (isSoloSuspended(state.channels, id)) return 'suspended';
  return 'armed';
}

const STATUS_CLASS: Record<StatusWord, string> = {
  HALTED: 'halted',
  'FUSE TRIPPED': 'tripped',
  'MUTED · LIVE': 'muted',
  'SOLO-SUSP': 'suspended',
  PAUSED: 'paused',
  VALIDATING: 'validating',
  LIVE: 'live',
  'NO MODEL': 'nomodel',
};

function StatusBadge({ word }: { word: StatusWord }) {
  return (
    <div className={`strip__status strip__status--${STATUS_CLASS[word]}`} data-status={word}>
      {word === 'HALTED' && <span className="strip__status-dot" />}
      {word === 'MUTED · LIVE' && <EyeOffMark size={11} />}
      {word === 'LIVE' && <span className="strip__status-dot strip__status-dot--live" />}
      {word}
    </div>
  );
}

export interface ChannelStripProps {
  id: ChannelId;
  state: ConsoleState;
  store: ConsoleStore;
}

/**
 * Keeps a growing reply's newest lines in sight: the box follows the text while it
 * streams, unless the operator has scrolled up to read, and until they scroll back down.
 * It scrolls only when the text grew a line: a scroll repaints the whole box.
 */
function useFollowTail(text: string | undefined, streamId: string | undefined) {
  const box = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const height = useRef(-1);
  useEffect(() => {
    following.current = true;
    height.current = -1;
  }, [streamId]);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || text === undefined || !following.current || el.scrollHeight === height.current) return;
    height.current = el.scrollHeight;
    el.scrollTop = el.scrollHeight;
  }, [text]);
  const onScroll = () => {
    const el = box.current;
    if (el) following.current = el.scrollHeight - el.scrollTop - el.clientHeight < 24;
  };
  return { box, onScroll };
}

// Figures that change with every streamed delta (the token count, the rate) are redrawn at
// most this often while a reply streams: in the software-painted window every spot that
// changes on six strips is repainted in each frame, and nobody reads a figure at 60 Hz.
export const STREAM_FIGURE_MS = 250;

/**
 * `value`, or while `throttle` holds the value it had when last shown if that was less than
 * `STREAM_FIGURE_MS` ago; the newest value is shown when that time is up. A value that
 * appears or goes (undefined on one side) is shown at once.
 */
function useSteady<T>(value: T, throttle: boolean): T {
  const shown = useRef({ value, at: -Infinity });
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const prev = shown.current;
  if (!Object.is(prev.value, value)) {
    const now = performance.now();
    if (!throttle || prev.value === undefined || value === undefined || now - prev.at >= STREAM_FIGURE_MS)
      shown.current = { value, at: now };
  }
  const behind = !Object.is(shown.current.value, value);
  const due = shown.current.at + STREAM_FIGURE_MS;
  useEffect(() => {
    if (!behind) return;
    const timer = setTimeout(redraw, Math.max(0, due - performance.now()));
    return () => clearTimeout(timer);
  }, [behind, due]);
  return shown.current.value;
}

// What a running stream changes on every delta; the strip's controls and meters draw none of it.
const STREAM_PROGRESS = new Set(['text', 'completionTokens', 'counted', 'firstTextMs', 'firstTokens', 'tps']);

/** Own entries the same (`Object.is`), apart from the keys `skip` names (present on either side or not). */
function sameExcept(a: object, b: object, skip: (key: string) => boolean): boolean {
  const ka = Object.keys(a).filter((k) => !skip(k));
  const ra = a as Record<string, unknown>;
  const rb = b as Record<string, unknown>;
  return (
    ka.length === Object.keys(b).filter((k) => !skip(k)).length &&
    ka.every((k) => Object.hasOwn(b, k) && Object.is(ra[k], rb[k]))
  );
}

/** The same channel apart from its stream's progress and the token count that grows with it. */
function sameApartFromProgress(a: ChannelState, b: ChannelState): boolean {
  if (a === b) return true;
  if (!sameExcept(a, b, (k) => k === 'tokens' || k === 'stream')) return false;
  const [sa, sb] = [a.stream, b.stream];
  return sa === sb || (sa !== undefined && sb !== undefined && sameExcept(sa, sb, (k) => STREAM_PROGRESS.has(k)));
}

/** All a strip draws from the whole state: its channel, and the facts that depend on the other strips. */
function stripSlice(state: ConsoleState, id: ChannelId) {
  return [state.channels[id], stripFrame(state, id), isRunning(state.channels, id), statusWord(state, id)] as const;
}

// Another strip's growing reply leaves this one's slice as it was: it is not drawn again.
const sameStrip = (a: ChannelStripProps, b: ChannelStripProps) =>
  a.id === b.id && a.store === b.store && shallowEqual(stripSlice(a.state, a.id), stripSlice(b.state, b.id));

/** The channel with its stream's rate as shown (which may lag the newest by a moment). */
function withTps(c: ChannelState, tps: number | undefined): ChannelState {
  const st = c.stream;
  if (!st || st.tps === tps) return c;
  return { ...c, stream: tps === undefined ? without(st, 'tps') : { ...st, tps } };
}

// A streaming reply is drawn as runs of this many characters or so, each cut after a space
// or line break: a delta then changes only the last run, and the runs before it keep their
// nodes. The runs sit inline in one block, so the text wraps exactly as one string would.
export const STREAM_RUN_CHARS = 256;

/** Where `text` is cut into runs: each run ends after the first space or line break at or past `STREAM_RUN_CHARS`. */
export function streamRunCuts(text: string, from: readonly number[] = []): number[] {
  const cuts = [...from];
  let start = cuts.at(-1) ?? 0;
  for (;;) {
    const at = text.slice(start + STREAM_RUN_CHARS - 1).search(/[ \n]/);
    if (at < 0) return cuts;
    start += STREAM_RUN_CHARS + at;
    cuts.push(start);
  }
}

const StreamRun = memo(function StreamRun({ text }: { text: string }) {
  return <span>{text}</span>;
});

/** A reply as it grows: finished runs are kept as they are; only the last one takes the new text. */
function StreamText({ text }: { text: string }) {
  // A streaming reply only grows: the cuts made so far hold while the text still starts
  // with the text they were made in.
  const last = useRef({ text: '', cuts: [] as number[] });
  const prev = last.current;
  const cuts = text.startsWith(prev.text) ? streamRunCuts(text, prev.cuts) : streamRunCuts(text);
  last.current = { text, cuts };
  const bounds = [0, ...cuts, text.length];
  return (
    <div className="strip__text">
      {bounds.slice(1).map((end, i) => (
        <StreamRun key={i} text={text.slice(bounds[i], end)} />
      ))}
    </div>
  );
}

interface StripPartProps {
  id: ChannelId;
  c: ChannelState;
  store: ConsoleStore;
}

/** The strip's identity, controls and meters: nothing in them changes as a reply streams in. */
const StripHead = memo(
  function StripHead({ id, c, running, status, store }: StripPartProps & { running: boolean; status: StatusWord }) {
    const d = CHANNEL_BY_ID[id];
    const halted = !c.active;
    const models = modelSummary(c.localModels);
    const ctx = contextFraction(c);
    return (
      <>
        <div className="strip__identity">
          {c.active && (
            <div className="strip__bus">
              <SignalMark size={10} className="pulse" /> {d.busLabel}
            </div>
          )}
          <div className="strip__short">
            {d.short}
            {c.localPort !== undefined && <span className="strip__port">:{c.localPort}</span>}
          </div>
          {models && (
            <div className="strip__model" title={models.tooltip} data-testid={`model-${id}`}>
              <span className="strip__model-name">{channelModel(c) ?? models.name}</span>
              {models.more && <span className="strip__model-more">{models.more}</span>}
            </div>
          )}
        </div>

        <PortControl id={id} store={store} port={c.localPort} />

        {c.lastTps !== undefined && (
          <div className="strip__meter-row" data-testid={`tps-row-${id}`}>
            <div className="strip__caption-row">
              <span className="caption">TPS</span>
              <span className="strip__tps" data-testid={`tps-${id}`}>
                {formatTps(c.lastTps)}
              </span>
            </div>
            <SegmentBar value={c.lastTps / 60} />
          </div>
        )}

        <div className="strip__meter-row">
          <label className="strip__caption-row">
            <span className="caption">CTX</span>
            <input
              className="strip__ctx"
              type="number"
              min={0}
              step={1}
              placeholder="k"
              title={CTX_TOOLTIP}
              value={c.contextWindowSize ? c.contextWindowSize : ''}
              onChange={(e) => {
                const v = e.target.valueAsNumber;
                store.setContextWindow(id, Number.isFinite(v) ? Math.max(0, v) : 0);
              }}
            />
          </label>
          {ctx !== undefined && <SegmentBar value={ctx} />}
        </div>

        <ModelPicker id={id} channel={c} store={store} place="strip" />

        <div className="strip__meters">
          <VuMeter running={running} lowColor={vuLowColor(id, d.hue)} testId={`vu-${id}`} />
          <div className="strip__cap">
            <span className="caption">CAP</span>
            <input
              className="strip__fader"
              type="range"
              min={0}
              max={500}
              step={1}
              value={c.agentCap}
              disabled={halted}
              aria-label={`${d.label} token cap`}
              onChange={(e) => store.setAgentCap(id, e.target.valueAsNumber)}
              data-testid={`cap-${id}`}
            />
            <span className="strip__cap-readout" data-testid={`cap-readout-${id}`}>
              {formatCap(c.agentCap)}
            </span>
          </div>
        </div>

        <div className="strip__lamps">
          <LampToggle
            on={c.muted}
            label="MUTE"
            lampColor="#c1553f"
            disabled={halted}
            onToggle={() => store.toggleMute(id)}
            testId={`mute-${id}`}
          />
          <LampToggle
            on={c.soloed}
            label="SOLO"
            lampColor="#c78a3d"
            disabled={halted}
            onToggle={() => store.toggleSolo(id)}
            testId={`solo-${id}`}
          />
        </div>

        <StatusBadge word={status} />
      </>
    );
  },
  (a, b) =>
    a.id === b.id &&
    a.store === b.store &&
    a.running === b.running &&
    a.status === b.status &&
    sameApartFromProgress(a.c, b.c),
);

/** UNDO, the token count and the switches below the reply. */
const StripFoot = memo(
  function StripFoot({ id, c, tokens, store }: StripPartProps & { tokens: number }) {
    const d = CHANNEL_BY_ID[id];
    const halted = !c.active;
    const history = c.history ?? [];
    const tripped = isTripped(c);
    return (
      <>
        {history.length > 0 && (
          <button
            type="button"
            className="strip__btn strip__undo"
            disabled={isBusy(c)}
            title={UNDO_TOOLTIP}
            onClick={() => store.undoChannel(id)}
            data-testid={`undo-${id}`}
          >
            <UndoMark size={11} />
            UNDO
          </button>
        )}

        <div className="strip__tokens">
          <span
            className={`strip__token-count${halted ? ' strip__token-count--dim' : ''}`}
            data-testid={`tokens-${id}`}
          >
            {tokens.toLocaleString()}
          </span>
          <span className="caption">Tokens</span>
        </div>

        <button
          type="button"
          className={`strip__btn strip__reset${tripped ? ' strip__reset--armed' : ''}`}
          disabled={!tripped}
          onClick={() => store.resetStopLoss(id)}
          data-testid={`token-reset-${id}`}
        >
          TOKEN RESET
        </button>

        {halted ? (
          <div className="strip__plate">HALTED</div>
        ) : (
          <button
            type="button"
            className={`strip__btn ${c.paused ? 'strip__resume' : 'strip__pause'}`}
            onClick={() => store.togglePause(id)}
            data-testid={`pause-${id}`}
          >
            {c.paused ? 'RESUME' : 'PAUSE'}
          </button>
        )}

        <button
          type="button"
          role="switch"
          aria-checked={halted}
          aria-label={`${d.label} halt switch`}
          className={`life${halted ? ' life--halted' : ''}`}
          onClick={() => (c.active ? store.killModel(id) : store.reviveModel(id))}
          data-testid={`life-${id}`}
        >
          <span className="life__word">ALIVE</span>
          <span className="life__track">
            <span className="life__knob" />
          </span>
          <span className="life__word">HALT</span>
        </button>

        {c.active && (
          <div className="strip__counters">
            <span className="strip__counter strip__counter--inj" title="Context injection attempts blocked">
              {c.injectionsBlocked}
            </span>
            <span className="strip__counter strip__counter--port" title="Unauthorized network ports blocked">
              {c.portsBlocked}
            </span>
          </div>
        )}
      </>
    );
  },
  (a, b) => a.id === b.id && a.store === b.store && a.tokens === b.tokens && sameApartFromProgress(a.c, b.c),
);

export const ChannelStrip = memo(function ChannelStrip({ id, state, store }: ChannelStripProps) {
  const d = CHANNEL_BY_ID[id];
  const [c, frame, running, status] = stripSlice(state, id);
  const streaming = isStreaming(c);
  const reply = replyView(c);
  const tps = useSteady(c.stream?.tps, streaming);
  const readouts = measureReadouts(withTps(c, tps));
  const tokens = useSteady(c.tokens, streaming);
  const reviewTokens = useSteady(reply.kind === 'review' ? reply.tokens : 0, streaming);
  const tail = useFollowTail(reply.kind === 'streaming' ? reply.text : undefined, c.stream?.requestId);

  return (
    <section
      className={`strip strip--${frame}`}
      style={{ '--hue': d.hue } as React.CSSProperties}
      data-testid={`strip-${id}`}
      aria-label={d.short}
    >
      <StripHead id={id} c={c} running={running} status={status} store={store} />

      {/* Above the reply, so STOP stays where it is while the text grows below it. */}
      {(readouts.length > 0 || reply.kind === 'reply' || isStreaming(c)) && (
        <div className="strip__reply-bar">
          {readouts.map(([caption, value]) => (
            <span key={caption} className="strip__readout" data-testid={`measure-${caption}-${id}`}>
              <span className="caption">{caption}</span> {value}
            </span>
          ))}
          <span className="strip__spacer" />
          {reply.kind === 'reply' && reply.stopped && (
            <span className="strip__stopped" data-testid={`stopped-${id}`}>
              {STOPPED_NOTE[reply.stopped]}
            </span>
          )}
          {c.stream?.stopping && (
            <span className="strip__stopped" data-testid={`stopping-${id}`}>
              {c.stream.stopping === 'fuse' ? 'FUSE TRIPPED — STOPPING' : 'STOPPING'}
            </span>
          )}
          {isStreaming(c) && (
            <button
              type="button"
              className="strip__btn strip__stop"
              disabled={c.stream?.stopping !== undefined}
              onClick={() => store.stopStream(id)}
              data-testid={`stop-${id}`}
            >
              STOP
            </button>
          )}
          {reply.kind === 'reply' && reply.text !== '' && (
            <button
              type="button"
              className="strip__btn strip__copy"
              title="Copy this reply"
              onClick={() => void copyText(reply.text)}
              data-testid={`copy-${id}`}
            >
              COPY
            </button>
          )}
        </div>
      )}

      {reply.kind !== 'none' && (
        <div className="strip__response" data-testid={`reply-${id}`} ref={tail.box} onScroll={tail.onScroll}>
          {reply.kind === 'hidden' ? (
            <div className="strip__hidden">
              <EyeOffMark size={12} />
              <span>OUTPUT HIDDEN</span>
              <span className="strip__hidden-note">STILL RUNNING</span>
            </div>
          ) : reply.kind === 'thinking' ? (
            <div className="strip__thinking">
              <Spinner size={11} />
              <span>THINKING…</span>
            </div>
          ) : reply.kind === 'review' ? (
            <div className="strip__review">
              <Spinner size={11} />
              <span>UNDER REVIEW</span>
              <span className="strip__review-count">{reviewTokens.toLocaleString()} tok</span>
            </div>
          ) : reply.kind === 'streaming' ? (
            // Plain while it grows: formatting every frame of six streams would cost more than a frame.
            // Models often open with a space or a blank line: not worth a line of the box.
            <StreamText text={reply.text.trimStart()} />
          ) : (
            <Markdown text={reply.text} />
          )}
        </div>
      )}

      <StripFoot id={id} c={c} tokens={tokens} store={store} />
    </section>
  );
}, sameStrip);
