// A channel's port, typed by the operator: on each strip, and in a chip's menu. The
// port is probed and armed by connectChannelPort; this file only shows the field and
// what came of it.
import { useState, type ReactNode } from 'react';
import { useBackend } from '../backend';
import { connectChannelPort, readPortText, type PortAnswer } from '../connections/channelPort';
import { CHANNEL_BY_ID, type ChannelId } from '../console/model';
import type { ConsoleStore } from '../console/store';
import './PortControl.css';

export function PortControl({ id, store, port }: { id: ChannelId; store: ConsoleStore; port?: number }) {
  const backend = useBackend();
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [answer, setAnswer] = useState<PortAnswer | null>(null);
  const label = CHANNEL_BY_ID[id].label;

  async function submit() {
    const read = readPortText(text);
    if (typeof read === 'string') {
      setAnswer({ ok: false, message: read });
      return;
    }
    setBusy(true);
    setAnswer(null);
    const result = await connectChannelPort(
      { backend, applyLocalDetection: (found) => store.applyLocalDetection(found) },
      id,
      read,
    );
    setBusy(false);
    setAnswer(result);
    if (result.ok) setText('');
  }

  return (
    <form
      className="portctl"
      data-testid={`port-control-${id}`}
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <div className="portctl__row">
        <input
          className="portctl__field"
          inputMode="numeric"
          placeholder={port === undefined ? 'port' : String(port)}
          aria-label={`${label} port`}
          value={text}
          onChange={(e) => setText(e.target.value)}
          data-testid={`port-field-${id}`}
        />
        <button type="submit" className="portctl__set" disabled={busy} data-testid={`port-set-${id}`}>
          {busy ? '…' : 'SET PORT'}
        </button>
      </div>
      {answer && (
        <p
          className={`portctl__note portctl__note--${answer.ok ? 'ok' : 'error'}`}
          role="status"
          data-testid={`port-note-${id}`}
        >
          {answer.message}
        </p>
      )}
    </form>
  );
}

const MENU_WIDTH = 250;

/** The chip's menu: a small button that opens the channel's port control below the chip. */
export function ChipPortMenu({
  id,
  store,
  port,
  children,
}: {
  id: ChannelId;
  store: ConsoleStore;
  port?: number;
  /** More of the channel's settings, shown under the port (the model picker). */
  children?: ReactNode;
}) {
  // Placed against the window, not the chip: the chip rail scrolls and would clip it.
  const [at, setAt] = useState<{ top: number; left: number } | null>(null);
  const open = at !== null;
  return (
    <>
      <button
        type="button"
        className="chip__btn chip__btn--menu"
        aria-expanded={open}
        aria-label={`${CHANNEL_BY_ID[id].label} port menu`}
        title="Set this channel's port"
        onClick={(e) => {
          const r = e.currentTarget.getBoundingClientRect();
          setAt(
            open
              ? null
              : {
                  top: r.bottom + 6,
                  left: Math.max(4, Math.min(r.right - MENU_WIDTH, window.innerWidth - MENU_WIDTH - 4)),
                },
          );
        }}
        data-testid={`chip-menu-${id}`}
      >
        ⋮
      </button>
      {open && (
        <div
          className="chip__menu"
          role="dialog"
          aria-label={`${CHANNEL_BY_ID[id].label} port`}
          style={{ top: at.top, left: at.left, width: MENU_WIDTH }}
          data-anvil-no-drag
          onKeyDown={(e) => {
            if (e.key === 'Escape') setAt(null);
          }}
          data-testid={`chip-port-menu-${id}`}
        >
          <PortControl id={id} store={store} port={port} />
          {children}
        </div>
      )}
    </>
  );
}
