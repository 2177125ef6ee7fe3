// Comparing models as plain data: the kept run of one send, the blind ballot drawn
// from it, the vote it yields, the leaderboard's readouts and the export files.
// No React and no bridge here.
import { csvField } from '../store/csv';
import { CHANNEL_BY_ID, type ChannelId } from '../console/model';

export type ReplyState = 'done' | 'stopped' | 'withheld' | 'error';
export type ReviewVerdict = 'pass' | 'fail' | '';

/** One target's outcome of a send, with the measures the console took. */
export interface RunReply {
  channel: ChannelId;
  /** The server's model name, which votes are cast for. */
  model: string;
  text: string;
  state: ReplyState;
  error?: string;
  review: ReviewVerdict;
  ttftMs: number | null;
  tokensPerSecond: number | null;
  promptTokens: number;
  completionTokens: number;
  totalTokens: number;
  durationMs: number | null;
}

/** One send's outcome, kept once every target has finished. */
export interface Run {
  id: string;
  /** Milliseconds since the epoch. */
  at: number;
  prompt: string;
  tag: string;
  replies: RunReply[];
}

export type VoteOutcome = 'best' | 'tie' | 'bad';

export interface Vote {
  runId: string;
  at: number;
  outcome: VoteOutcome;
  /** Present only for "best". */
  winner?: string;
  /** The shown replies' models, in the order they were shown. */
  models: string[];
  /** Models whose reply named its own model. */
  selfNamed: string[];
}

export interface KeptRun extends Run {
  vote: Vote | null;
}

export interface RunsList {
  runs: KeptRun[];
  tags: string[];
}

export interface LeaderRow {
  model: string;
  rating: number;
  low: number;
  high: number;
  rank: number;
  votes: number;
  wins: number;
  ties: number;
  medianTtftMs: number | null;
  medianTokensPerSecond: number | null;
}

export interface Leaderboard {
  votes: number;
  models: LeaderRow[];
}

export const TAG_MAX = 40;
export const RUN_ID_MAX = 64;
export const MAX_SHOWN = 6;

/** The tag as the store accepts it: trimmed, at most 40 characters (whole characters). */
export const cleanTag = (tag: string) => Array.from(tag.trim()).slice(0, TAG_MAX).join('');

/** "run_" + milliseconds + "_" + eight base-36 characters: unique enough for one machine. */
export function newRunId(nowMs: number, random: () => number): string {
  let tail = '';
  for (let i = 0; i < 8; i++) tail += Math.floor(random() * 36).toString(36);
  return `run_${nowMs}_${tail}`;
}

// ---- the blind ballot ------------------------------------------------------------------

/** Replies a voter can judge: finished (or stopped) with some text. */
export const votableReplies = (run: Pick<Run, 'replies'>) =>
  run.replies.filter((r) => (r.state === 'done' || r.state === 'stopped') && r.text.trim() !== '');

/** A vote needs two replies with text to compare. */
export const canVote = (run: Pick<Run, 'replies'> | null) => run !== null && votableReplies(run).length >= 2;

export interface BallotEntry {
  /** "A", "B", … in the order shown. */
  letter: string;
  reply: RunReply;
  /** The reply names its own model, which can give the voter a hint. */
  selfNamed: boolean;
}

/** Fisher–Yates with the given random source. */
export function shuffled<T>(items: readonly T[], random: () => number): T[] {
  const out = [...items];
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.min(i, Math.floor(random() * (i + 1)));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

/** The names a reply could use for its model: the whole name, without a path, without a tag. */
function modelNames(model: string): string[] {
  const whole = model.trim().toLowerCase();
  const base = whole.slice(whole.lastIndexOf('/') + 1);
  const untagged = base.split(':')[0];
  const noFile = untagged.replace(/\.gguf$/, '');
  // Short derived names ("a", "7b") would match ordinary words.
  return [...new Set([whole, base, untagged, noFile])].filter((n, i) => n !== '' && (i === 0 || n.length >= 3));
}

/** True when the reply mentions its own model by name (case does not matter). */
export function namesOwnModel(text: string, model: string): boolean {
  const haystack = text.toLowerCase();
  return modelNames(model).some((n) => haystack.includes(n));
}

/** The run's judgeable replies in a random order, lettered A, B, C… (at most six). */
export function drawBallot(run: Pick<Run, 'replies'>, random: () => number): BallotEntry[] {
  return shuffled(votableReplies(run), random)
    .slice(0, MAX_SHOWN)
    .map((reply, i) => ({
      letter: String.fromCharCode(65 + i),
      reply,
      selfNamed: namesOwnModel(reply.text, reply.model),
    }));
}

/** The vote for a ballot: `winner` is the chosen letter when the outcome is "best". */
export function voteFor(
  runId: string,
  ballot: readonly BallotEntry[],
  outcome: VoteOutcome,
  winner: string | null,
  at: number,
): Vote {
  const vote: Vote = {
    runId,
    at,
    outcome,
    models: ballot.map((b) => b.reply.model),
    selfNamed: [...new Set(ballot.filter((b) => b.selfNamed).map((b) => b.reply.model))],
  };
  if (outcome === 'best') {
    const entry = ballot.find((b) => b.letter === winner);
    if (entry) vote.winner = entry.reply.model;
  }
  return vote;
}

/** "OLLAMA · llama3:8b": who wrote a reply, shown once the ballot is revealed. */
export const authorText = (r: Pick<RunReply, 'channel' | 'model'>) => `${CHANNEL_BY_ID[r.channel].label} · ${r.model}`;

// ---- readouts --------------------------------------------------------------------------

const whole = (n: number) => String(Math.round(n));

/** "1094 (1031–1160)": the rating with its 95 % interval. */
export const ratingText = (row: Pick<LeaderRow, 'rating' | 'low' | 'high'>) =>
  `${whole(row.rating)} (${whole(row.low)}–${whole(row.high)})`;

/** A measure for a table cell: "—" when unknown. */
export function measureText(value: number | null | undefined, unit: string, digits = 0): string {
  return typeof value === 'number' && Number.isFinite(value) ? `${value.toFixed(digits)}${unit}` : '—';
}

// ---- export ----------------------------------------------------------------------------

const two = (n: number) => String(n).padStart(2, '0');

/** "20260105-140709" in local time, for the exported files' names. */
export function stamp(nowMs: number): string {
  const d = new Date(nowMs);
  return (
    `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}-` +
    `${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`
  );
}

export const exportNames = (nowMs: number) => ({
  runs: `runs-${stamp(nowMs)}.jsonl`,
  votes: `votes-${stamp(nowMs)}.csv`,
  leaderboard: `leaderboard-${stamp(nowMs)}.csv`,
});

/** Every run with its vote, one JSON object a line, each line ending in a line feed. */
export const runsJsonl = (runs: readonly KeptRun[]) => runs.map((r) => JSON.stringify(r) + '\n').join('');

const csvNumber = (v: number | null | undefined) => (typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
const csvLines = (header: string, rows: string[][]) => [header, ...rows.map((r) => r.join(','))].join('\n') + '\n';

export const VOTES_HEADER = 'Run,Voted,Tag,Prompt,Outcome,Winner,Models,Self-named';

/** One line per voted run: when, which prompt, the outcome and the models shown. */
export function votesCsv(runs: readonly KeptRun[]): string {
  const rows = runs
    .filter((r): r is KeptRun & { vote: Vote } => r.vote !== null)
    .map((r) => [
      csvField(r.id),
      csvField(new Date(r.vote.at).toISOString()),
      csvField(r.tag),
      csvField(r.prompt),
      csvField(r.vote.outcome),
      csvField(r.vote.winner ?? ''),
      csvField(r.vote.models.join(' | ')),
      csvField(r.vote.selfNamed.join(' | ')),
    ]);
  return csvLines(VOTES_HEADER, rows);
}

export const LEADERBOARD_HEADER = 'Rank,Model,Rating,Low,High,Votes,Wins,Ties,Median TTFT ms,Median tokens per second';

export function leaderboardCsv(board: Leaderboard): string {
  const rows = board.models.map((m) => [
    String(m.rank),
    csvField(m.model),
    String(Math.round(m.rating)),
    String(Math.round(m.low)),
    String(Math.round(m.high)),
    String(m.votes),
    String(m.wins),
    String(m.ties),
    csvNumber(m.medianTtftMs),
    csvNumber(m.medianTokensPerSecond),
  ]);
  return csvLines(LEADERBOARD_HEADER, rows);
}

// ---- reading the back end's answers ------------------------------------------------------

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const numOrNull = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

/** The leaderboard as answered; rows that are not records are left out. */
export function readLeaderboard(answer: unknown): Leaderboard {
  if (!isObject(answer)) return { votes: 0, models: [] };
  const rows = Array.isArray(answer.models) ? answer.models.filter(isObject) : [];
  return {
    votes: num(answer.votes),
    models: rows.map((m) => ({
      model: str(m.model),
      rating: num(m.rating),
      low: num(m.low),
      high: num(m.high),
      rank: num(m.rank),
      votes: num(m.votes),
      wins: num(m.wins),
      ties: num(m.ties),
      medianTtftMs: numOrNull(m.medianTtftMs),
      medianTokensPerSecond: numOrNull(m.medianTokensPerSecond),
    })),
  };
}

/** The kept runs as answered; the runs themselves are exported as the back end gave them. */
export function readRunsList(answer: unknown): RunsList {
  if (!isObject(answer)) return { runs: [], tags: [] };
  const runs = (Array.isArray(answer.runs) ? answer.runs.filter(isObject) : []) as unknown as KeptRun[];
  const tags = Array.isArray(answer.tags)
    ? answer.tags.filter((t): t is string => typeof t === 'string' && t !== '')
    : [];
  return { runs: runs.map((r) => ({ ...r, vote: isObject(r.vote) ? r.vote : null })), tags };
}
