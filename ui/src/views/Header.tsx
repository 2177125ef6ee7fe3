import type { ComponentType } from 'react';
import type { PageView as View } from '../console/model';
import { DashMark, Dot, GaugeMark, LogMark, ProfileMark, ShieldMark } from './icons';

export type { View };

const SWITCHER: ReadonlyArray<{ view: View; label: string; Mark: ComponentType<{ size?: number }> }> = [
  { view: 'dashboard', label: 'DASH', Mark: DashMark },
  { view: 'profile', label: 'PROFILE', Mark: ProfileMark },
  { view: 'telemetry', label: 'LOG', Mark: LogMark },
  { view: 'leaderboard', label: 'LEADERBOARD', Mark: GaugeMark },
];

export function Header({ view, onSelect }: { view: View; onSelect: (view: View) => void }) {
  const button = (v: View, label: string, mark: React.ReactNode) => (
    <button
      type="button"
      className={`header__view${view === v ? ' header__view--current' : ''}`}
      aria-pressed={view === v}
      onClick={() => onSelect(v)}
      data-testid={`view-${v}`}
    >
      {mark}
      {label}
    </button>
  );
  return (
    <nav className="header">
      <span className="header__brand">
        <Dot color="#22c55e" pulse glow />
        BASTION ANVIL
      </span>
      <div className="header__switcher">
        {SWITCHER.map(({ view: v, label, Mark }) => button(v, label, <Mark size={12} key="m" />))}
      </div>
      <span className="header__spacer" />
      {button('protections', 'PROTECTIONS', <ShieldMark size={12} />)}
    </nav>
  );
}
