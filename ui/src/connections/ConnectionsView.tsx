import type { DetectionMap } from '../console/model';
import {
  BuildingMark,
  ChevronDown,
  ChevronUp,
  CloseMark,
  Dot,
  KeyMark,
  LockMark,
  RefreshMark,
  ScanMark,
  Spinner,
  TickMark,
} from '../views/icons';
import { IntegrityBox } from './IntegrityBox';
import {
  canSendTest,
  foundChip,
  KEY_ROWS,
  keyRow,
  logTone,
  deliveryLine,
  WEBHOOK_PROVIDER,
  WEBHOOK_URL_FLASH,
  type ConnectionsState,
  type KeyRowEntry,
} from './model';
import { ScanSquelch } from './ScanSquelch';
import type { ConnectionsApi, ConnectionsStore } from './store';
import { useConnectionsStore } from './useConnectionsStore';
import './ConnectionsView.css';

interface Props {
  applyLocalDetection: (found: DetectionMap) => void;
  api?: ConnectionsApi;
}

/** The PROFILE view: detection, model-file hashing, vault values and enterprise controls. */
export function ConnectionsView({ applyLocalDetection, api }: Props) {
  const [state, store] = useConnectionsStore(applyLocalDetection, api);
  return (
    <div className="conn" data-testid="connections">
      <Detection state={state} store={store} />
      <IntegrityBox hash={state.hash} store={store} />
      <ApiKeys state={state} store={store} />
      <EnterpriseControls state={state} store={store} />
    </div>
  );
}

type Part = { state: ConnectionsState; store: ConnectionsStore };

function Detection({ state, store }: Part) {
  return (
    <section className="conn__section" data-testid="detection">
      <div className="conn__section-head">
        <h2 className="conn__title">
          <ScanMark size={15} /> Environment Detection
        </h2>
        <button
          type="button"
          className="conn__button conn__button--green"
          disabled={state.scanning}
          onClick={() => void store.scan()}
          data-testid="detect-button"
        >
          {state.scanning ? (
            <>
              <Spinner /> SCANNING…
            </>
          ) : (
            'DETECT ENVIRONMENT'
          )}
        </button>
      </div>
      <p className="conn__text">
        Checks this machine for the four well-known model servers — Ollama, LM Studio, vLLM and Text Gen WebUI — on
        their usual ports.
      </p>
      {state.scanned && (
        <>
          <ScanSquelch found={state.found} scanning={state.scanning} />
          <div className="conn__scan-log" data-testid="scan-log" role="log">
            {state.scanLog.map((line, i) => (
              <div key={i} className={`conn__log-line conn__log-line--${logTone(line)}`}>
                {line}
              </div>
            ))}
          </div>
          {Object.keys(state.found).length > 0 && (
            <div className="conn__chips">
              {Object.entries(state.found).map(([id, entry]) => (
                <span key={id} className="conn__found" data-testid={`found-${id}`}>
                  <Dot color="#22c55e" pulse glow />
                  {foundChip(id, entry)}
                </span>
              ))}
            </div>
          )}
        </>
      )}
    </section>
  );
}

function ApiKeys({ state, store }: Part) {
  return (
    <section className="conn__section" data-testid="api-keys">
      <div className="conn__section-head">
        <button
          type="button"
          className="conn__toggle"
          aria-expanded={state.keysOpen}
          onClick={() => store.toggleKeys()}
          data-testid="keys-toggle"
        >
          <KeyMark size={15} />
          <span className="conn__title">API Keys</span>
          {state.keysOpen ? <ChevronUp /> : <ChevronDown />}
        </button>
        <button
          type="button"
          className="conn__button"
          disabled={state.loading}
          onClick={() => void store.refreshHints()}
          data-testid="keys-refresh"
        >
          <RefreshMark className={state.loading ? 'spinner' : undefined} /> REFRESH
        </button>
      </div>
      <p className="conn__text">
        Each row keeps one local server's address (for example http://localhost:11434) in the system keyring; an address
        on this machine also gives that server's channel its port, armed as a scan would. Values are encrypted at rest
        and never visible after saving. Paste a new value to replace the stored one.
      </p>
      {state.keysOpen && (
        <div className="conn__keys">
          {state.keyError && (
            <p className="conn__error conn__error--box" data-testid="key-error">
              {state.keyError}
            </p>
          )}
          {state.loading ? (
            <p className="conn__text conn__loading" data-testid="keys-loading">
              <Spinner /> Loading credentials…
            </p>
          ) : (
            KEY_ROWS.map((entry) => <KeyRow key={entry.provider} entry={entry} state={state} store={store} />)
          )}
        </div>
      )}
    </section>
  );
}

function KeyRow({ entry, state, store }: Part & { entry: KeyRowEntry }) {
  const row = keyRow(state, entry);
  const save = () => void store.saveKey(entry.provider);
  return (
    <div className={`conn__key${row.detected ? ' conn__key--detected' : ''}`} data-testid={`key-${entry.provider}`}>
      <div className="conn__key-head">
        <span className="conn__chip" style={{ color: entry.accent, borderColor: entry.accent }}>
          {entry.label}
        </span>
        {row.stored && (
          <span className="conn__mark conn__mark--stored">
            <TickMark /> STORED
          </span>
        )}
        {row.detected && <span className="conn__mark conn__mark--detected">DETECTED</span>}
        <span className="conn__spacer" />
        {row.stored && (
          <button
            type="button"
            className="conn__button conn__button--danger"
            onClick={() => void store.deleteKey(entry.provider)}
            data-testid={`key-delete-${entry.provider}`}
          >
            DELETE
          </button>
        )}
      </div>
      {row.hint !== null ? (
        <div className="conn__hint">
          <code data-testid={`key-hint-${entry.provider}`}>{row.hint}</code>
          <span className="conn__badge">
            <LockMark /> KEYCHAIN
          </span>
        </div>
      ) : (
        <p className="conn__note">No key stored for this provider.</p>
      )}
      {state.endpointNotes[entry.provider] && (
        <p
          className={state.endpointNotes[entry.provider].ok ? 'conn__note' : 'conn__error'}
          role="status"
          data-testid={`key-port-${entry.provider}`}
        >
          {state.endpointNotes[entry.provider].message}
        </p>
      )}
      <form
        className="conn__row"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <input
          className="conn__input conn__input--mono"
          type="text"
          placeholder={row.placeholder}
          aria-label={`${entry.label} value`}
          value={state.drafts[entry.provider] ?? ''}
          onChange={(e) => store.setDraft(entry.provider, e.target.value)}
          data-testid={`key-field-${entry.provider}`}
        />
        <button
          type="submit"
          className="conn__button conn__button--green"
          disabled={!row.canSave}
          data-testid={`key-save-${entry.provider}`}
        >
          {row.button}
        </button>
      </form>
    </div>
  );
}

function EnterpriseControls({ state, store }: Part) {
  const authHint = state.hints[WEBHOOK_PROVIDER] ?? null;
  const authDraft = state.drafts[WEBHOOK_PROVIDER] ?? '';
  return (
    <section className="conn__section" data-testid="enterprise">
      <h2 className="conn__title">
        <BuildingMark size={15} /> Enterprise Controls
      </h2>
      <p className="conn__text">SIEM audit trail and a custom port blocklist for corporate IT.</p>
      {state.settingsError && (
        <p className="conn__error" data-testid="settings-error">
          {state.settingsError}
        </p>
      )}
      <div className="conn__box" data-testid="siem-webhook">
        <h3 className="conn__box-title">SIEM Webhook</h3>
        <p className="conn__text">
          Every blocked injection attempt and blocked outbound port gets POSTed here as JSON — Splunk HEC, Datadog, or
          any receiver that takes a webhook. The shield already blocks the threat for free; this is what pages your
          security team when it happens.
        </p>
        <form
          className="conn__row"
          onSubmit={(e) => {
            e.preventDefault();
            store.saveWebhookUrl();
          }}
        >
          <input
            className="conn__input conn__input--mono"
            type="text"
            placeholder="https://splunk.example.com:8088/services/collector/event"
            aria-label="Webhook address"
            value={state.webhookUrl}
            onChange={(e) => store.setWebhookUrl(e.target.value)}
            data-testid="webhook-url"
          />
          <button type="submit" className="conn__button" data-testid="webhook-save">
            {state.savedFlash[WEBHOOK_URL_FLASH] ? 'SAVED' : 'SAVE'}
          </button>
        </form>
        {state.savedFlash[WEBHOOK_URL_FLASH] && (
          <p className="conn__note" role="status" data-testid="webhook-saved">
            {state.webhookUrl === ''
              ? 'Saved — forwarding is off.'
              : 'Saved — blocked injections and blocked ports are forwarded here as they happen.'}
          </p>
        )}
        {authHint !== null ? (
          <div className="conn__hint" data-testid="webhook-auth-stored">
            <code>{authHint}</code>
            <span className="conn__badge">
              <LockMark /> KEYCHAIN
            </span>
            <button
              type="button"
              className="conn__button conn__button--danger"
              onClick={() => void store.deleteKey(WEBHOOK_PROVIDER)}
              data-testid="webhook-auth-delete"
            >
              DELETE
            </button>
          </div>
        ) : (
          <form
            className="conn__row"
            onSubmit={(e) => {
              e.preventDefault();
              void store.saveKey(WEBHOOK_PROVIDER);
            }}
          >
            <input
              className="conn__input conn__input--mono"
              type="password"
              autoComplete="off"
              placeholder="Auth header value, e.g. Splunk <hec-token> or Bearer <token>"
              aria-label="Webhook authorisation value"
              value={authDraft}
              onChange={(e) => store.setDraft(WEBHOOK_PROVIDER, e.target.value)}
              data-testid="webhook-auth"
            />
            <button
              type="submit"
              className="conn__button"
              disabled={authDraft.trim() === ''}
              data-testid="webhook-auth-save"
            >
              {state.savedFlash[WEBHOOK_PROVIDER] ? 'SAVED!' : 'SAVE AUTH'}
            </button>
          </form>
        )}
        <p className="conn__note">Auth value is optional — leave it out for a receiver that doesn&apos;t need one.</p>
        {deliveryLine(state.delivery, state.webhookUrl) !== null && (
          <p
            className={state.delivery?.last?.ok === false ? 'conn__error' : 'conn__note'}
            data-testid="webhook-last-delivery"
          >
            {deliveryLine(state.delivery, state.webhookUrl)}
          </p>
        )}
        <div className="conn__row conn__row--test">
          <button
            type="button"
            className="conn__button conn__button--amber"
            disabled={!canSendTest(state)}
            onClick={() => void store.sendTestEvent()}
            data-testid="webhook-test"
          >
            {state.testState === 'sending' ? (
              <>
                <Spinner /> SENDING
              </>
            ) : (
              'SEND TEST EVENT'
            )}
          </button>
          {state.testState === 'ok' && (
            <span className="conn__delivered" data-testid="webhook-delivered">
              <TickMark /> Delivered
            </span>
          )}
          {state.testState === 'error' && (
            <span className="conn__error" data-testid="webhook-error">
              {state.testError}
            </span>
          )}
        </div>
      </div>
      <div className="conn__box" data-testid="port-blocklist">
        <h3 className="conn__box-title">Custom Port Blocklist</h3>
        <p className="conn__text">
          Ports below are refused by the Port Director on top of the built-in list — before the socket opens, on every
          dispatch, exactly like the standard blocklist.
        </p>
        <div className="conn__row">
          <input
            className="conn__input conn__input--port"
            type="number"
            min={1}
            max={65535}
            placeholder="e.g. 3389"
            aria-label="Port to block"
            value={state.portDraft}
            onChange={(e) => store.setPortDraft(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') store.addPort();
            }}
            data-testid="port-field"
          />
          <button
            type="button"
            className="conn__button conn__button--danger"
            disabled={state.portDraft.trim() === ''}
            onClick={() => store.addPort()}
            data-testid="port-add"
          >
            ADD
          </button>
        </div>
        {state.customPorts.length === 0 ? (
          <p className="conn__note" data-testid="ports-none">
            No custom ports blocked — the built-in list still applies.
          </p>
        ) : (
          <div className="conn__chips" data-testid="port-chips">
            {state.customPorts.map((port) => (
              <span key={port} className="conn__port" data-testid="port-chip">
                {port}
                <button
                  type="button"
                  className="conn__port-remove"
                  aria-label={`Unblock port ${port}`}
                  onClick={() => store.removePort(port)}
                >
                  <CloseMark size={10} />
                </button>
              </span>
            ))}
          </div>
        )}
      </div>
    </section>
  );
}
