import { useState } from 'react';
import { Composer, type ComposerSlots } from './Composer';
import type { ConsoleStore } from '../console/store';
import { readCwMode, storeCwMode, type CwMode } from '../radio/practiceLog';
import { createTalkStore } from '../console/talk';
import { CwModeSwitch, MorsePanel } from './MorsePanel';
import { TalkButton, TalkMessage } from './TalkButton';

/**
 * The dashboard's composer with its radio pieces: the CW MODE switch in the header,
 * the Morse panel beside the text, and push-to-talk dictation (the talk button in the
 * footer, its message line above it). Other features pass their own slots.
 */
export function DashboardComposer({ store, slots = {} }: { store: ConsoleStore; slots?: ComposerSlots }) {
  const [cwMode, setCwMode] = useState<CwMode>(readCwMode);
  const [talk] = useState(() => createTalkStore());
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
        message: <TalkMessage talk={talk} />,
        footer: (api) => <TalkButton talk={talk} api={api} />,
      }}
    />
  );
}
