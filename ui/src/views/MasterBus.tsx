import { memo, useCallback } from 'react';
import { lifetimeSpend, liveSpend } from '../console/fuses';
import type { ConsoleState } from '../console/model';
import type { ConsoleStore } from '../console/store';
import { NeedleMeter } from '../widgets/NeedleMeter';
import { shallowEqual } from '../store/useStore';
import { SegmentBar } from '../widgets/SegmentBar';
import { capBarColour, capBarPercent, formatOutput, highestOutput, signalFraction } from './deckMath';
import { GaugeMark, ShieldMark } from './icons';
import { OperatorNameField } from './OperatorNameField';
import { RftPanel } from './RftControl';

function GlobalCapBox({ state, store }: { state: ConsoleState; store: ConsoleStore }) {
  const live = liveSpend(state);
  const percent = capBarPercent(live, state.stopLossCap);
  return (
    <div className="bus-box cap-box">
      <div className="cap-box__title">
        <ShieldMark className={state.anyBlown ? 'cap-box__shield--blown' : 'cap-box__shield'} />
        Global System Cap
      </div>
      <label className="cap-box__field">
        <span>$</span>
        <input
          type="number"
          min={0}
          step={1}
          value={state.stopLossCap}
          disabled={state.anyBlown}
          aria-label="Global System Cap in dollars"
          onChange={(e) => store.setStopLossCap(Number.isFinite(e.target.valueAsNumber) ? e.target.valueAsNumber : 0)}
          data-testid="stop-loss-cap"
        />
      </label>
      <div className="cap-box__row">
        <span className="caption">
          LIVE SPEND <span className="cap-box__sub">(BUDGET WINDOW)</span>
        </span>
        <span className="cap-box__value">${live.toFixed(4)}</span>
      </div>
      <div className="cap-box__bar">
        <span
          className={`cap-box__fill cap-box__fill--${capBarColour(percent, state.anyBlown)}`}
          style={{ width: `${percent}%` }}
        />
      </div>
      <div className="cap-box__row">
        <span className="caption">LIFETIME SPEND</span>
        <span className="cap-box__value">${lifetimeSpend(state).toFixed(4)}</span>
      </div>
    </div>
  );
}

export interface MasterBusProps {
  state: ConsoleState;
  store: ConsoleStore;
  operatorName: string;
  onOperatorName: (name: string) => void;
}

/** All the bus draws from the whole state. */
const busSlice = (state: ConsoleState) => [
  signalFraction(state.channels),
  highestOutput(state.channels),
  state.rftLevel,
  state.stopLossCap,
  state.anyBlown,
  liveSpend(state),
  lifetimeSpend(state),
];

// Drawn again only when one of its figures changes, not on every streamed delta of a strip.
const sameBus = (a: MasterBusProps, b: MasterBusProps) =>
  a.store === b.store &&
  a.operatorName === b.operatorName &&
  a.onOperatorName === b.onOperatorName &&
  shallowEqual(busSlice(a.state), busSlice(b.state));

export const MasterBus = memo(function MasterBus({ state, store, operatorName, onOperatorName }: MasterBusProps) {
  const setRftLevel = useCallback((l: number) => store.setRftLevel(l), [store]);
  const signal = signalFraction(state.channels);
  const highest = highestOutput(state.channels);
  return (
    <aside className="master-bus" data-testid="master-bus">
      <div className="bus-box">
        <div className="master-bus__title">
          <GaugeMark /> MASTER BUS
        </div>
        <OperatorNameField name={operatorName} onChange={onOperatorName} />
      </div>
      <div className="bus-box">
        <RftPanel level={state.rftLevel} onChange={setRftLevel} />
      </div>
      <div className="bus-box signal-box">
        <NeedleMeter value={signal} lit={signal > 0} label="SIGNAL" size={140} testId="signal-meter" />
        <div className="signal-box__output">
          <span className="caption">OUTPUT</span>
          <span className="signal-box__value" data-testid="output-readout">
            {formatOutput(highest)}
          </span>
        </div>
        <SegmentBar value={Math.min(1, highest / 60)} segments={14} height={10} />
      </div>
      <GlobalCapBox state={state} store={store} />
    </aside>
  );
}, sameBus);
