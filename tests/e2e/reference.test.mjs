// The reference panel in the real desktop window: the library's documents, archives
// and a PMTiles map that the test writes itself, drawn by WebKitGTK from the shell's
// asset scheme in byte ranges. Run by scripts/with-desktop.sh (see CMakeLists.txt).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';
import { writeRoadsArchive } from '../../ui/tests/fixtures/pmtiles.mjs';
import { Driver } from './support/webdriver.mjs';

const binary = process.env.BASTION_ANVIL_BIN;
const artifacts = process.env.ANVIL_ARTIFACTS ?? join(process.cwd(), 'artifacts');
assert.ok(binary, 'BASTION_ANVIL_BIN must name the executable');

const home = mkdtempSync(join(tmpdir(), 'anvil-e2e-reference-'));
const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local', 'share') };
const root = join(home, 'BastionAnvil', 'nomad');
const mapFile = join(root, 'maps', 'roads.pmtiles');

const MEDICAL = [
  { title: 'Burns', steps: ['Cool under running water for 20 minutes', 'Cover loosely'], source: 'Field card' },
  { name: 'Splinting', steps: ['Pad', 'Immobilise the joints above and below'] },
  { steps: ['An entry without a heading'] },
];

let driver;
const byTestId = (id) => `[data-testid="${id}"]`;

async function click(testId) {
  await driver.click(await driver.find(byTestId(testId)));
}

/** Shown text of an element, or null while it is not on screen. */
const seen = (css) =>
  driver.execute(
    `const el = document.querySelector(arguments[0]);
     return el && el.getClientRects().length > 0 ? el.innerText.trim() : null;`,
    [css],
  );

async function see(css, expected, timeoutMs = 15000) {
  const until = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await seen(css);
    if (expected instanceof RegExp ? last !== null && expected.test(last) : last === expected) return last;
    if (Date.now() > until) assert.fail(`${css}: expected ${JSON.stringify(String(expected))}, saw ${JSON.stringify(last)}`);
    await sleep(100);
  }
}

/** The road green by hue, not brightness: thin lines are drawn faintly. */
const isRoadGreen = (r, g, b) => g > 40 && g > r * 1.6 && g > b * 1.05;

/** Pixels of the map canvas whose colour is the road green. */
const greenPixels = () =>
  driver.execute(`
    const gl = document.querySelector('[data-testid="map-view"] canvas.maplibregl-canvas');
    if (!gl || gl.width === 0) return -1;
    const c = document.createElement('canvas');
    c.width = gl.width;
    c.height = gl.height;
    const ctx = c.getContext('2d');
    ctx.drawImage(gl, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) {
      const [r, g, b] = [d[i], d[i + 1], d[i + 2]];
      if (g > 40 && g > r * 1.6 && g > b * 1.05) n++;
    }
    return n;`);

describe('the reference panel in the desktop window', () => {
  before(async () => {
    for (const dir of ['maps', 'docs', 'archives']) mkdirSync(join(root, dir), { recursive: true });
    writeFileSync(join(root, 'docs', 'medical.json'), JSON.stringify(MEDICAL));
    writeFileSync(join(root, 'docs', 'emergency_rf.json'), '{"name": "not a list"}');
    writeFileSync(join(root, 'archives', 'wikipedia_en_medicine.zim'), 'zim');
    writeFileSync(join(root, 'archives', 'ifixit_en.zim'), 'zim');
    writeRoadsArchive(mapFile);

    driver = await Driver.start(env);
    await driver.newSession(binary);
    await driver.waitFor(`return document.readyState === 'complete' && !!document.querySelector('${byTestId('vever')}')`);
    await driver.waitFor('return window.innerHeight > 500');
    // Every fetch the page makes from here on is noted with its range and answer.
    await driver.execute(`
      window.__fetches = [];
      const original = window.fetch;
      window.fetch = async (input, init) => {
        const url = typeof input === 'string' ? input : input.url;
        const headers = new Headers(init?.headers ?? (typeof input === 'string' ? undefined : input.headers));
        const response = await original(input, init);
        window.__fetches.push({ url, range: headers.get('Range'), status: response.status, contentRange: response.headers.get('Content-Range') });
        return response;
      };`);
  });

  after(async () => {
    await driver?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  it('opens on MAPS and draws the green roads of the archive, read in byte ranges', async () => {
    await click('vever');
    await see(byTestId('map-path'), mapFile);
    // The map reports idle once its tiles are drawn; the canvas then shows the roads.
    let green = 0;
    const until = Date.now() + 60000;
    while (Date.now() < until && green < 200) {
      green = await greenPixels();
      if (green < 200) await sleep(500);
    }
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(join(artifacts, 'e2e-reference-map.png'), Buffer.from(await driver.screenshot(), 'base64'));
    // What the operator sees: the desktop itself, as painted, in the map's box.
    const desktop = join(artifacts, 'e2e-reference-desktop.png');
    execFileSync('import', ['-window', 'root', desktop]);
    const [x, y, w, h] = await driver.execute(`
      const b = document.querySelector('${byTestId('map-view')}').getBoundingClientRect();
      // Inside the box's border, which is itself a faint green, and below the zoom
      // buttons, whose marks are green too.
      return [window.screenX + b.x + 4, window.screenY + b.y + 80, b.width - 8, b.height - 84].map(Math.round);`);
    const rgb = execFileSync('convert', [desktop, '-crop', `${w}x${h}+${x}+${y}`, '+repage', '-depth', '8', 'rgb:-'], {
      maxBuffer: 64 << 20,
    });
    let onScreen = 0;
    for (let i = 0; i + 2 < rgb.length; i += 3) if (isRoadGreen(rgb[i], rgb[i + 1], rgb[i + 2])) onScreen++;
    assert.ok(onScreen >= 200, `only ${onScreen} road-green pixels in the map's box on screen`);
    assert.ok(green >= 200, `only ${green} road-green pixels on the map canvas`);
    assert.equal(await driver.execute(`return document.querySelector('${byTestId('map-error')}')?.innerText ?? null`), null);

    const fetches = await driver.execute('return window.__fetches.filter((f) => f.url.startsWith("asset:"));');
    assert.ok(fetches.length >= 2, `archive fetches: ${JSON.stringify(fetches)}`);
    const url = `asset://localhost${mapFile.split('/').map(encodeURIComponent).join('/')}`;
    for (const f of fetches) {
      assert.equal(f.url, url);
      assert.match(f.range, /^bytes=\d+-\d+$/);
      assert.equal(f.status, 206, JSON.stringify(f));
      assert.match(f.contentRange, /^bytes \d+-\d+\/\d+$/);
    }
  });

  it('shows a document as closed entries, opens one, and reports a document that is not a list', async () => {
    await click('reference-tab-medical');
    await driver.waitFor(`return document.querySelectorAll('.doc-entry__title').length === 3`);
    assert.deepEqual(
      await driver.execute(`return [...document.querySelectorAll('.doc-entry__title')].map((t) => t.innerText)`),
      ['Burns', 'Splinting', 'Entry 3'],
    );
    await driver.click(await driver.find(`${byTestId('doc-entry')} button`));
    await see(`${byTestId('doc-entry')} pre`, JSON.stringify(MEDICAL[0], null, 2));
    await click('reference-tab-rf');
    await see(byTestId('doc-error'), 'Could not read emergency_rf.json: emergency_rf.json must be a JSON array');
  });

  it('shows the empty shelf of a missing document and lists the archives', async () => {
    await click('reference-tab-recipes');
    await see(`${byTestId('shelf')} .shelf__text`, 'No recipes.json found.');
    await see(`${byTestId('shelf')} pre`, new RegExp(`^Drop it into:\\n${root}/docs/\\n\\nExpected shape:\\n\\[`));
    await click('reference-tab-archives');
    await see('.reference__archives', /^ifixit_en\.zim\nwikipedia_en_medicine\.zim\nKiwix \.zim archives/);
  });

  it('the asset scheme answers a range of the archive and nothing outside the maps folder', async () => {
    const probe = (url, range) =>
      driver.executeAsync(
        `const [url, range, done] = arguments;
         fetch(url, range ? { headers: { Range: range } } : {}).then(
           async (r) => done({ status: r.status, length: (await r.arrayBuffer()).byteLength, contentRange: r.headers.get('Content-Range') }),
           (e) => done({ error: String(e) }));`,
        [url, range],
      );
    const url = `asset://localhost${mapFile}`;
    const head = await probe(url, 'bytes=0-126');
    assert.equal(head.status, 206);
    assert.equal(head.length, 127);
    assert.match(head.contentRange, /^bytes 0-126\/\d+$/);
    const outside = await probe(`asset://localhost${root}/docs/medical.json`, null);
    assert.ok(outside.error !== undefined || outside.status >= 400, JSON.stringify(outside));
  });

  it('closing slides the panel out and takes the map down', async () => {
    await click('reference-tab-maps');
    await see(byTestId('map-path'), mapFile);
    await click('reference-close');
    await driver.waitFor(`return document.querySelector('${byTestId('reference-panel')}').getAttribute('aria-hidden') === 'true'`);
    await driver.waitFor(`return !document.querySelector('${byTestId('map-view')}')`);
  });
});
