import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { desktopBackend } from '../backend';
import { removeFakeBackend } from '../console/testSupport';
import { LeaderboardView } from '../views/LeaderboardView';
import { CompareBar } from './CompareBar';
import { installFakeRuns } from './fakeRuns';
import { board, reply, threeReplies } from './fixtures';
import { authorText, type RunReply } from './model';
import { compareApi, createCompareStore, NO_DESKTOP_RUNS, type CompareStore } from './store';

afterEach(() => {
  cleanup();
  removeFakeBackend();
});

const settle = () => act(async () => {});
const NOW = Date.UTC(2026, 0, 5, 14, 7, 9);

/** A comparison over the real bridge wrappers (answered by the fake), with downloads caught. */
function setUp(randoms: number[] = [0.9, 0.1, 0.5]) {
  const downloads: Array<{ name: string; type: string; text: string }> = [];
  let i = 0;
  const store = createCompareStore({
    ...compareApi(desktopBackend),
    offerDownload: (name, type, text) => void downloads.push({ name, type, text }),
    now: () => NOW,
    random: () => randoms[i++ % randoms.length],
  });
  return { store, downloads };
}

async function sent(store: CompareStore, replies: RunReply[] = threeReplies()) {
  await act(() => store.keepSend({ prompt: 'What is the capital of France?', at: NOW - 900, replies }));
}

const dialog = () => screen.getByRole('dialog', { name: 'BLIND VOTE' });
const entries = () => within(dialog()).getAllByTestId('ballot-entry');

describe('the blind vote', () => {
  it('stays disabled until a send has two replies with text', async () => {
    installFakeRuns();
    const { store } = setUp();
    render(<CompareBar store={store} />);
    const open = screen.getByRole('button', { name: 'BLIND VOTE' });
    expect(open).toHaveProperty('disabled', true);
    await sent(store, [reply('tgwui', 'a', 'only one'), reply('vllm', 'b', '', { state: 'error', error: 'down' })]);
    expect(open).toHaveProperty('disabled', true);
    await sent(store);
    expect(open).toHaveProperty('disabled', false);
  });

  it('shows the replies lettered and shuffled with who wrote them and their measures hidden', async () => {
    installFakeRuns();
    const { store } = setUp();
    render(<CompareBar store={store} />);
    await sent(store);
    fireEvent.click(screen.getByRole('button', { name: 'BLIND VOTE' }));

    const box = dialog();
    expect(box.getAttribute('aria-modal')).toBe('true');
    expect(document.activeElement).toBe(box);
    const shown = entries().map((e) => e.textContent ?? '');
    expect(entries().map((e) => e.getAttribute('data-letter'))).toEqual(['A', 'B', 'C']);
    // Not the strips' order, and no channel, model or measure anywhere in the dialog.
    expect(shown.map((t) => threeReplies().findIndex((r) => t.includes(r.text)))).not.toEqual([0, 1, 2]);
    for (const r of threeReplies()) expect(box.textContent).not.toContain(authorText(r));
    for (const hidden of ['TGWUI', 'OLLAMA', 'VLLM', 'alpha-7b', 'qwen', 'TTFT', 't/s'])
      expect(box.textContent).not.toContain(hidden);
    // The reply that names its own model is marked, and still on the ballot.
    const marked = entries().filter((e) => within(e).queryByTestId('names-model'));
    expect(marked.map((e) => e.textContent)).toEqual([expect.stringContaining('As llama3')]);
  });

  it('sends the vote for the chosen model with the shown order, then reveals who was who', async () => {
    const runs = installFakeRuns();
    const { store } = setUp();
    render(<CompareBar store={store} />);
    await sent(store);
    fireEvent.click(screen.getByRole('button', { name: 'BLIND VOTE' }));
    const reveal = within(dialog()).getByRole('button', { name: 'REVEAL' });
    expect(reveal).toHaveProperty('disabled', true);

    const byLetter = (l: string) => entries().find((e) => e.getAttribute('data-letter') === l)!;
    const modelOf = (l: string) => threeReplies().find((r) => byLetter(l).textContent!.includes(r.text))!.model;
    const shownModels = ['A', 'B', 'C'].map(modelOf);
    fireEvent.click(within(byLetter('B')).getByRole('button', { name: 'B IS BEST' }));
    await settle();

    expect(runs.fake.callsOf('runs_vote')).toEqual([
      {
        runId: store.getState().lastRun!.id,
        at: NOW,
        outcome: 'best',
        winner: modelOf('B'),
        models: shownModels,
        selfNamed: ['llama3:8b'],
      },
    ]);
    expect(runs.runs[0].vote?.winner).toBe(modelOf('B'));
    expect(within(dialog()).getByRole('button', { name: 'TIE' })).toHaveProperty('disabled', true);

    fireEvent.click(reveal);
    for (const letter of ['A', 'B', 'C']) {
      const r = threeReplies().find((x) => x.model === modelOf(letter))!;
      expect(within(byLetter(letter)).getByTestId('ballot-author').textContent).toContain(authorText(r));
    }
  });

  it.each([
    ['TIE', 'tie'],
    ['ALL BAD', 'bad'],
  ])('%s sends a vote without a winner', async (label, outcome) => {
    const runs = installFakeRuns();
    const { store } = setUp();
    render(<CompareBar store={store} />);
    await sent(store);
    fireEvent.click(screen.getByRole('button', { name: 'BLIND VOTE' }));
    fireEvent.click(within(dialog()).getByRole('button', { name: label }));
    await settle();
    const [vote] = runs.fake.callsOf('runs_vote');
    expect(vote.outcome).toBe(outcome);
    expect('winner' in vote).toBe(false);
    expect(within(dialog()).getByTestId('ballot-voted').textContent).toBe('Vote kept.');
  });

  it('shows the refusal when the run was never kept, and lets the voter choose again', async () => {
    const runs = installFakeRuns();
    const { store } = setUp();
    render(<CompareBar store={store} />);
    await sent(store);
    runs.runs.length = 0;
    fireEvent.click(screen.getByRole('button', { name: 'BLIND VOTE' }));
    fireEvent.click(within(dialog()).getByRole('button', { name: 'TIE' }));
    await settle();
    expect(within(dialog()).getByRole('alert').textContent).toBe(`No run ${store.getState().lastRun!.id}`);
    expect(within(dialog()).getByRole('button', { name: 'TIE' })).toHaveProperty('disabled', false);
    expect(within(dialog()).getByRole('button', { name: 'REVEAL' })).toHaveProperty('disabled', true);
  });

  it('closes on Esc and gives the focus back', async () => {
    installFakeRuns();
    const { store } = setUp();
    render(<CompareBar store={store} />);
    await sent(store);
    const open = screen.getByRole('button', { name: 'BLIND VOTE' });
    open.focus();
    fireEvent.click(open);
    fireEvent.keyDown(within(dialog()).getAllByRole('button')[1], { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(open);
  });
});

describe('the blind vote keeps the focus', () => {
  it('in the dialog while Tab moves it, either way round', async () => {
    installFakeRuns();
    const { store } = setUp();
    render(<CompareBar store={store} />);
    await sent(store);
    fireEvent.click(screen.getByRole('button', { name: 'BLIND VOTE' }));
    const stops = within(dialog())
      .getAllByRole('button')
      .filter((b) => !(b as HTMLButtonElement).disabled);
    const [first, last] = [stops[0], stops[stops.length - 1]];
    last.focus();
    fireEvent.keyDown(last, { key: 'Tab' });
    expect(document.activeElement).toBe(first);
    fireEvent.keyDown(first, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(last);
  });
});

describe('keeping runs', () => {
  it('keeps each send with the session tag; a refused keep is said under the composer', async () => {
    const runs = installFakeRuns();
    const { store } = setUp();
    render(<CompareBar store={store} />);
    fireEvent.change(screen.getByTestId('run-tag'), { target: { value: ' code ' } });
    await sent(store);
    expect(runs.fake.callsOf('runs_keep')).toEqual([{ run: { ...store.getState().lastRun, tag: 'code' } }]);
    expect(runs.runs[0].replies).toEqual(threeReplies());

    runs.fake.on('runs_keep', () => {
      throw 'Could not keep run: disk full';
    });
    await sent(store);
    expect(screen.getByTestId('keep-error').textContent).toBe('Run not kept: Could not keep run: disk full');
  });

  it('keeps nothing without the desktop, but the replies can still be compared', async () => {
    const { store } = setUp();
    render(<CompareBar store={store} />);
    await sent(store);
    expect(screen.queryByTestId('keep-error')).toBeNull();
    expect(screen.getByRole('button', { name: 'DIFF' })).toHaveProperty('disabled', false);
  });
});

describe('the diff of two replies', () => {
  it('compares the first two strips, then any two chosen, with their measures above', async () => {
    const { store } = setUp();
    render(<CompareBar store={store} />);
    await sent(store);
    fireEvent.click(screen.getByRole('button', { name: 'DIFF' }));
    const left = await screen.findByTestId('diff-left');
    const right = screen.getByTestId('diff-right');
    expect(within(left).getByTestId('diff-measures').textContent).toBe(
      'TTFT 120 ms · 42.5 t/s · 10 in · 20 out · 30 total',
    );

    fireEvent.change(screen.getByRole('combobox', { name: 'Right reply' }), { target: { value: '2' } });
    expect(within(right).getByTestId('diff-measures').textContent).toBe('TTFT — · — · 10 in · 20 out · 30 total');
    // "Paris is the capital of France." against "The capital of France is Paris."
    expect([...left.querySelectorAll('del')].map((d) => d.textContent)).toEqual(['Paris', 'is the ']);
    expect([...right.querySelectorAll('ins')].map((d) => d.textContent)).toEqual(['The', ' is Paris']);
  });
});

describe('the leaderboard page', () => {
  async function openBoard() {
    const runs = installFakeRuns(board());
    const { store, downloads } = setUp();
    render(<LeaderboardView store={store} />);
    await settle();
    return { runs, store, downloads };
  }

  it('ranks the models from the answer with their intervals and medians', async () => {
    const { runs } = await openBoard();
    const rows = screen.getAllByTestId('board-row').map((r) => [...r.querySelectorAll('td')].map((c) => c.textContent));
    expect(rows).toEqual([
      ['1', 'alpha-7b', '1094 (1031–1161)', '40', '30', '0', '120 ms', '42.5'],
      ['2', 'llama3:8b', '906 (839–969)', '40', '10', '0', '—', '—'],
    ]);
    expect(screen.getByTestId('board-lead').textContent).toMatch(/^40 votes — /);
    expect(runs.fake.callsOf('runs_leaderboard')).toEqual([{ seed: 1 }]);
  });

  it('filters by a tag in use', async () => {
    const runs = installFakeRuns(board());
    await act(() => desktopBackend.runsKeep({ id: 'r1', at: 1, prompt: 'p', tag: 'code', replies: [] }));
    const { store } = setUp();
    render(<LeaderboardView store={store} />);
    await settle();
    const select = screen.getByRole('combobox', { name: 'Filter by tag' });
    expect([...select.querySelectorAll('option')].map((o) => o.textContent)).toEqual(['ALL', 'code']);
    fireEvent.change(select, { target: { value: 'code' } });
    await settle();
    expect(runs.fake.callsOf('runs_leaderboard').at(-1)).toEqual({ tag: 'code', seed: 1 });
  });

  it('says so when there are no votes, or no desktop', async () => {
    installFakeRuns();
    const { store } = setUp();
    const { unmount } = render(<LeaderboardView store={store} />);
    await settle();
    expect(screen.getByTestId('board-empty')).toBeTruthy();
    unmount();
    removeFakeBackend();
    render(<LeaderboardView store={setUp().store} />);
    await settle();
    expect(screen.getByTestId('board-error').textContent).toBe(NO_DESKTOP_RUNS);
    expect(screen.getByRole('button', { name: /EXPORT RUNS/ })).toHaveProperty('disabled', true);
  });

  it('exports every kept run with its vote, the votes and the leaderboard as three files', async () => {
    const { runs, store, downloads } = await openBoard();
    await sent(store);
    await act(() =>
      desktopBackend.runsVote({
        runId: store.getState().lastRun!.id,
        at: NOW,
        outcome: 'best',
        winner: '=evil()',
        models: ['=evil()', 'alpha-7b, q4'],
        selfNamed: [],
      }),
    );
    fireEvent.click(screen.getByRole('button', { name: /EXPORT RUNS/ }));
    await settle();
    // One file at a time: the next is offered once the desktop has reported the one before.
    expect(downloads).toHaveLength(1);
    runs.fake.emit('download-saved', { path: '/home/op/Downloads/' + downloads[0].name });
    await settle();
    expect(downloads).toHaveLength(2);
    runs.fake.emit('download-saved', { error: 'Disk full' });
    await settle();
    runs.fake.emit('download-saved', { path: '/home/op/Downloads/' + downloads[2].name });
    await settle();

    expect(downloads.map((d) => [d.name, d.type])).toEqual([
      ['runs-' + stampOf(NOW) + '.jsonl', 'application/x-ndjson'],
      ['votes-' + stampOf(NOW) + '.csv', 'text/csv'],
      ['leaderboard-' + stampOf(NOW) + '.csv', 'text/csv'],
    ]);
    const lines = downloads[0].text.trimEnd().split('\n');
    expect(lines.map((l) => JSON.parse(l))).toEqual(runs.runs);
    expect(downloads[1].text.split('\n')[1]).toBe(
      `${store.getState().lastRun!.id},2026-01-05T14:07:09.000Z,,What is the capital of France?,best,'=evil(),"'=evil() | alpha-7b, q4",`,
    );
    expect(downloads[2].text.split('\n')[1]).toBe('1,alpha-7b,1094,1031,1161,40,30,0,120,42.5');
    expect(screen.getAllByTestId('board-export-note').map((n) => n.textContent)).toEqual([
      `Saved to /home/op/Downloads/${downloads[0].name}`,
      'Export failed: Disk full',
      `Saved to /home/op/Downloads/${downloads[2].name}`,
    ]);
    expect(screen.getByRole('button', { name: /EXPORT RUNS/ })).toHaveProperty('disabled', false);
  });

  it('forgets every run only after the confirmation', async () => {
    const { runs, store } = await openBoard();
    await sent(store);
    fireEvent.click(screen.getByRole('button', { name: /FORGET RUNS/ }));
    expect(screen.getByTestId('forget-confirm').textContent).toContain('Forget every kept run and vote?');
    fireEvent.click(screen.getByRole('button', { name: 'CANCEL' }));
    expect(runs.fake.callsOf('runs_forget')).toEqual([]);

    fireEvent.click(screen.getByRole('button', { name: /FORGET RUNS/ }));
    runs.setBoard({ votes: 0, models: [] });
    fireEvent.click(screen.getByRole('button', { name: /YES, FORGET/ }));
    await settle();
    expect(runs.fake.callsOf('runs_forget')).toEqual([{}]);
    expect(runs.runs).toEqual([]);
    expect(screen.getByTestId('board-empty')).toBeTruthy();
  });
});

function stampOf(ms: number) {
  const d = new Date(ms);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}`;
}
