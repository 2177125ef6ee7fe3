import { Component, lazy, Suspense, useEffect, useRef, useState, type ReactNode } from 'react';
import { useBackend } from '../backend';
import {
  ARCHIVES_NOTE,
  archivesShelf,
  CLOSE_TOOLTIP,
  DOC_FILES,
  docShelf,
  entryBody,
  entryHeading,
  isDocTab,
  mapsShelf,
  NO_BACKEND_ERROR,
  parseDocument,
  rootText,
  TABS,
  type ShelfText,
  type TabId,
} from '../reference/library';
import { libraryOf } from '../reference/shelves';
import { errorText } from '../store/errorText';
import { ChevronDown, CloseMark, Dot, RadioMark, Spinner } from './icons';
import { ArchiveMark, MapMark, MedicalMark, RecipeMark } from './libraryIcons';
import './ReferencePanel.css';

// The map library is large: it is loaded the first time a map is shown.
const OfflineMapView = lazy(() => import('../map/OfflineMapView'));

export const MAP_LOAD_FAILED = 'Map failed to load this file.';

const TAB_ICONS: Record<TabId, (p: { size?: number }) => ReactNode> = {
  maps: MapMark,
  medical: MedicalMark,
  recipes: RecipeMark,
  rf: RadioMark,
  archives: ArchiveMark,
};

/** Keeps a failure to load the map code inside the map's box. */
class MapBoundary extends Component<{ children: ReactNode }, { error: string | null }> {
  state = { error: null as string | null };
  static getDerivedStateFromError(e: unknown) {
    return { error: errorText(e) || MAP_LOAD_FAILED };
  }
  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <div className="map-view">
        <div className="map-view__error" role="alert" data-testid="map-error">
          {this.state.error}
        </div>
      </div>
    );
  }
}

function ShelfEmptyState({ tab, shelf }: { tab: TabId; shelf: ShelfText }) {
  const Icon = TAB_ICONS[tab];
  return (
    <div className="shelf" data-testid="shelf">
      <span className="shelf__icon">
        <Icon size={40} />
      </span>
      <div className="shelf__text">{shelf.text}</div>
      <pre className="shelf__hint">{shelf.hint}</pre>
    </div>
  );
}

function DocEntry({ element, index }: { element: unknown; index: number }) {
  const [open, setOpen] = useState(false);
  return (
    <div className={`doc-entry${open ? ' doc-entry--open' : ''}`} data-testid="doc-entry">
      <button type="button" className="doc-entry__head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className="doc-entry__title">{entryHeading(element, index)}</span>
        <ChevronDown className="doc-entry__chevron" />
      </button>
      {open && <pre className="doc-entry__body">{entryBody(element)}</pre>}
    </div>
  );
}

/** The offline library, sliding in from the right: map, documents and archives. */
export function ReferencePanel({ open, onClose }: { open: boolean; onClose: () => void }) {
  const backend = useBackend();
  const [library] = useState(() => libraryOf(backend));
  const [tab, setTab] = useState<TabId>('maps');
  const [root, setRoot] = useState('');
  const [docs, setDocs] = useState<string[]>([]);
  const [mapPath, setMapPath] = useState<string | null>(null);
  const [archives, setArchives] = useState<string[]>([]);
  const [doc, setDoc] = useState<unknown[] | null>(null);
  const [docError, setDocError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // Each opening and closing starts a new generation; answers of an older one are dropped.
  const generation = useRef(0);

  // Esc closes the panel from wherever the focus is, as the close button does.
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault();
      onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, onClose]);

  useEffect(() => {
    const mine = ++generation.current;
    const current = () => generation.current === mine;
    if (!open) {
      setDocs([]);
      setMapPath(null);
      setArchives([]);
      setDoc(null);
      setDocError(null);
      setLoading(false);
      return;
    }
    if (!library.hasDesktop()) {
      setError(NO_BACKEND_ERROR);
      return;
    }
    setLoading(true);
    setError(null);
    void (async () => {
      try {
        const answeredRoot = await library.ensureFolders();
        if (!current()) return;
        setRoot(answeredRoot);
        const shelves = await library.listShelves();
        if (!current()) return;
        setDocs(shelves.docs);
        setMapPath(shelves.mapPath);
        setArchives(shelves.archives);
      } catch (e) {
        if (current()) setError(errorText(e));
      } finally {
        if (current()) setLoading(false);
      }
    })();
  }, [open]);

  useEffect(() => {
    if (!open) return;
    if (!isDocTab(tab) || !docs.includes(DOC_FILES[tab])) {
      setDoc(null);
      setDocError(null);
      return;
    }
    const filename = DOC_FILES[tab];
    let current = true;
    library.readDoc(filename).then(
      (text) => {
        if (!current) return;
        const parsed = parseDocument(filename, text);
        if ('doc' in parsed) {
          setDoc(parsed.doc);
          setDocError(null);
        } else {
          setDoc(null);
          setDocError(parsed.error);
        }
      },
      (e) => {
        if (!current) return;
        setDoc(null);
        setDocError(errorText(e));
      },
    );
    return () => {
      current = false;
    };
  }, [open, tab, docs]);

  function body(): ReactNode {
    if (loading) {
      return (
        <div className="reference__loading">
          <Spinner /> Reading {rootText(root)}…
        </div>
      );
    }
    if (error !== null) {
      return (
        <div className="reference__error" role="alert" data-testid="reference-error">
          {error}
        </div>
      );
    }
    if (tab === 'maps') {
      if (mapPath === null) return <ShelfEmptyState tab={tab} shelf={mapsShelf(root)} />;
      return (
        <div className="reference__map">
          <MapBoundary key={mapPath}>
            <Suspense
              fallback={
                <div className="map-view map-view--loading">
                  <Spinner />
                </div>
              }
            >
              <OfflineMapView path={mapPath} />
            </Suspense>
          </MapBoundary>
          <div className="reference__path" data-testid="map-path">
            {mapPath}
          </div>
        </div>
      );
    }
    if (tab === 'archives') {
      if (archives.length === 0) return <ShelfEmptyState tab={tab} shelf={archivesShelf(root)} />;
      return (
        <div className="reference__archives">
          {archives.map((name) => (
            <div key={name} className="reference__archive" data-testid="archive">
              {name}
            </div>
          ))}
          <div className="reference__note">{ARCHIVES_NOTE}</div>
        </div>
      );
    }
    const filename = DOC_FILES[tab];
    if (docError !== null) {
      return (
        <div className="reference__error" role="alert" data-testid="doc-error">
          {`Could not read ${filename}: ${docError}`}
        </div>
      );
    }
    if (doc !== null && doc.length > 0) {
      return (
        <div className="reference__doc">
          {doc.map((element, i) => (
            <DocEntry key={`${tab}-${i}`} element={element} index={i} />
          ))}
        </div>
      );
    }
    return <ShelfEmptyState tab={tab} shelf={docShelf(tab, root)} />;
  }

  return (
    <aside
      className={`reference${open ? ' reference--open' : ''}`}
      aria-label="V.E.V.E.R. CORE"
      aria-hidden={!open}
      inert={!open}
      data-testid="reference-panel"
    >
      <header className="reference__head">
        <Dot color="#10b981" pulse={open} glow />
        <span className="reference__title">V.E.V.E.R. CORE</span>
        <span className="reference__spacer" />
        <button
          type="button"
          className="reference__close"
          title={CLOSE_TOOLTIP}
          aria-label="Close"
          onClick={onClose}
          data-testid="reference-close"
        >
          <CloseMark size={14} />
        </button>
      </header>
      <nav className="reference__tabs" role="tablist">
        {TABS.map(({ id, label }) => {
          const Icon = TAB_ICONS[id];
          return (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={tab === id}
              className={`reference__tab${tab === id ? ' reference__tab--on' : ''}`}
              onClick={() => setTab(id)}
              data-testid={`reference-tab-${id}`}
            >
              <Icon size={14} />
              <span>{label}</span>
            </button>
          );
        })}
      </nav>
      <div className="reference__body" data-testid="reference-body">
        {open && body()}
      </div>
    </aside>
  );
}
