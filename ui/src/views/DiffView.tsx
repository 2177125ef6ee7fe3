import { useMemo, useState } from 'react';
import { cachedSideBySide, type Piece } from '../compare/diff';
import { authorText, measureText, type Run, type RunReply } from '../compare/model';
import '../widgets/darkSelect.css';

const GRAIN_NOTE = {
  words: null,
  lines: 'These replies differ too much to align word by word; they are aligned by lines.',
  none: 'These replies differ too much to align; each is shown whole.',
} as const;

/** Two replies of a run, chosen by their strips, side by side with the words that differ marked. */
export function DiffView({ run }: { run: Run }) {
  const [left, setLeft] = useState(0);
  const [right, setRight] = useState(1);
  const a = run.replies[Math.min(left, run.replies.length - 1)];
  const b = run.replies[Math.min(right, run.replies.length - 1)];
  // Once per choice: typing elsewhere on the page re-renders without diffing again.
  const diff = useMemo(() => cachedSideBySide(a.text, b.text), [a.text, b.text]);
  return (
    <section className="diff" aria-label="Diff of two replies" data-testid="diff">
      <div className="diff__columns">
        <Column
          label="Left reply"
          replies={run.replies}
          index={left}
          onPick={setLeft}
          reply={a}
          pieces={diff.left}
          side="left"
        />
        <Column
          label="Right reply"
          replies={run.replies}
          index={right}
          onPick={setRight}
          reply={b}
          pieces={diff.right}
          side="right"
        />
      </div>
      {GRAIN_NOTE[diff.grain] && (
        <p className="diff__note" data-testid="diff-note">
          {GRAIN_NOTE[diff.grain]}
        </p>
      )}
    </section>
  );
}

function Column(props: {
  label: string;
  replies: RunReply[];
  index: number;
  onPick: (i: number) => void;
  reply: RunReply;
  pieces: Piece[];
  side: 'left' | 'right';
}) {
  const { reply: r } = props;
  return (
    <div className="diff__column" data-testid={`diff-${props.side}`}>
      <select
        className="dark-select diff__pick"
        aria-label={props.label}
        value={props.index}
        onChange={(e) => props.onPick(Number(e.target.value))}
        data-testid={`diff-pick-${props.side}`}
      >
        {props.replies.map((reply, i) => (
          <option key={i} value={i}>
            {authorText(reply)}
          </option>
        ))}
      </select>
      <p className="diff__measures" data-testid="diff-measures">
        TTFT {measureText(r.ttftMs, ' ms')} · {measureText(r.tokensPerSecond, ' t/s', 1)} · {r.promptTokens} in ·{' '}
        {r.completionTokens} out · {r.totalTokens} total
      </p>
      <div className="diff__text">
        {props.pieces.map((p, i) =>
          p.kind === 'same' ? (
            <span key={i}>{p.text}</span>
          ) : p.kind === 'added' ? (
            <ins key={i} className="diff__added">
              {p.text}
            </ins>
          ) : (
            <del key={i} className="diff__removed">
              {p.text}
            </del>
          ),
        )}
      </div>
    </div>
  );
}
