import { useEffect, useSyncExternalStore, type KeyboardEvent } from 'react';
import type { ComposerApi } from './Composer';
import { TALK_TOOLTIP, type TalkStore } from '../console/talk';
import { MicMark, Spinner } from './icons';
import './TalkButton.css';

function useTalk(talk: TalkStore) {
  useEffect(() => () => talk.dispose(), [talk]);
  return useSyncExternalStore(talk.subscribe, talk.getState);
}

/** The composer footer's hold-to-talk button. */
export function TalkButton({ talk, api }: { talk: TalkStore; api: ComposerApi }) {
  const { state } = useTalk(talk);
  const press = () => talk.press((update) => api.setText(update));
  const onKeyDown = (e: KeyboardEvent) => {
    if ((e.key === ' ' || e.key === 'Enter') && !e.repeat) {
      e.preventDefault();
      press();
    }
  };
  const onKeyUp = (e: KeyboardEvent) => {
    if (e.key === ' ' || e.key === 'Enter') talk.release();
  };
  return (
    <button
      type="button"
      className={`talk-button talk-button--${state}`}
      data-testid="talk-button"
      title={TALK_TOOLTIP}
      aria-label={state === 'recording' ? 'Recording — release to transcribe' : 'Hold to talk'}
      aria-pressed={state === 'recording'}
      disabled={state === 'transcribing'}
      onPointerDown={(e) => {
        if (e.button === 0) press();
      }}
      onPointerUp={() => talk.release()}
      onPointerLeave={() => talk.release()}
      onKeyDown={onKeyDown}
      onKeyUp={onKeyUp}
    >
      {state === 'transcribing' ? <Spinner size={14} /> : <MicMark size={14} />}
    </button>
  );
}

/** The talk message line under the text area, shown while a message is set. */
export function TalkMessage({ talk }: { talk: TalkStore }) {
  const { message } = useTalk(talk);
  if (message === null) return null;
  return (
    <div className="talk-message" role="status" data-testid="talk-message">
      <MicMark size={11} /> <span>{message}</span>
    </div>
  );
}
