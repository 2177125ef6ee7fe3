import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { desktopBackend, type TelemetryEvent } from '../backend';
import { PRACTICE_LOG_KEY as CW_PRACTICE_LOG_KEY } from '../radio/practiceLog';
import { installFakeBackend, removeFakeBackend } from '../console/testSupport';
import { OperatorsLogView } from './OperatorsLogView';
import { logApi } from './store';

afterEach(() => {
  cleanup();
  removeFakeBackend();
  localStorage.clear();
});

function row(i: number, over: Partial<TelemetryEvent> = {}): TelemetryEvent {
  return {
    id: `evt_${i}`,
    created_at: new Date(Date.UTC(2026, 0, 5, 14, 7, i % 60)).toISOString(),
    session_id: `session-${String(i).padStart(8, '0')}`,
    model: 'ollama',
    event_type: 'token_tick',
    tokens_consumed: 1000 + i,
    cost_usd: 0,
    rft_level: 2,
    wandb_mode: 'LOCAL',
    ...over,
  };
}

/** A ledger of `count` records served page by page as the back end does, newest first. */
function ledgerBackend(count: number, extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  let records = Array.from({ length: count }, (_, i) => row(count - i));
  const fake = installFakeBackend({
    read_telemetry: ({ offset, limit, modelFilter, category }) => {
      let kept = records;
      if (typeof modelFilter === 'string') kept = kept.filter((r) => r.model.includes(modelFilter));
      if (category === 'threats') kept = kept.filter((r) => r.event_type.endsWith('_blocked'));
      if (category === 'tokens') kept = kept.filter((r) => r.event_type === 'token_tick');
      return { rows: kept.slice(Number(offset), Number(offset) + Number(limit)), total: kept.length };
    },
    delete_telemetry_event: ({ id }) => {
      records = records.filter((r) => r.id !== id);
      return null;
    },
    clear_telemetry: () => {
      records = [];
      return null;
    },
    telemetry_file_path: () => '/home/op/.local/share/dev.bastionanvil.console/telemetry.jsonl',
    ...extra,
  });
  return { fake, records: () => records };
}

const settle = () => act(async () => {});
const text = (testId: string) => screen.getByTestId(testId).textContent;
const figureValues = () => screen.getAllByTestId('log-figure').map((f) => f.textContent);
const shownIds = () => screen.queryAllByTestId('log-row').map((r) => r.getAttribute('data-id'));
const button = (name: string) => screen.getByRole('button', { name });

async function renderLog(offer: Array<[string, string, string]> = []) {
  render(
    <OperatorsLogView
      api={{ ...logApi(desktopBackend), offerDownload: (...a) => void offer.push(a), now: () => 1767621000123 }}
    />,
  );
  await settle();
}

describe('the Operator’s Log page', () => {
  it('shows an empty ledger with 1 / 1, CSV and CLEAR ALL disabled and no pager', async () => {
    ledgerBackend(0);
    await renderLog();
    expect(text('log-lead')).toBe('0 entries — every exchange this rig has logged, on this machine only');
    expect(text('log-path')).toBe(
      ' Stored only on this machine — /home/op/.local/share/dev.bastionanvil.console/telemetry.jsonl',
    );
    expect(figureValues()).toEqual(['Total Records0', 'Page Tokens0', 'Page Cost0.000000', 'Page1 / 1']);
    expect(text('log-empty')).toBe(
      'No log entries yet.Every exchange a channel completes gets logged here automatically.',
    );
    expect((screen.getByTestId('log-csv') as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId('log-clear') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByTestId('log-range')).toBeNull();
  });

  it('pages 51 records: the second page holds one row, 51–51 of 51', async () => {
    const { fake } = ledgerBackend(51);
    await renderLog();
    expect(shownIds()).toHaveLength(50);
    expect(text('log-range')).toBe('1–50 of 51');
    expect((screen.getByTestId('log-prev') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByTestId('log-next'));
    await settle();
    expect(shownIds()).toEqual(['evt_1']);
    expect(text('log-range')).toBe('51–51 of 51');
    expect((screen.getByTestId('log-next') as HTMLButtonElement).disabled).toBe(true);
    expect(figureValues()[3]).toBe('Page2 / 2');
    expect(fake.callsOf('read_telemetry')).toEqual([
      { offset: 0, limit: 50 },
      { offset: 50, limit: 50 },
    ]);
  });

  it('shows a row as the operator reads it', async () => {
    ledgerBackend(0, {
      read_telemetry: () => ({
        rows: [
          row(1, {
            model: 'test',
            event_type: 'injection_blocked',
            tokens_consumed: 1234,
            cost_usd: 0.00012,
            rft_level: 3,
          }),
        ],
        total: 1,
      }),
    });
    await renderLog();
    const cells = within(screen.getByTestId('log-row'))
      .getAllByRole('cell')
      .map((c) => c.textContent);
    expect(cells.slice(1)).toEqual(['…00000001', 'test', 'injection_blocked', '1,234', '$0.00012000', '3', '']);
    expect(screen.getByTestId('log-row').querySelector('.oplog__traffic--threat')).not.toBeNull();
  });

  it('choosing THREATS on page 3 reads page 0 of the threats and counts threats on the page', async () => {
    const { fake } = ledgerBackend(160);
    await renderLog();
    fireEvent.click(screen.getByTestId('log-next'));
    await settle();
    fireEvent.click(screen.getByTestId('log-next'));
    await settle();
    expect(figureValues()[3]).toBe('Page3 / 4');
    fireEvent.click(button('THREATS'));
    await settle();
    expect(fake.callsOf('read_telemetry').at(-1)).toEqual({ offset: 0, limit: 50, category: 'threats' });
    expect(figureValues()[3]).toBe('Threats on Page0');
    expect(button('THREATS').getAttribute('aria-pressed')).toBe('true');
  });

  it('filters by model on every keystroke from page 0, leaving out an empty filter', async () => {
    const { fake } = ledgerBackend(3);
    await renderLog();
    const box = screen.getByTestId('log-filter');
    fireEvent.change(box, { target: { value: 'o' } });
    fireEvent.change(box, { target: { value: 'ol' } });
    fireEvent.change(box, { target: { value: '' } });
    await settle();
    expect(fake.callsOf('read_telemetry')).toEqual([
      { offset: 0, limit: 50 },
      { offset: 0, limit: 50, modelFilter: 'o' },
      { offset: 0, limit: 50, modelFilter: 'ol' },
      { offset: 0, limit: 50 },
    ]);
  });

  it('keeps the answer of the newest read when an older one arrives last', async () => {
    const answers: Array<(v: unknown) => void> = [];
    ledgerBackend(0, { read_telemetry: () => new Promise((resolve) => answers.push(resolve)) });
    await renderLog();
    fireEvent.change(screen.getByTestId('log-filter'), { target: { value: 'vllm' } });
    await settle();
    answers[1]({ rows: [row(2, { model: 'vllm' })], total: 1 });
    answers[0]({ rows: [row(1), row(3)], total: 2 });
    await settle();
    expect(shownIds()).toEqual(['evt_2']);
  });

  it('deletes one row without reading the page again', async () => {
    const { fake, records } = ledgerBackend(3);
    await renderLog();
    fireEvent.click(within(screen.getAllByTestId('log-row')[1]).getByTitle('Delete row'));
    await settle();
    expect(shownIds()).toEqual(['evt_3', 'evt_1']);
    expect(records().map((r) => r.id)).toEqual(['evt_3', 'evt_1']);
    expect(figureValues()[0]).toBe('Total Records2');
    expect(fake.callsOf('read_telemetry')).toHaveLength(1);
  });

  it.each([
    [
      'delete',
      () => fireEvent.click(screen.getAllByTitle('Delete row')[0]),
      'delete_telemetry_event',
      'Could not rewrite log: disk full',
    ],
    [
      'read',
      () => fireEvent.click(screen.getByTestId('log-next')),
      'read_telemetry',
      'Could not read log: Permission denied',
    ],
  ])('a failed %s shows the error in place of the rows', async (_, act_, command, error) => {
    const { fake } = ledgerBackend(60);
    await renderLog();
    fake.on(command, () => Promise.reject(error));
    act_();
    await settle();
    expect(text('log-error')).toBe(error);
    expect(shownIds()).toEqual([]);
  });

  it('clears everything only after confirmation', async () => {
    const { fake, records } = ledgerBackend(51);
    await renderLog();
    fireEvent.click(screen.getByTestId('log-clear'));
    expect(screen.getByTestId('log-confirm').textContent).toBe('Delete all 51 records? YES, DELETECANCEL');
    fireEvent.click(button('CANCEL'));
    expect(screen.queryByTestId('log-confirm')).toBeNull();
    expect(fake.callsOf('clear_telemetry')).toEqual([]);

    fireEvent.click(screen.getByTestId('log-clear'));
    fireEvent.click(screen.getByTestId('log-confirm-yes'));
    await settle();
    expect(fake.callsOf('clear_telemetry')).toEqual([{}]);
    expect(records()).toEqual([]);
    expect(shownIds()).toEqual([]);
    expect(figureValues()).toEqual(['Total Records0', 'Page Tokens0', 'Page Cost0.000000', 'Page1 / 1']);
    expect(screen.queryByTestId('log-confirm')).toBeNull();
  });

  it('exports the rows on screen and says where the desktop shell saved them', async () => {
    const { fake } = ledgerBackend(2);
    const offered: Array<[string, string, string]> = [];
    await renderLog(offered);
    fireEvent.click(screen.getByTestId('log-csv'));
    expect(offered).toHaveLength(1);
    const [name, type, csv] = offered[0];
    expect([name, type]).toEqual(['telemetry-1767621000123.csv', 'text/csv']);
    expect(csv.split('\n')).toEqual([
      'Logged,Log Entry,Callsign,Traffic,Tokens,Cost USD,RFT Level',
      '2026-01-05T14:07:02.000Z,00000002,Ollama,token_tick,1002,0.00000000,2',
      '2026-01-05T14:07:01.000Z,00000001,Ollama,token_tick,1001,0.00000000,2',
    ]);
    act(() => fake.emit('download-saved', { path: '/home/op/Downloads/telemetry-1767621000123.csv' }));
    expect(text('log-export-note')).toBe('Saved to /home/op/Downloads/telemetry-1767621000123.csv');
    act(() => fake.emit('download-saved', { error: 'Could not save telemetry-1.csv: No space left on device' }));
    expect(text('log-export-note')).toBe('Export failed: Could not save telemetry-1.csv: No space left on device');
  });

  it('lists the newest 20 practice sessions from storage with their scores', async () => {
    ledgerBackend(0);
    const entries = Array.from({ length: 25 }, (_, i) => ({
      wpm: 15 + i,
      attempted: 10,
      correct: i === 0 ? 10 : 9,
      id: `cw_${i}`,
      timestamp: new Date(2026, 0, 5, 14, 7 - (i % 7)).toISOString(),
    }));
    localStorage.setItem(CW_PRACTICE_LOG_KEY, JSON.stringify(entries));
    await renderLog();
    const shown = screen.getAllByTestId('log-practice-entry');
    expect(shown).toHaveLength(20);
    expect(shown[0].textContent).toBe('Jan 05, 02:07 PM15 WPM10/10 (100%)');
    expect(shown[0].querySelector('.oplog__score--perfect')).not.toBeNull();
    expect(shown[1].textContent).toBe('Jan 05, 02:06 PM16 WPM9/10 (90%)');
    expect(shown[1].querySelector('.oplog__score--perfect')).toBeNull();
  });

  it('passes over stored entries it cannot show', async () => {
    ledgerBackend(0);
    const good = { wpm: 20, attempted: 4, correct: 4, id: 'cw_1', timestamp: '2026-01-05T14:07:09.000Z' };
    localStorage.setItem(CW_PRACTICE_LOG_KEY, JSON.stringify([null, { wpm: '20' }, good, 7]));
    await renderLog();
    expect(
      screen.getAllByTestId('log-practice-entry').map((e) => e.querySelector('.oplog__score')?.textContent),
    ).toEqual(['4/4 (100%)']);
  });

  it.each([['not json'], ['{"a":1}'], ['[]']])('shows no practice list for the stored log %s', async (stored) => {
    ledgerBackend(0);
    localStorage.setItem(CW_PRACTICE_LOG_KEY, stored);
    await renderLog();
    expect(screen.queryByTestId('log-practice')).toBeNull();
  });
});

describe('the Operator’s Log page without the desktop back end', () => {
  it('shows the disk notice, no rows and no path line', async () => {
    await renderLog();
    expect(text('log-error')).toBe('Telemetry lives on your disk — open the desktop app to read it.');
    expect(screen.queryByTestId('log-path')).toBeNull();
    expect((screen.getByTestId('log-csv') as HTMLButtonElement).disabled).toBe(true);
  });
});
