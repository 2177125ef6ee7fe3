import { RadioMark } from './icons';

export const STATIC_ON_TOOLTIP = 'Ambient static: on — click to mute';
export const STATIC_OFF_TOOLTIP = 'Ambient static: off — subtle background radio hiss, purely atmospheric';

export function AmbientStaticToggle({ on, onToggle }: { on: boolean; onToggle: () => void }) {
  return (
    <button
      type="button"
      className={`topbar__btn static-toggle${on ? ' static-toggle--on' : ''}`}
      title={on ? STATIC_ON_TOOLTIP : STATIC_OFF_TOOLTIP}
      aria-pressed={on}
      onClick={onToggle}
      data-testid="ambient-static"
    >
      <RadioMark className={on ? 'pulse' : undefined} /> STATIC
    </button>
  );
}
