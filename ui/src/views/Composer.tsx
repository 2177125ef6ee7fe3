import { useState, type KeyboardEvent, type ReactNode } from 'react';
import {
  canSend,
  composerPlaceholder,
  findingsNote,
  findingsHeading,
  footerText,
  liveTargets,
  NO_LIVE_CHANNELS,
} from '../console/composerText';
import { anyInFlight, CHANNELS, isLive, isStreaming, type ChannelId } from '../console/model';
import type { SanitizeReport } from '../console/sanitizer';
import type { ConsoleStore } from '../console/store';
import { StripFlaggedToggle } from './StripFlaggedToggle';
import { useConsoleState, useResolvedStore } from './useConsole';
import './Composer.css';

/** What a slot may do with the composer's text (dictation, Morse decoding). */
export interface ComposerApi {
  text: string;
  /** A value, or a change computed from the text current when it applies. */
  setText(text: string | ((current: string) => string)): void;
}

type Slot = ReactNode | ((api: ComposerApi) => ReactNode);

export interface ComposerSlots {
  /** Right of the header, after the shield badge (the CW MODE switch). */
  header?: Slot;
  /** Beside the text area (the Morse panel). */
  besideText?: Slot;
  /** Above the footer (the talk message line). */
  message?: Slot;
  /** In the footer, before SEND (the talk button). */
  footer?: Slot;
}

export interface ComposerProps {
  store?: ConsoleStore;
  slots?: ComposerSlots;
  /** Picks the shortcut shown in the placeholder; the browser's by default. */
  userAgent?: string;
}

/** The TASK INPUT block: targets, text, findings and SEND. */
export function Composer({ store: given, slots = {}, userAgent = navigator.userAgent }: ComposerProps) {
  const store = useResolvedStore(given);
  const state = useConsoleState(store);
  const { text, targets } = state.draft;
  const setText = store.setDraftText;
  const [sending, setSending] = useState(false);
  const [report, setReport] = useState<SanitizeReport | null>(null);

  const api: ComposerApi = { text, setText };
  const slot = (content: Slot) => (typeof content === 'function' ? content(api) : content);
  const live = liveTargets(state.channels, targets);
  const anyLive = CHANNELS.some((c) => isLive(state.channels[c.id]));
  // SEND waits for nothing but requests still running: it is back as soon as the last stream ends.
  const busy = sending || anyInFlight(state);
  const enabled = canSend(text, busy, live.length);
  const anyStreaming = CHANNELS.some((c) => isStreaming(state.channels[c.id]));
  const { live: liveReplies } = state.settings;

  async function send() {
    if (!enabled) return;
    setSending(true);
    try {
      const { channels, draft } = store.getState();
      const sent = draft.text;
      const targets = liveTargets(channels, draft.targets);
      const pending = store.sendPrompt(sent, targets);
      if (targets[0]) scrollToStrip(targets[0]);
      const result = await pending;
      setReport(result.threatCount > 0 ? result : null);
      // What the operator typed meanwhile stays.
      setText((current) => (current === sent ? '' : current));
    } finally {
      setSending(false);
    }
  }

  // On the whole block, so the shortcut also sends while a target chip has focus; its
  // default (the chip's click) is cancelled, while a plain Enter still toggles the chip.
  function onKeyDown(e: KeyboardEvent<HTMLElement>) {
    if (e.key === 'Enter' && (e.metaKey || e.ctrlKey)) {
      e.preventDefault();
      void send();
    }
  }

  return (
    <section className="composer" aria-label="Task input" onKeyDown={onKeyDown}>
      <header className="composer__head">
        <h2 className="composer__title">TASK INPUT</h2>
        <span className="composer__spacer" />
        <span className="composer__shield">INJECTION SHIELD ACTIVE</span>
        {slot(slots.header)}
      </header>

      <div className="composer__targets" role="group" aria-label="Targets">
        {CHANNELS.map((c) => {
          const isOn = targets.has(c.id);
          const canPick = isLive(state.channels[c.id]);
          return (
            <button
              key={c.id}
              type="button"
              className={`composer__target${isOn && canPick ? ' composer__target--lit' : ''}`}
              aria-pressed={isOn}
              disabled={!canPick}
              onClick={() => store.toggleDraftTarget(c.id)}
            >
              {c.label}
            </button>
          );
        })}
        {!anyLive && <span className="composer__note">{NO_LIVE_CHANNELS}</span>}
      </div>

      <div className="composer__body">
        <textarea
          className="composer__text"
          rows={3}
          value={text}
          placeholder={composerPlaceholder(userAgent)}
          aria-label="Task"
          onChange={(e) => setText(e.target.value)}
        />
        {slot(slots.besideText)}
      </div>

      {report && (
        <div className="composer__findings" role="status">
          <div className="composer__findings-head">{findingsHeading(report)}</div>
          {report.threats.map((t, i) => (
            <div key={i} className="composer__finding">{`• ${t}`}</div>
          ))}
          <div className="composer__findings-note">{findingsNote(report)}</div>
          <StripFlaggedToggle />
        </div>
      )}

      {slot(slots.message)}

      <footer className="composer__foot">
        <span className="composer__count">{footerText(live.length)}</span>
        <span className="composer__spacer" />
        {slot(slots.footer)}
        {anyStreaming && (
          <button type="button" className="composer__stop-all" onClick={() => store.stopAll()} data-testid="stop-all">
            STOP ALL
          </button>
        )}
        <button
          type="button"
          role="switch"
          aria-checked={liveReplies}
          className={`composer__live${liveReplies ? ' composer__live--on' : ''}`}
          title="Stream replies as the models write them"
          onClick={() => store.setLive(!liveReplies)}
          data-testid="live-switch"
        >
          <span className="composer__live-lamp" aria-hidden />
          LIVE
        </button>
        <button type="button" className="composer__send" disabled={!enabled} onClick={() => void send()}>
          {busy ? (
            <>
              <span className="composer__spinner" aria-hidden /> SENDING
            </>
          ) : (
            <>
              SEND <span aria-hidden>→</span>
            </>
          )}
        </button>
      </footer>
    </section>
  );
}

/**
 * Brings the first target's strip into view, where its reply will appear. In one step: the
 * window paints in software, and each frame of a smooth scroll repaints the whole view,
 * a few frames a second while the replies begin to stream in.
 */
function scrollToStrip(id: ChannelId) {
  const strip = document.querySelector(`[data-testid="strip-${id}"]`);
  strip?.scrollIntoView?.({ behavior: 'auto', block: 'start' });
}
