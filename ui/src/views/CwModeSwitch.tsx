import type { CwMode } from '../radio/practiceLog';
import { RadioMark } from './icons';
import './CwModeSwitch.css';

export const MODE_TOOLTIPS: Record<CwMode, string> = {
  auto: 'Type dots and dashes, or decode a live CW tone from the microphone.',
  train: 'Practice mode — the app sends a random character and you name it.',
  off: 'Hide the Morse panel entirely.',
};

const BUTTONS: ReadonlyArray<readonly [CwMode, string]> = [
  ['auto', 'AUTO'],
  ['train', 'TRAIN'],
  ['off', 'OFF'],
];

/** The CW MODE switch of the composer's header. */
export function CwModeSwitch({ mode, onChange }: { mode: CwMode; onChange: (mode: CwMode) => void }) {
  return (
    <span className="cw-mode" role="group" aria-label="CW mode" data-testid="cw-mode">
      <RadioMark />
      <span className="cw-mode__caption">CW MODE</span>
      {BUTTONS.map(([m, label]) => (
        <button
          key={m}
          type="button"
          className={`cw-mode__btn${mode === m ? ` cw-mode__btn--lit cw-mode__btn--${m}` : ''}`}
          aria-pressed={mode === m}
          title={MODE_TOOLTIPS[m]}
          data-testid={`cw-mode-${m}`}
          onClick={() => onChange(m)}
        >
          {label}
        </button>
      ))}
    </span>
  );
}
