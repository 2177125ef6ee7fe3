// Comparing models in the real desktop window: a task goes to three stand-in runtimes,
// the operator votes blind on the replies and reveals who wrote them, the leaderboard
// puts the winner first, two replies are diffed, and the export lands in the download
// folder holding exactly the run and the vote kept in the data file. Run by
// scripts/with-desktop.sh (see CMakeLists.txt).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { screenOf } from './support/screen.mjs';
import { StandinRuntime } from './support/standin.mjs';
import { openConsole } from './support/consoleWindow.mjs';
import { Keys } from './support/webdriver.mjs';

const binary = process.env.BASTION_ANVIL_BIN;
const artifacts = process.env.ANVIL_ARTIFACTS ?? join(process.cwd(), 'artifacts');
assert.ok(binary, 'BASTION_ANVIL_BIN must name the executable');

const home = mkdtempSync(join(tmpdir(), 'anvil-e2e-compare-'));
const downloads = join(home, 'Downloads');
mkdirSync(downloads);
mkdirSync(join(home, '.config'));
writeFileSync(join(home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
const env = {
  ...process.env,
  HOME: home,
  XDG_DATA_HOME: join(home, '.local', 'share'),
  XDG_CONFIG_HOME: join(home, '.config'),
};
const runsFile = join(env.XDG_DATA_HOME, 'dev.bastionanvil.console', 'runs.jsonl');
const ESCAPE = '\uE00C';

const TASK = 'What is the capital of France?';
const REPLIES = {
  local2: { model: 'alpha-7b', text: 'The capital of France is Paris.', promptTokens: 9, completionTokens: 7 },
  local3: { model: 'beta-13b', text: 'Paris is the capital of France, of course.', promptTokens: 9, completionTokens: 9 },
  ollama: { model: 'gamma:3b', text: 'I am Gamma and I think it is Lyon.', promptTokens: 9, completionTokens: 9 },
};

let driver;
let screen;
const runtimes = {};

/** The data file's records, oldest first. */
const stored = () =>
  existsSync(runsFile)
    ? readFileSync(runsFile, 'utf8')
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l))
    : [];

async function clickTarget(label) {
  const targets = await driver.execute(
    `return [...document.querySelectorAll('[aria-label="Targets"] button')].map((b) => b.innerText.trim());`,
  );
  const index = targets.indexOf(label);
  assert.notEqual(index, -1, `no target button ${label} among ${targets}`);
  await driver.click(await driver.find(`[aria-label="Targets"] button:nth-of-type(${index + 1})`));
}

/** The ballot as shown: letter, text and whether it is marked as naming its model. */
const ballot = () =>
  driver.execute(
    `return [...document.querySelectorAll('[data-testid="ballot-entry"]')].map((e) => ({
       letter: e.dataset.letter,
       text: e.querySelector('.ballot__text').innerText.trim(),
       named: !!e.querySelector('[data-testid="names-model"]'),
       author: e.querySelector('[data-testid="ballot-author"]')?.innerText.trim() ?? null,
     }));`,
  );

describe('comparing models in the desktop window', () => {
  before(async () => {
    for (const [id, r] of Object.entries(REPLIES)) runtimes[id] = await StandinRuntime.start({ models: [r.model] });
    const endpoints = Object.fromEntries(Object.keys(REPLIES).map((id) => [id, runtimes[id].port]));
    driver = await openConsole({ binary, env, endpoints });
    screen = screenOf(driver);
  });

  after(async () => {
    await driver?.stop();
    await Promise.all(Object.values(runtimes).map((r) => r.stop()));
    rmSync(home, { recursive: true, force: true });
  });

  it('keeps a send to three runtimes as one run with its tag', async () => {
    for (const id of Object.keys(REPLIES)) await screen.see(`strip-${id}`, 'LIVE', { inner: '.strip__status' });
    // RFT 2: no review, so each reply is shown as it comes.
    await driver.type(await driver.find('[aria-label="RFT level (top bar)"]'), Keys.Home + Keys.ArrowRight);
    await screen.see('topbar-rft', 'LVL 2');
    await clickTarget('LOCAL_3');
    await clickTarget('OLLAMA');
    await screen.see('composer', '→ 3 channels', { inner: '.composer__count' });
    for (const [id, { model, ...r }] of Object.entries(REPLIES)) await runtimes[id].answer({ delay: 0.2, ...r });

    await screen.fill('run-tag', 'geo');
    await driver.type(await driver.find('[data-testid="composer"] textarea'), TASK);
    await driver.chord(Keys.Control, Keys.Enter);
    for (const [id, r] of Object.entries(REPLIES)) await screen.see(`reply-${id}`, r.text);

    const [run] = await screen.until('the run in the data file', () => {
      const runs = stored().filter((l) => l.type === 'run');
      return runs.length === 1 && runs;
    });
    assert.equal(run.prompt, TASK);
    assert.equal(run.tag, 'geo');
    assert.deepEqual(
      run.replies.map((r) => [r.channel, r.model, r.text, r.state, r.promptTokens, r.completionTokens]),
      Object.entries(REPLIES).map(([id, r]) => [id, r.model, r.text, 'done', r.promptTokens, r.completionTokens]),
    );
  });

  it('votes blind, then reveals who wrote each reply', async () => {
    await screen.click('blind-vote');
    await driver.waitFor(`return document.activeElement?.getAttribute('role') === 'dialog';`);
    const shown = await ballot();
    assert.deepEqual(
      shown.map((e) => e.letter),
      ['A', 'B', 'C'],
    );
    assert.deepEqual(new Set(shown.map((e) => e.text)), new Set(Object.values(REPLIES).map((r) => r.text)));
    // Nothing on the ballot tells a reply's channel or model, but the reply that names
    // its own model is marked.
    const dialogText = await screen.seen('ballot');
    for (const hidden of ['LOCAL_2', 'LOCAL_3', 'OLLAMA', 'alpha-7b', 'beta-13b', 'TTFT']) assert.ok(!dialogText.includes(hidden), hidden);
    assert.deepEqual(
      shown.filter((e) => e.named).map((e) => e.text),
      [REPLIES.ollama.text],
    );

    const best = shown.find((e) => e.text === REPLIES.local2.text);
    await driver.click(await driver.find(`[data-letter="${best.letter}"] [data-testid="ballot-best"]`));
    await screen.see('ballot-voted', 'Vote kept.');
    const [vote] = await screen.until('the vote in the data file', () => {
      const votes = stored().filter((l) => l.type === 'vote');
      return votes.length === 1 && votes;
    });
    assert.equal(vote.outcome, 'best');
    assert.equal(vote.winner, 'alpha-7b');
    assert.deepEqual(vote.models, shown.map((e) => Object.values(REPLIES).find((r) => r.text === e.text).model));
    assert.deepEqual(vote.selfNamed, ['gamma:3b']);

    await screen.click('ballot-reveal');
    await screen.until('the authors', async () => (await ballot()).every((e) => e.author));
    for (const e of await ballot()) {
      const [id, r] = Object.entries(REPLIES).find(([, x]) => x.text === e.text);
      const label = { local2: 'LOCAL_2', local3: 'LOCAL_3', ollama: 'OLLAMA' }[id];
      assert.ok(e.author.startsWith(`${label} · ${r.model}`), e.author);
    }
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'e2e-compare-vote.png'), Buffer.from(await driver.screenshot(), 'base64'));

    await driver.chord(ESCAPE);
    await driver.waitFor(`return !document.querySelector('[role="dialog"]');`);
  });

  it('diffs two strips word by word with their measures above', async () => {
    await screen.click('diff-toggle');
    await screen.see('diff-left', /TTFT — · \d+(\.\d)? t\/s · 9 in · 7 out · 16 total/, { inner: '[data-testid="diff-measures"]' });
    await screen.see('diff-right', /· 9 in · 9 out · 18 total$/, { inner: '[data-testid="diff-measures"]' });
    const marked = await driver.execute(
      `return ['left', 'right'].map((side) => [...document.querySelectorAll('[data-testid="diff-' + side + '"] del, [data-testid="diff-' + side + '"] ins')].map((m) => m.localName + ':' + m.textContent));`,
    );
    assert.ok(marked[0].length > 0 && marked[0].every((m) => m.startsWith('del:')), String(marked[0]));
    assert.ok(marked[1].length > 0 && marked[1].every((m) => m.startsWith('ins:')), String(marked[1]));
    assert.ok(marked[1].some((m) => m.includes('course')), String(marked[1]));
  });

  it('ranks the winner first on the leaderboard and exports exactly what was kept', async () => {
    await screen.click('view-leaderboard');
    await screen.until('three ranked models', async () =>
      (await driver.execute(`return document.querySelectorAll('[data-testid="board-row"]').length;`)) === 3,
    );
    const rows = await driver.execute(
      `return [...document.querySelectorAll('[data-testid="board-row"]')].map((r) => [...r.querySelectorAll('td')].map((c) => c.innerText.trim()));`,
    );
    assert.equal(rows[0][1], 'alpha-7b');
    const rating = (row) => Number(row[2].split(' ')[0]);
    assert.match(rows[0][2], /^\d+ \(\d+–\d+\)$/);
    assert.ok(rating(rows[0]) > rating(rows[1]) && rating(rows[0]) > rating(rows[2]), JSON.stringify(rows));
    assert.deepEqual(rows.map((r) => [r[3], r[4]]), [['1', '1'], ['1', '0'], ['1', '0']]);

    const before = readdirSync(downloads);
    await screen.click('export-runs');
    const notes = () =>
      driver.execute(
        `return [...document.querySelectorAll('[data-testid="board-export-note"], [data-testid="board-error"]')].map((n) => n.innerText.trim());`,
      );
    const saved = await screen
      .until('three saved files', async () => {
        const shown = await notes();
        return shown.length === 3 && shown;
      })
      .catch(async (e) => assert.fail(`${e.message}: ${JSON.stringify(await notes())} in ${readdirSync(downloads)}`));
    const paths = saved.map((n) => n.replace(/^Saved to /, ''));
    const names = paths.map((p) => p.slice(downloads.length + 1)).sort();
    assert.match(names[0], /^leaderboard-\d{8}-\d{6}\.csv$/);
    assert.match(names[1], /^runs-\d{8}-\d{6}\.jsonl$/);
    assert.match(names[2], /^votes-\d{8}-\d{6}\.csv$/);
    assert.deepEqual(readdirSync(downloads).sort(), [...before, ...names].sort());

    const file = (prefix) => readFileSync(join(downloads, names.find((n) => n.startsWith(prefix))), 'utf8');
    const [run] = stored().filter((l) => l.type === 'run');
    const [vote] = stored().filter((l) => l.type === 'vote');
    const exported = file('runs-').trimEnd().split('\n').map((l) => JSON.parse(l));
    assert.equal(exported.length, 1);
    const strip = ({ type, ...rest }) => rest;
    assert.deepEqual({ ...exported[0], vote: strip(exported[0].vote) }, { ...strip(run), vote: strip(vote) });

    const votes = file('votes-').trimEnd().split('\n');
    assert.equal(votes.length, 2);
    assert.match(votes[1], new RegExp(`^${run.id},[^,]+,geo,`));
    assert.ok(votes[1].includes(`,${TASK},best,alpha-7b,`), votes[1]);
    const board = file('leaderboard-').trimEnd().split('\n');
    assert.equal(board.length, 4);
    assert.match(board[1], /^\d+,alpha-7b,\d+,\d+,\d+,1,1,0,/);
  });
});
