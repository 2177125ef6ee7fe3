import type { ReactNode } from 'react';
import { Spinner, TrashMark } from '../views/icons';
import './toolButton.css';
import './ConfirmButton.css';

export interface ConfirmButtonProps {
  /** The destructive button's words, e.g. "CLEAR ALL". */
  label: string;
  /** Asked in its place once pressed, e.g. "Delete all 12 records?". */
  question: ReactNode;
  /** The button that goes ahead, e.g. "YES, DELETE". */
  yesLabel: string;
  /** The question is showing (the owner's store keeps it, so it survives a re-render). */
  asking: boolean;
  /** The confirmed work is running: both answers wait for it. */
  busy: boolean;
  disabled?: boolean;
  onAsk: () => void;
  onConfirm: () => void;
  onCancel: () => void;
  testIds: { ask: string; question: string; yes: string };
}

/** A destructive button that asks before it acts: press, then YES or CANCEL. */
export function ConfirmButton(props: ConfirmButtonProps) {
  const { label, question, yesLabel, asking, busy, disabled = false, testIds } = props;
  if (!asking) {
    return (
      <button
        type="button"
        className="tool-button confirm__button confirm__button--danger"
        disabled={disabled}
        onClick={props.onAsk}
        data-testid={testIds.ask}
      >
        <TrashMark /> {label}
      </button>
    );
  }
  return (
    <span className="confirm" data-testid={testIds.question}>
      <span>{question}</span>
      <button
        type="button"
        className="tool-button confirm__button confirm__button--danger"
        disabled={busy}
        onClick={props.onConfirm}
        data-testid={testIds.yes}
      >
        {busy ? <Spinner /> : <TrashMark />} {yesLabel}
      </button>
      <button type="button" className="tool-button confirm__button" disabled={busy} onClick={props.onCancel}>
        CANCEL
      </button>
    </span>
  );
}
