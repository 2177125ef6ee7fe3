// The shield's stored option: remove flagged phrases before sending, or (off, the
// default) send them as typed and only report them.
import { useState } from 'react';
import { readStripFlagged, storeStripFlagged } from '../console/storage';

export const STRIP_FLAGGED_ON = 'STRIP FLAGGED: on — flagged phrases are removed from the text before it is sent';
export const STRIP_FLAGGED_OFF = 'STRIP FLAGGED: off — flagged phrases are reported and sent as typed';

export function StripFlaggedToggle() {
  const [on, setOn] = useState(readStripFlagged);
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      className={`strip-flagged${on ? ' strip-flagged--on' : ''}`}
      title={on ? STRIP_FLAGGED_ON : STRIP_FLAGGED_OFF}
      onClick={() => {
        storeStripFlagged(!on);
        setOn(!on);
      }}
      data-testid="strip-flagged"
    >
      <span className="strip-flagged__lamp" aria-hidden="true" />
      STRIP FLAGGED
    </button>
  );
}
