import { MAX_FREQ_HZ, type RadioState, type RadioStore } from '../radio/store';
import { NumberBox } from '../widgets/NumberBox';

const INPUT_TOOLTIP =
  'Where the tone is coming from. Default microphone for a radio plugged into the mic jack; a USB interface for a rig. Restart AUDIO IN to apply.';
const FREQ_TOOLTIP =
  'RF dial frequency, in Hz — e.g. 7030000 for 40m CW. Retunes live, no need to restart AUDIO IN. A different control from TONE below: this picks the radio frequency, TONE picks the audio pitch of the decoded note.';
const VOL_TOOLTIP = 'Speaker playback level — applies live, doesn\u2019t affect the decoder.';
const TONE_TOOLTIP = 'Tune to the pitch of the CW note you\u2019re hearing. Restart AUDIO IN to apply.';

const isFrequency = (n: number) => Number.isInteger(n) && n >= 0 && n <= MAX_FREQ_HZ;

/** The Morse panel's live box while listening: meter, source controls, tone and transcript. */
export function MorseLive({ state, store }: { state: RadioState; store: RadioStore }) {
  const { tonePresent, level, decodedWpm, transcript } = state;
  return (
    <div className="morse__live" data-testid="morse-live">
      <div className="morse__meter">
        <span
          className={`morse__lamp${tonePresent ? ' morse__lamp--on' : ''}`}
          title={tonePresent ? 'Tone detected' : 'No tone'}
          data-testid="morse-lamp"
        />
        <span className="morse__bar">
          <span
            className="morse__bar-fill"
            style={{ width: `${Math.round(level * 100)}%` }}
            data-testid="morse-level"
          />
        </span>
        <span className="morse__speed" data-testid="morse-speed">
          {decodedWpm > 0 ? `${Math.round(decodedWpm)} WPM` : '— WPM'}
        </span>
      </div>
      {state.source === 'mic' ? (
        <label className="morse__row">
          <span className="morse__label">INPUT</span>
          <select
            className="dark-select"
            value={state.device}
            title={INPUT_TOOLTIP}
            onFocus={store.fetchDevices}
            onChange={(e) => store.setDevice(e.target.value)}
            data-testid="morse-input"
          >
            <option value="">System default input</option>
            {state.devices.map((d) => (
              <option key={d} value={d}>
                {d}
              </option>
            ))}
          </select>
        </label>
      ) : (
        <>
          <label className="morse__row">
            <span className="morse__label">FREQ</span>
            <NumberBox
              step={1000}
              min={0}
              value={state.frequency}
              title={FREQ_TOOLTIP}
              accepts={isFrequency}
              onValue={store.setFrequency}
              data-testid="morse-freq"
            />
            <span className="morse__readout">{`${(state.frequency / 1_000_000).toFixed(3)} MHz`}</span>
          </label>
          <label className="morse__row">
            <span className="morse__label">VOL</span>
            <input
              type="range"
              min={0}
              max={1}
              step={0.05}
              value={state.volume}
              title={VOL_TOOLTIP}
              onChange={(e) => store.setVolume(Number(e.target.value))}
              data-testid="morse-vol"
            />
            <span className="morse__readout">{`${Math.round(state.volume * 100)}%`}</span>
          </label>
        </>
      )}
      <label className="morse__row">
        <span className="morse__label">TONE</span>
        <input
          type="range"
          min={400}
          max={1200}
          step={10}
          value={state.tone}
          title={TONE_TOOLTIP}
          onChange={(e) => store.setTone(Number(e.target.value))}
          data-testid="morse-tone"
        />
        <span className="morse__readout">{`${state.tone} Hz`}</span>
      </label>
      <div
        className={`morse__transcript${transcript === '' ? ' morse__transcript--empty' : ''}`}
        data-testid="morse-transcript"
      >
        {transcript === '' ? 'listening for a tone…' : transcript}
      </div>
      <div className="morse__foot">
        <span className="morse__hint">speed inferred from timing — nothing configured</span>
        <button type="button" className="morse__btn" onClick={store.clearTranscript} data-testid="morse-clear">
          CLEAR
        </button>
      </div>
    </div>
  );
}
