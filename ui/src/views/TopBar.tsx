import { forwardRef, useCallback } from 'react';
import { NO_BACKEND } from '../console/chrome';
import { CHANNEL_IDS, type ConsoleState } from '../console/model';
import { streamingChannels } from '../console/streaming';
import type { ConsoleStore } from '../console/store';
import { AmbientStaticToggle } from './AmbientStaticToggle';
import { ChannelChip } from './ChannelChip';
import { ChevronDown, ChevronUp, CloseMark, Dot } from './icons';
import { RftSlider } from './RftControl';
import { VaultMenu } from './VaultMenu';
import type { VaultHints } from './vaultHints';
import './TopBar.css';

export interface TopBarProps {
  state: ConsoleState;
  store: ConsoleStore;
  hints: VaultHints;
  minimised: boolean;
  onToggleMinimised: () => void;
  ambientStatic: boolean;
  onToggleAmbientStatic: () => void;
  onQuit: () => void;
  onStartResize: () => void;
}

/** The bar that stays when the window folds; the whole bar drags the window. */
export const TopBar = forwardRef<HTMLElement, TopBarProps>(function TopBar(props, ref) {
  const { state, store, hints, minimised } = props;
  const setRftLevel = useCallback((l: number) => store.setRftLevel(l), [store]);
  const streaming = streamingChannels(state.channels).length > 0;
  return (
    <header className="topbar" ref={ref} data-anvil-drag-region data-testid="topbar">
      <div className="topbar__brand" title="Lodestar Bar">
        <Dot color="#22c55e" pulse glow />
        <span className="monogram">LB</span>
      </div>
      <VaultMenu hints={hints} />
      <div className="topbar__chips">
        {CHANNEL_IDS.map((id) => (
          <ChannelChip key={id} id={id} channel={state.channels[id]} streaming={streaming} store={store} />
        ))}
      </div>
      <span className="topbar__spacer" />
      {!store.hasDesktop() && (
        <span className="badge topbar__preview" title={NO_BACKEND} data-testid="browser-preview">
          BROWSER PREVIEW
        </span>
      )}
      <div className="topbar__rft large-only">
        <span className="topbar__rft-label">RFT:</span>
        <span className="topbar__rft-level" data-testid="topbar-rft">
          LVL {state.rftLevel}
        </span>
        <RftSlider level={state.rftLevel} onChange={setRftLevel} label="RFT level (top bar)" />
      </div>
      <div className="large-only">
        <AmbientStaticToggle on={props.ambientStatic} onToggle={props.onToggleAmbientStatic} />
      </div>
      <button
        type="button"
        className="topbar__btn topbar__fold"
        onClick={props.onToggleMinimised}
        aria-expanded={!minimised}
        data-testid="fold-button"
      >
        {minimised ? (
          <>
            <ChevronDown size={10} /> OPEN
          </>
        ) : (
          <>
            MINIMIZE <ChevronUp size={10} />
          </>
        )}
      </button>
      <button
        type="button"
        className="topbar__btn topbar__quit"
        title="Quit Bastion Anvil"
        aria-label="Quit Bastion Anvil"
        onClick={props.onQuit}
        data-testid="quit-button"
      >
        <CloseMark size={11} />
      </button>
      <div
        className="topbar__resize"
        title="Drag to resize"
        data-anvil-no-drag
        onPointerDown={(e) => {
          if (e.button !== 0) return;
          e.preventDefault();
          e.stopPropagation();
          props.onStartResize();
        }}
        data-testid="resize-strip"
      />
    </header>
  );
});
