import { memo } from 'react';
import { CHANNEL_BY_ID, isArmed, isTripped, type ChannelId, type ChannelState } from '../console/model';
import type { ConsoleStore } from '../console/store';
import { formatChipTokens } from './deckMath';
import { ModelPicker } from './ModelPicker';
import { ChipPortMenu } from './PortControl';
import { useSteady } from './useSteady';

type ChipTone = 'tripped' | 'paused' | 'active' | 'halted';
type ChipBorder = 'tripped' | 'waiting' | 'armed' | 'halted';

/** Colour of the chip's token count. */
export function chipTone(c: ChannelState): ChipTone {
  if (isTripped(c)) return 'tripped';
  if (!c.active) return 'halted';
  return c.paused ? 'paused' : 'active';
}

/** The chip's border: red glow tripped, amber waiting, green glow armed, red halted. */
export function chipBorder(c: ChannelState): ChipBorder {
  if (isTripped(c)) return 'tripped';
  if (!c.active) return 'halted';
  return c.paused || !isArmed(c) ? 'waiting' : 'armed';
}

/** Short enough for six chips in the top bar at 1280 px, and no two alike. */
export const CHIP_NAMES: Readonly<Record<ChannelId, string>> = {
  tgwui: 'TGWUI',
  local2: 'LOCAL2',
  local3: 'LOCAL3',
  ollama: 'OLLAMA',
  lmstudio: 'LMSTUDIO',
  vllm: 'VLLM',
};

export function chipName(id: ChannelId, c: ChannelState): string {
  return isTripped(c) ? 'CAP HIT' : CHIP_NAMES[id];
}

// How often a chip's token count is redrawn while replies stream.
const CHIP_FIGURE_MS = 1000;

// A chip draws again only when its own channel changes, or streaming starts or ends.
export const ChannelChip = memo(function ChannelChip({
  id,
  channel,
  streaming = false,
  store,
}: {
  id: ChannelId;
  channel: ChannelState;
  /** Whether any channel's reply streams. */
  streaming?: boolean;
  store: ConsoleStore;
}) {
  const halted = !channel.active;
  // Far up in the top bar: drawn with a strip's text, it would make the window repaint all
  // that lies between them. While any reply streams, every chip's count changes in the same
  // frame, once a second, and a stream's final count waits for that frame too unless it was
  // the last stream.
  const tokens = useSteady(channel.tokens, streaming, CHIP_FIGURE_MS, true);
  return (
    <div
      className={`chip chip--${chipBorder(channel)}`}
      style={{ '--hue': CHANNEL_BY_ID[id].hue } as React.CSSProperties}
      data-testid={`chip-${id}`}
    >
      <span className="chip__name">{chipName(id, channel)}</span>
      <span className={`chip__count chip__count--${chipTone(channel)}`}>{formatChipTokens(tokens)}</span>
      <button
        type="button"
        className="chip__btn"
        disabled={halted}
        aria-label={`${channel.paused ? 'Resume' : 'Pause'} ${CHANNEL_BY_ID[id].label}`}
        onClick={() => store.togglePause(id)}
      >
        {channel.paused ? '▶' : 'II'}
      </button>
      <button
        type="button"
        className="chip__btn chip__btn--kill"
        disabled={halted}
        aria-label={`Halt ${CHANNEL_BY_ID[id].label}`}
        onClick={() => store.killModel(id)}
      >
        X
      </button>
      <ChipPortMenu id={id} store={store} port={channel.localPort}>
        <ModelPicker id={id} channel={channel} store={store} place="chip" />
      </ChipPortMenu>
    </div>
  );
});
