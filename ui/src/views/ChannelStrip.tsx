import { memo, useEffect, useLayoutEffect, useRef } from 'react';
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
import { useInTurn } from './useInTurn';
import { useSteady } from './useSteady';

export { STREAM_FIGURE_MS } from './useSteady';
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

// Room kept below a streaming reply's last line, in pixels. The box follows the text in
// jumps, as a terminal's jump scroll does: when the text reaches the bottom it scrolls so the
// last line sits this far above it, and the next lines are written into the empty room
// without moving the lines above them. In the software-painted window a scroll repaints the
// whole box, while a new line repaints only itself; six boxes scrolling on every line cost
// most of each frame.
export const STREAM_ROOM_PX = 150;

/**
 * Keeps a growing reply's newest lines in sight: the box follows the text while it
 * streams, unless the operator has scrolled up to read, and until they scroll back down.
 */
function useFollowTail(text: string | undefined, streamId: string | undefined) {
  const box = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  useEffect(() => {
    following.current = true;
  }, [streamId]);
  // Where the text ends, in the box's scrolled content: the room below it is not text.
  const textEnd = (el: HTMLDivElement) => el.scrollHeight - STREAM_ROOM_PX;
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || text === undefined || !following.current) return;
    if (textEnd(el) > el.scrollTop + el.clientHeight) el.scrollTop = el.scrollHeight;
  }, [text]);
  const onScroll = () => {
    const el = box.current;
    // Following while the text's end is in sight, or nearly.
    if (el && text !== undefined) following.current = textEnd(el) - (el.scrollTop + el.clientHeight) < 24;
  };
  return { box, onScroll };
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

/** The channel with its stream's rate and count as shown (which may lag the newest by a moment). */
function asShown(c: ChannelState, tps: number | undefined, completionTokens: number): ChannelState {
  const st = c.stream;
  if (!st || (st.tps === tps && st.completionTokens === completionTokens)) return c;
  const shown = { ...st, completionTokens };
  return { ...c, stream: tps === undefined ? without(shown, 'tps') : { ...shown, tps } };
}

// A streaming reply is laid out again with every delta, and the window lays a paragraph out
// from its first line: six long replies would cost most of each frame. So the lines a reply
// has finished are moved into blocks of their own, cut where a line starts; a block wraps
// exactly as those lines did inside the paragraph, and only the last lines are laid out
// again. The cut is looked for once the open lines hold this many characters.
export const STREAM_FREEZE_CHARS = 400;

/**
 * Where the last line starts: the first offset whose top is the last offset's, given the top
 * of the character at each offset (growing with the offset, as lines do). Undefined when a
 * top cannot be measured, or when all the text is on one line.
 */
export function lastLineStart(length: number, topOf: (offset: number) => number | undefined): number | undefined {
  if (length < 2) return undefined;
  const last = topOf(length - 1);
  if (last === undefined) return undefined;
  let [lo, hi] = [0, length - 1];
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const top = topOf(mid);
    if (top === undefined) return undefined;
    if (top >= last - 0.5) hi = mid;
    else lo = mid + 1;
  }
  return lo > 0 ? lo : undefined;
}

/** Where the last line of a laid-out text node starts, measured in the window. */
function measuredLastLineStart(node: Text): number | undefined {
  const range = document.createRange();
  if (typeof range.getClientRects !== 'function') return undefined;
  const text = node.data;
  return lastLineStart(text.length, (offset) => {
    // The second half of a surrogate pair has no box of its own: measure the pair.
    const low = offset > 0 && /[\uDC00-\uDFFF]/.test(text[offset]);
    const start = low ? offset - 1 : offset;
    range.setStart(node, start);
    range.setEnd(node, Math.min(text.length, start + (low ? 2 : 1)));
    const rects = range.getClientRects();
    return rects.length > 0 ? rects[0].top : undefined;
  });
}

const StreamBlock = memo(function StreamBlock({ text }: { text: string }) {
  return <div>{text}</div>;
});

/** A reply as it grows: finished lines stay in blocks as they are; only the open lines take the new text. */
function StreamText({ text }: { text: string }) {
  // A streaming reply only grows: the cuts made so far hold while the text still starts
  // with the text they were made in.
  const frozen = useRef({ text: '', cuts: [] as number[] });
  const open = useRef<HTMLDivElement>(null);
  const last = frozen.current.cuts.at(-1) ?? 0;
  if (!text.startsWith(frozen.current.text.slice(0, last))) frozen.current.cuts = [];
  frozen.current.text = text;
  const cuts = frozen.current.cuts;
  const from = cuts.at(-1) ?? 0;
  useLayoutEffect(() => {
    const node = open.current?.firstChild;
    if (!(node instanceof Text) || node.length < STREAM_FREEZE_CHARS) return;
    const at = measuredLastLineStart(node);
    // Taken at the next delta's drawing, which lays the open lines out anyway; once, should
    // the effect run again before that (as React's development checks make it).
    if (at !== undefined && from + at > (cuts.at(-1) ?? 0)) cuts.push(from + at);
  });
  const bounds = [0, ...cuts];
  return (
    <div className="strip__text" style={{ paddingBottom: STREAM_ROOM_PX }}>
      {cuts.map((end, i) => (
        <StreamBlock key={i} text={text.slice(bounds[i], end)} />
      ))}
      <div ref={open}>{text.slice(from)}</div>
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

// The thinking strips' spinners turn in steps (ChannelStrip.css), all in the same frames: each
// step repaints its spinner, and spinners stepping in frames of their own, or alongside a
// strip's new text, would widen those frames' repaint to all that lies between them. Their
// animations are put on one phase of the page's clock when they appear.
function inStep(box: HTMLElement | null) {
  for (const a of box?.querySelector('.spinner')?.getAnimations?.() ?? []) a.startTime = 0;
}

export const ChannelStrip = memo(function ChannelStrip({ id, state, store }: ChannelStripProps) {
  const d = CHANNEL_BY_ID[id];
  const slice = stripSlice(state, id);
  const st = slice[0].stream;
  const [[c, frame, running, status], held] = useInTurn(slice, st && `${st.requestId} ${st.phase}`, store.takeTurn);
  const streaming = isStreaming(c);
  const reply = replyView(c);
  const tps = useSteady(c.stream?.tps, streaming);
  const streamed = useSteady(c.stream?.completionTokens ?? 0, streaming);
  const readouts = measureReadouts(asShown(c, tps, streamed));
  const tokens = useSteady(c.tokens, streaming);
  const reviewTokens = useSteady(reply.kind === 'review' ? reply.tokens : 0, streaming);
  const tail = useFollowTail(reply.kind === 'streaming' ? reply.text : undefined, c.stream?.requestId);

  return (
    <section
      className={`strip strip--${frame}`}
      style={{ '--hue': d.hue } as React.CSSProperties}
      data-testid={`strip-${id}`}
      // Still drawing an earlier look of its stream, until its turn (tests wait on it).
      data-held={held ? '' : undefined}
      aria-label={d.short}
    >
      <StripHead id={id} c={c} running={running} status={status} store={store} />

      {/* Above the reply, so STOP stays where it is while the text grows below it. */}
      {(readouts.length > 0 || reply.kind === 'reply' || isStreaming(c)) && (
        <div className="strip__reply-bar">
          {readouts.map(([caption, value]) => (
            <span key={caption} className="strip__readout" data-testid={`measure-${caption}-${id}`}>
              <span className="caption">{caption}</span> <span className="strip__readout-value">{value}</span>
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
        <div
          className={`strip__response${reply.kind === 'thinking' || reply.kind === 'streaming' ? ' strip__response--live' : ''}`}
          data-testid={`reply-${id}`}
          ref={tail.box}
          onScroll={tail.onScroll}
        >
          {reply.kind === 'hidden' ? (
            <div className="strip__hidden">
              <EyeOffMark size={12} />
              <span>OUTPUT HIDDEN</span>
              <span className="strip__hidden-note">STILL RUNNING</span>
            </div>
          ) : reply.kind === 'thinking' ? (
            <div className="strip__thinking" ref={inStep}>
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
