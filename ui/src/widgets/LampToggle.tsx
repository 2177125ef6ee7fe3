import './LampToggle.css';

export interface LampToggleProps {
  on: boolean;
  label: string;
  lampColor: string;
  disabled?: boolean;
  onToggle: () => void;
  testId?: string;
}

/** A lamp over a slide switch: lit and thrown right while on and enabled. */
export function LampToggle({ on, label, lampColor, disabled = false, onToggle, testId }: LampToggleProps) {
  const lit = on && !disabled;
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      className={`lamp${lit ? ' lamp--on' : ''}${disabled ? ' lamp--disabled' : ''}`}
      style={{ '--lamp': lampColor } as React.CSSProperties}
      onClick={onToggle}
      data-testid={testId}
    >
      <span className="lamp__bulb" />
      <span className="lamp__switch">
        <span className="lamp__knob" />
      </span>
      <span className="lamp__label">{label}</span>
    </button>
  );
}
