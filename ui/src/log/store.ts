// The Operator's Log page's store: one LogState, changed only by the named operations
// below. Each answer of the back end merges into the state current when it arrives;
// a read that a newer read has overtaken is dropped.
import type { Backend } from '../backend';
import { readPracticeLog } from '../radio/practiceLog';
import { createStateCell, type Store } from '../store/createStore';
import { offerBlobDownload } from '../store/download';
import { errorText as message } from '../store/errorText';
import {
  createLogState,
  shownPracticeEntries,
  csvFileName,
  csvText,
  NO_DESKTOP_NOTICE,
  PAGE_SIZE,
  pageCount,
  type LogCategory,
  type LogState,
} from './model';

/** What the page needs: its part of the back end, a download and a clock. */
export interface LogApi extends Pick<
  Backend,
  'hasBackend' | 'readTelemetry' | 'deleteTelemetryEvent' | 'clearTelemetry' | 'telemetryFilePath' | 'onDownloadSaved'
> {
  /** Offers the text as a file download (the desktop shell saves it and reports where). */
  offerDownload(name: string, type: string, text: string): void;
  now(): number;
}

/** The page's needs met by the given back end and the browser. */
export function logApi(backend: Backend): LogApi {
  return {
    hasBackend: backend.hasBackend,
    readTelemetry: backend.readTelemetry,
    deleteTelemetryEvent: backend.deleteTelemetryEvent,
    clearTelemetry: backend.clearTelemetry,
    telemetryFilePath: backend.telemetryFilePath,
    onDownloadSaved: backend.onDownloadSaved,
    offerDownload: offerBlobDownload,
    now: () => Date.now(),
  };
}

export interface LogStore extends Store<LogState> {
  /** Reads the practice log, asks for the ledger path, loads page 0 and listens for saved downloads. */
  open(): void;
  close(): void;
  /** Reads the current page again with the current filters. */
  load(): Promise<void>;
  setCategory(category: LogCategory): void;
  setFilter(text: string): void;
  nextPage(): void;
  prevPage(): void;
  deleteRow(id: string): Promise<void>;
  askClearAll(): void;
  cancelClearAll(): void;
  confirmClearAll(): Promise<void>;
  /** Offers the rows on screen as a CSV file. */
  exportCsv(): void;
}

export function createLogStore(api: LogApi): LogStore {
  const cell = createStateCell(createLogState());
  const { update } = cell;
  const state = cell.getState;
  let readSeq = 0;
  let stopListening: (() => void) | undefined;
  let opened = false;

  async function load() {
    const seq = ++readSeq;
    update((s) => ({ ...s, loading: true, error: null }));
    if (!api.hasBackend()) {
      update((s) => ({ ...s, loading: false, rows: [], total: 0, error: NO_DESKTOP_NOTICE }));
      return;
    }
    const { page, filter, category } = state();
    try {
      const answer = await api.readTelemetry({
        offset: page * PAGE_SIZE,
        limit: PAGE_SIZE,
        modelFilter: filter || undefined,
        category: category === 'all' ? undefined : category,
      });
      if (seq !== readSeq) return;
      update((s) => ({ ...s, rows: answer.rows, total: answer.total, loading: false }));
    } catch (e) {
      if (seq !== readSeq) return;
      update((s) => ({ ...s, error: message(e), loading: false }));
    }
  }

  const store: LogStore = {
    getState: cell.getState,
    subscribe: cell.subscribe,
    open() {
      if (opened) return;
      opened = true;
      cell.replace(createLogState(shownPracticeEntries(readPracticeLog())));
      if (api.hasBackend()) {
        api.telemetryFilePath().then(
          (path) => update((s) => ({ ...s, ledgerPath: typeof path === 'string' && path ? path : null })),
          () => {},
        );
        stopListening = api.onDownloadSaved((outcome) =>
          update((s) => ({
            ...s,
            exportNote:
              'path' in outcome
                ? { text: `Saved to ${outcome.path}`, failed: false }
                : { text: `Export failed: ${outcome.error}`, failed: true },
          })),
        );
      }
      void load();
    },
    close() {
      opened = false;
      readSeq++;
      stopListening?.();
      stopListening = undefined;
    },
    load,
    setCategory(category) {
      if (category === state().category && state().page === 0) return;
      update((s) => ({ ...s, category, page: 0 }));
      void load();
    },
    setFilter(text) {
      update((s) => ({ ...s, filter: text, page: 0 }));
      void load();
    },
    nextPage() {
      if (state().page + 1 >= pageCount(state().total)) return;
      update((s) => ({ ...s, page: s.page + 1 }));
      void load();
    },
    prevPage() {
      if (state().page === 0) return;
      update((s) => ({ ...s, page: s.page - 1 }));
      void load();
    },
    async deleteRow(id) {
      if (state().deleting !== null) return;
      update((s) => ({ ...s, deleting: id }));
      try {
        await api.deleteTelemetryEvent(id);
        update((s) => ({
          ...s,
          rows: s.rows.filter((r) => r.id !== id),
          total: Math.max(0, s.total - 1),
        }));
      } catch (e) {
        update((s) => ({ ...s, error: message(e) }));
      } finally {
        update((s) => ({ ...s, deleting: null }));
      }
    },
    askClearAll() {
      if (state().total === 0) return;
      update((s) => ({ ...s, confirming: true }));
    },
    cancelClearAll() {
      update((s) => (s.clearing ? s : { ...s, confirming: false }));
    },
    async confirmClearAll() {
      if (!state().confirming || state().clearing) return;
      update((s) => ({ ...s, clearing: true }));
      try {
        await api.clearTelemetry();
        readSeq++; // a read still under way would bring the cleared rows back
        update((s) => ({ ...s, rows: [], total: 0, page: 0, loading: false }));
      } catch (e) {
        update((s) => ({ ...s, error: message(e) }));
      } finally {
        update((s) => ({ ...s, clearing: false, confirming: false }));
      }
    },
    exportCsv() {
      if (state().rows.length === 0) return;
      update((s) => ({ ...s, exportNote: null }));
      api.offerDownload(csvFileName(api.now()), 'text/csv', csvText(state().rows));
    },
  };
  return store;
}
