// Line marks of the Morse and reference panels, drawn in the current text colour.
// Decorative: hidden from assistive tech.
import { mark } from './icons';

export const SpeakerMark = mark(
  <>
    <path d="M2.5 6h2.5l3.5-3v10L5 10H2.5z" />
    <path d="M11 5.5a3.5 3.5 0 0 1 0 5M13 3.5a6.5 6.5 0 0 1 0 9" />
  </>,
);
export const AntennaMark = mark(
  <>
    <path d="M8 7v7.5M5.5 14.5h5" />
    <circle cx="8" cy="5.5" r="1.3" />
    <path d="M5 2.5a4.3 4.3 0 0 0 0 6M11 2.5a4.3 4.3 0 0 1 0 6" />
  </>,
);
export const StopSquareMark = mark(<rect x="4" y="4" width="8" height="8" rx="1" fill="currentColor" />);
export const MapMark = mark(
  <>
    <path d="M1.5 3.5l4-1.5 5 2 4-1.5v10l-4 1.5-5-2-4 1.5z" />
    <path d="M5.5 2v10M10.5 4v10" />
  </>,
);
export const MedicalMark = mark(
  <>
    <rect x="2" y="2" width="12" height="12" rx="2" />
    <path d="M8 5v6M5 8h6" />
  </>,
);
export const RecipeMark = mark(
  <>
    <path d="M3 6.5h10v2a5 5 0 0 1-10 0z" />
    <path d="M6 1.5v3M8 1.5v3M10 1.5v3M2 14.5h12" />
  </>,
);
export const ArchiveMark = mark(
  <>
    <rect x="1.5" y="2.5" width="13" height="3.5" rx="1" />
    <path d="M2.5 6v7.5h11V6M6.5 9h3" />
  </>,
);
