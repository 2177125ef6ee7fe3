import { CHANNEL_BY_ID, channelModel, modelFallbackNote, type ChannelId, type ChannelState } from '../console/model';
import type { ConsoleStore } from '../console/store';
import './ModelPicker.css';

/**
 * The models the channel's server lists, to pick the one its requests, reviews and
 * unloading use; with a note when the chosen one is gone and the first stands in.
 * Shown on the strip and in the chip's menu.
 */
export function ModelPicker({
  id,
  channel,
  store,
  place,
}: {
  id: ChannelId;
  channel: ChannelState;
  store: ConsoleStore;
  place: 'strip' | 'chip';
}) {
  const models = channel.localModels ?? [];
  const note = modelFallbackNote(channel);
  const suffix = place === 'strip' ? id : `${place}-${id}`;
  return (
    <>
      {models.length > 1 && (
        <select
          className="model-pick"
          aria-label={`${CHANNEL_BY_ID[id].label} model`}
          value={channelModel(channel)}
          onChange={(e) => store.chooseModel(id, e.target.value)}
          data-testid={`model-pick-${suffix}`}
        >
          {models.map((m) => (
            <option key={m} value={m}>
              {m}
            </option>
          ))}
        </select>
      )}
      {note && (
        <div className="model-pick__note" role="status" data-testid={`model-note-${suffix}`}>
          {note}
        </div>
      )}
    </>
  );
}
