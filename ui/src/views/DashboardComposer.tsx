import { useState } from 'react';
import { useBackend } from '../backend';
import { Composer, type ComposerSlots } from './Composer';
import type { ConsoleStore } from '../console/store';
import type { CwMode } from '../radio/practiceLog';
import { useConsoleState } from './useConsole';
import { createTalkStore } from '../console/talk';
import { CwModeSwitch } from './CwModeSwitch';
import { MorsePanel } from './MorsePanel';
import { TalkButton, TalkMessage } from './TalkButton';

/**
 * The dashboard's composer with its radio pieces: the CW MODE switch in the header,
 * the Morse panel beside the text, and push-to-talk dictation (the talk button in the
 * footer, its message line above it). Other features pass their own slots.
 */
export function DashboardComposer({ store, slots = {} }: { store: ConsoleStore; slots?: ComposerSlots }) {
  const { cwMode } = useConsoleState(store).settings;
  const backend = useBackend();
  const [talk] = useState(() => createTalkStore(backend));
  const changeMode = (mode: CwMode) => store.setCwMode(mode);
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
