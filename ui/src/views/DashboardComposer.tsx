import { useState } from 'react';
import { Composer, type ComposerSlots } from '../console/Composer';
import type { ConsoleStore } from '../console/store';
import { readCwMode, storeCwMode, type CwMode } from '../radio/practiceLog';
import { CwModeSwitch, MorsePanel } from './MorsePanel';

/**
 * The dashboard's composer with its radio pieces: the CW MODE switch in the header
 * and the Morse panel beside the text. Other features pass their own slots.
 */
export function DashboardComposer({ store, slots = {} }: { store: ConsoleStore; slots?: ComposerSlots }) {
  const [cwMode, setCwMode] = useState<CwMode>(readCwMode);
  const changeMode = (mode: CwMode) => {
    setCwMode(mode);
    storeCwMode(mode);
  };
  return (
    <Composer
      store={store}
      slots={{
        ...slots,
        header: <CwModeSwitch mode={cwMode} onChange={changeMode} />,
        besideText: <MorsePanel mode={cwMode} />,
      }}
    />
  );
}
