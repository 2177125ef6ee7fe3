import { balanceColumns, EXPLAINER_ENTRIES, EXPLAINER_GROUPS, type ExplainerEntry } from './explainer';
import { ShieldMark } from './icons';
import { StripFlaggedToggle } from './StripFlaggedToggle';
import './ProtectionsView.css';

function ExplainerCard({ entry }: { entry: ExplainerEntry }) {
  return (
    <article className={`explainer-card explainer-card--${entry.accent}`}>
      <h4>
        <ShieldMark size={13} />
        {entry.title}
      </h4>
      <p>{entry.body}</p>
    </article>
  );
}

export function ProtectionsView() {
  return (
    <section className="protections" data-testid="protections-view">
      <span className="badge badge--caps">
        <ShieldMark /> Protection Layers
      </span>
      <h2 className="protections__title">What Each Protection Is Actually Doing For You</h2>
      <p className="protections__lead">
        Every layer of the Bastion Anvil stack explained — what it blocks, what it governs, and why it matters for your
        local agent environment.
      </p>
      <div className="protections__option" data-testid="shield-option">
        <StripFlaggedToggle />
        <p className="protections__option-text">
          The injection shield always removes invisible characters and folds look-alike letters. Phrasings that try to
          override the model are flagged and, by default, sent as typed; turn on STRIP FLAGGED to remove them before
          sending.
        </p>
      </div>
      <div className="explainer">
        <p className="explainer__lead">Detailed breakdown of the defenses running on your machine.</p>
        {EXPLAINER_GROUPS.map((group) => {
          const columns = balanceColumns(EXPLAINER_ENTRIES.filter((e) => e.group === group.id));
          return (
            <div key={group.id} className="explainer__group" data-testid={`explainer-${group.id}`}>
              <h3 className="explainer__heading">{group.heading}</h3>
              <p className="explainer__subtitle">{group.subtitle}</p>
              <div className="explainer__columns">
                {columns.map((column, i) => (
                  <div key={i} className="explainer__column">
                    {column.map((entry) => (
                      <ExplainerCard key={entry.title} entry={entry} />
                    ))}
                  </div>
                ))}
              </div>
            </div>
          );
        })}
      </div>
    </section>
  );
}
