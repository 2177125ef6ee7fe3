// Small line marks drawn in the current text colour. Decorative: hidden from assistive tech.
import type { ReactNode } from 'react';

interface MarkProps {
  size?: number;
  className?: string;
}

// Builds a mark component from its SVG paths (16×16 view box).
export function mark(paths: ReactNode) {
  return function Mark({ size = 12, className }: MarkProps) {
    return (
      <svg
        className={className ? `mark ${className}` : 'mark'}
        width={size}
        height={size}
        viewBox="0 0 16 16"
        fill="none"
        stroke="currentColor"
        strokeWidth={1.6}
        strokeLinecap="round"
        strokeLinejoin="round"
        aria-hidden
      >
        {paths}
      </svg>
    );
  };
}

export const KeyMark = mark(
  <>
    <circle cx="5" cy="8" r="3" />
    <path d="M8 8h7M12.5 8v2.5M14.5 8v2" />
  </>,
);
export const ChevronDown = mark(<path d="M4 6l4 4 4-4" />);
export const ChevronUp = mark(<path d="M4 10l4-4 4 4" />);
export const LockMark = mark(
  <>
    <rect x="3" y="7" width="10" height="7" rx="1.5" />
    <path d="M5.5 7V5a2.5 2.5 0 0 1 5 0v2" />
  </>,
);
export const ShieldMark = mark(<path d="M8 1.5l5.5 2v4c0 3.4-2.4 6-5.5 7-3.1-1-5.5-3.6-5.5-7v-4z" />);
export const SignalMark = mark(
  <>
    <path d="M2 13h0M5.5 13v-3M9 13V7M12.5 13V3.5" />
  </>,
);
export const TickMark = mark(<path d="M3 8.5l3.2 3L13 4.5" />);
export const FlaskMark = mark(
  <>
    <path d="M6 1.5v4.5L2.5 13a1 1 0 0 0 .9 1.5h9.2a1 1 0 0 0 .9-1.5L10 6V1.5" />
    <path d="M5 1.5h6M4.5 10h7" />
  </>,
);
export const RadioMark = mark(
  <>
    <circle cx="8" cy="8" r="1.6" />
    <path d="M4.8 4.8a4.5 4.5 0 0 0 0 6.4M11.2 4.8a4.5 4.5 0 0 1 0 6.4M2.6 2.6a7.6 7.6 0 0 0 0 10.8M13.4 2.6a7.6 7.6 0 0 1 0 10.8" />
  </>,
);
export const CloseMark = mark(<path d="M4 4l8 8M12 4l-8 8" />);
export const GaugeMark = mark(
  <>
    <path d="M2 11a6 6 0 1 1 12 0" />
    <path d="M8 11l3-4" />
  </>,
);
export const ConsoleMark = mark(
  <>
    <rect x="1.5" y="3" width="13" height="10" rx="1.5" />
    <path d="M4.5 6v4M8 6v4M11.5 6v4" />
    <path d="M3.5 8h2M7 7h2M10.5 9h2" />
  </>,
);
export const CompassMark = mark(
  <>
    <circle cx="8" cy="8" r="6.5" />
    <path d="M10.5 5.5L9 9 5.5 10.5 7 7z" />
  </>,
);
export const EyeOffMark = mark(
  <>
    <path d="M2 8s2.2-4 6-4 6 4 6 4-2.2 4-6 4-6-4-6-4z" />
    <circle cx="8" cy="8" r="1.8" />
    <path d="M2.5 13.5l11-11" />
  </>,
);
export const UndoMark = mark(
  <>
    <path d="M5 3.5L2 6.5l3 3" />
    <path d="M2 6.5h7.5a4 4 0 0 1 0 8H6" />
  </>,
);
export const DashMark = mark(
  <>
    <rect x="2" y="2" width="5" height="5" rx="1" />
    <rect x="9" y="2" width="5" height="5" rx="1" />
    <rect x="2" y="9" width="5" height="5" rx="1" />
    <rect x="9" y="9" width="5" height="5" rx="1" />
  </>,
);
export const ProfileMark = mark(
  <>
    <circle cx="8" cy="5.5" r="3" />
    <path d="M2.5 14.5a5.5 5.5 0 0 1 11 0" />
  </>,
);
export const LogMark = mark(
  <>
    <path d="M3 2.5h10v11H3z" />
    <path d="M5.5 5.5h5M5.5 8h5M5.5 10.5h3" />
  </>,
);
export const DownloadMark = mark(
  <>
    <path d="M8 2v8M4.5 6.5L8 10l3.5-3.5" />
    <path d="M2.5 11.5v2h11v-2" />
  </>,
);
export const TrashMark = mark(
  <>
    <path d="M2.5 4h11M6 4V2.5h4V4M4 4l.7 9.5h6.6L12 4" />
    <path d="M6.8 6.5v4.5M9.2 6.5v4.5" />
  </>,
);
export const ChevronLeft = mark(<path d="M10 4l-4 4 4 4" />);
export const ChevronRight = mark(<path d="M6 4l4 4-4 4" />);
export const CrossMark = mark(<path d="M4.5 4.5l7 7M11.5 4.5l-7 7" />);
export const RefreshMark = mark(
  <>
    <path d="M13 3.5v3.5H9.5" />
    <path d="M12.6 7A5 5 0 1 0 13 9.5" />
  </>,
);
export const ScanMark = mark(
  <>
    <circle cx="8" cy="8" r="6" />
    <circle cx="8" cy="8" r="2.5" />
    <path d="M8 8l4.2-4.2" />
  </>,
);
export const HashMark = mark(<path d="M6 2l-1.5 12M11.5 2L10 14M2.5 5.5h11M2 10.5h11" />);
export const BuildingMark = mark(
  <>
    <rect x="3" y="2" width="10" height="12" rx="1" />
    <path d="M6 5h1M9 5h1M6 8h1M9 8h1M7 14v-3h2v3" />
  </>,
);
export const SendMark = mark(<path d="M2 8h11M9 4l4 4-4 4" />);
export const MicMark = mark(
  <>
    <rect x="5.5" y="1.5" width="5" height="8" rx="2.5" />
    <path d="M3 7.5a5 5 0 0 0 10 0M8 12.5V15M5.5 15h5" />
  </>,
);

export function Spinner({ size = 12 }: MarkProps) {
  return (
    <svg className="mark spinner" width={size} height={size} viewBox="0 0 16 16" aria-hidden>
      <circle cx="8" cy="8" r="6" fill="none" stroke="currentColor" strokeOpacity="0.25" strokeWidth="2" />
      <path d="M8 2a6 6 0 0 1 6 6" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
    </svg>
  );
}

/** A small round status dot; `pulse` breathes it. */
export function Dot({ color, pulse = false, glow = false }: { color: string; pulse?: boolean; glow?: boolean }) {
  return (
    <span
      className={`dot${pulse ? ' dot--pulse' : ''}`}
      style={{ background: color, boxShadow: glow ? `0 0 6px ${color}` : undefined }}
      aria-hidden
    />
  );
}
