import { useState, type InputHTMLAttributes } from 'react';

/**
 * A number box that lets the operator type freely: values it accepts apply at once,
 * and leaving the box puts back the value in force. The half-typed text is the box's
 * own, not the page's state.
 */
export function NumberBox({
  value,
  onValue,
  accepts,
  onCommit,
  ...rest
}: {
  value: number;
  onValue: (n: number) => void;
  accepts: (n: number) => boolean;
  onCommit?: (text: string) => void;
} & Omit<InputHTMLAttributes<HTMLInputElement>, 'value' | 'onChange'>) {
  const [draft, setDraft] = useState<string | null>(null);
  return (
    <input
      type="number"
      {...rest}
      value={draft ?? String(value)}
      onChange={(e) => {
        setDraft(e.target.value);
        const n = e.target.value.trim() === '' ? NaN : Number(e.target.value);
        if (Number.isFinite(n) && accepts(n)) onValue(n);
      }}
      onBlur={() => {
        if (draft !== null) onCommit?.(draft);
        setDraft(null);
      }}
    />
  );
}
