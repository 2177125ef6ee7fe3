import { filterOperatorName } from './operatorName';

export const NAME_TOOLTIP = 'Your name, stamped on this console. Stored on this machine only — nothing leaves it.';

export function OperatorNameField({ name, onChange }: { name: string; onChange: (name: string) => void }) {
  return (
    <label className="name-field">
      <span className="caption">YOUR NAME</span>
      <input
        className={`name-field__input${name ? ' name-field__input--set' : ''}`}
        type="text"
        placeholder="Type your name"
        title={NAME_TOOLTIP}
        value={name}
        spellCheck={false}
        autoComplete="off"
        onChange={(e) => onChange(filterOperatorName(e.target.value))}
        data-testid="operator-name"
      />
    </label>
  );
}
