import { useState, type KeyboardEvent, type ReactNode } from 'react';
import {
  canSend,
  composerPlaceholder,
  FINDINGS_NOTE,
  findingsHeading,
  footerText,
  liveTargets,
  NO_LIVE_CHANNELS,
} from '../console/composerText';
import { CHANNELS, isLive } from '../console/model';
import type { SanitizeReport } from '../console/sanitizer';
import type { ConsoleStore } from '../console/store';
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
  const enabled = canSend(text, sending, live.length);

  async function send() {
    if (!enabled) return;
    setSending(true);
    try {
      const { channels, draft } = store.getState();
      const result = await store.sendPrompt(draft.text, liveTargets(channels, draft.targets));
      setReport(result.threatCount > 0 ? result : null);
      setText('');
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
          <div className="composer__findings-head">{findingsHeading(report.threatCount)}</div>
          {report.threats.map((t, i) => (
            <div key={i} className="composer__finding">{`• ${t}`}</div>
          ))}
          <div className="composer__findings-note">{FINDINGS_NOTE}</div>
        </div>
      )}

      {slot(slots.message)}

      <footer className="composer__foot">
        <span className="composer__count">{footerText(live.length)}</span>
        <span className="composer__spacer" />
        {slot(slots.footer)}
        <button type="button" className="composer__send" disabled={!enabled} onClick={() => void send()}>
          {sending ? (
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
