import { memo, useCallback } from 'react';
import { tripwireText } from '../console/fuses';
import { CHANNEL_IDS, CHANNEL_BY_ID, type ChannelId, type ConsoleState } from '../console/model';
import type { ConsoleStore } from '../console/store';
import { Knob } from '../widgets/Knob';
import { ChannelStrip } from './ChannelStrip';
import { CompassMark, ConsoleMark, ShieldMark } from './icons';
import { MasterBus } from './MasterBus';
import { deckTitle } from './operatorName';
import { rackStatus } from './rackStatus';
import './ConsoleDeck.css';

export const VEVER_TOOLTIP = 'V.E.V.E.R. Core — offline maps, medical, recipes, RF reference. Local files only.';
export function TripwireBanner({ text, onResetAll }: { text: string; onResetAll: () => void }) {
  return (
    <div className="tripwire" role="alert" data-testid="tripwire-banner">
      <ShieldMark size={16} />
      <span className="tripwire__text">{text}</span>
      <button type="button" className="tripwire__reset" onClick={onResetAll} data-testid="reset-all">
        RESET ALL
      </button>
    </div>
  );
}

function RackStatus({ channels }: { channels: ConsoleState['channels'] }) {
  const { tone, words } = rackStatus(channels);
  return (
    <span className={`badge badge--${tone}`} role="status" data-testid="rack-status">
      {words}
    </span>
  );
}

interface KnobRowSpec {
  label: string;
  field: 'temperature' | 'topP';
  max: number;
  step: number;
}

const KNOB_ROWS: readonly KnobRowSpec[] = [
  { label: 'TEMP', field: 'temperature', max: 2, step: 0.1 },
  { label: 'TOP-P', field: 'topP', max: 1, step: 0.05 },
];

interface KnobRowProps {
  row: KnobRowSpec;
  state: ConsoleState;
  store: ConsoleStore;
}

// A row of knobs draws again only when one of its six values changes, not on every streamed delta.
const sameKnobs = (a: KnobRowProps, b: KnobRowProps) =>
  a.row === b.row &&
  a.store === b.store &&
  CHANNEL_IDS.every((id) => a.state.channels[id][a.row.field] === b.state.channels[id][b.row.field]);

const KnobRow = memo(function KnobRow({ row, state, store }: KnobRowProps) {
  return (
    <div className="deck__grid deck__knobs" data-testid={`knobs-${row.field}`}>
      {CHANNEL_IDS.map((id: ChannelId) => (
        <div key={id} className="deck__knob-cell">
          <Knob
            label={row.label}
            ariaLabel={`${row.label} ${CHANNEL_BY_ID[id].label}`}
            value={state.channels[id][row.field]}
            min={0}
            max={row.max}
            step={row.step}
            size={44}
            onChange={(v) => store.setGenerationParams(id, { [row.field]: v ?? null })}
            testId={`knob-${row.field}-${id}`}
          />
        </div>
      ))}
    </div>
  );
}, sameKnobs);

export interface ConsoleDeckProps {
  state: ConsoleState;
  store: ConsoleStore;
  onOpenReference: () => void;
}

export function ConsoleDeck({ state, store, onOpenReference }: ConsoleDeckProps) {
  const { operatorName } = state.settings;
  const noneActive = CHANNEL_IDS.every((id) => !state.channels[id].active);

  const changeName = useCallback((name: string) => store.setOperatorName(name), [store]);

  return (
    <section className="deck" data-testid="console-deck">
      <div className="deck__heading">
        <h2 className="deck__title" data-testid="deck-title">
          <ConsoleMark size={15} /> {deckTitle(operatorName)}
        </h2>
        <RackStatus channels={state.channels} />
        <span className="badge badge--cyan deck__filters">
          <ShieldMark /> INJECTION FILTERS COMPLYING
        </span>
        <span className="deck__spacer" />
        <button type="button" className="deck__btn" title={VEVER_TOOLTIP} onClick={onOpenReference} data-testid="vever">
          <CompassMark /> V.E.V.E.R.
        </button>
        <button
          type="button"
          className={`deck__btn halt-all${noneActive ? ' halt-all--thrown' : ''}`}
          onClick={() => store.killAll()}
          data-testid="halt-all"
        >
          <span className="halt-all__switch">
            <span className="halt-all__knob" />
          </span>
          HALT ALL
        </button>
      </div>

      {state.anyBlown && <TripwireBanner text={tripwireText(state)} onResetAll={() => store.resetStopLoss()} />}

      <div className="deck__body">
        <div className="deck__channels">
          {KNOB_ROWS.map((row) => (
            <KnobRow key={row.field} row={row} state={state} store={store} />
          ))}
          <div className="deck__grid deck__strips">
            {CHANNEL_IDS.map((id) => (
              <ChannelStrip key={id} id={id} state={state} store={store} />
            ))}
          </div>
        </div>
        <MasterBus state={state} store={store} operatorName={operatorName} onOperatorName={changeName} />
      </div>
    </section>
  );
}
