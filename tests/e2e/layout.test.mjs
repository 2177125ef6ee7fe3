// The deck fits and reads, in the real desktop window at 1280, 1600 and 1920 px wide:
// no chip or strip title is cut (its content fits its box), no two chips or top-bar
// controls overlap, and every text on the dashboard is at least 11 px with a contrast of
// 4.5:1 (3:1 for large or disabled text); the same holds for the Morse panel in both
// modes, PROFILE, PROTECTIONS, LOG and LEADERBOARD. The readings are written to artifacts/ beside a screenshot per view and size.
// Run by scripts/with-desktop.sh (see CMakeLists.txt).
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { screenOf } from './support/screen.mjs';
import { StandinRuntime } from './support/standin.mjs';
import { openConsole } from './support/consoleWindow.mjs';
import { freePort } from './support/webdriver.mjs';

const binary = process.env.BASTION_ANVIL_BIN;
const artifacts = process.env.ANVIL_ARTIFACTS ?? join(process.cwd(), 'artifacts');
assert.ok(binary, 'BASTION_ANVIL_BIN must name the executable');

const home = mkdtempSync(join(tmpdir(), 'anvil-e2e-layout-'));
const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local', 'share') };
const SIZES = [
  [1280, 800],
  [1600, 900],
  [1920, 1080],
];

let driver;
let screen;
let closed;
const CHANNELS = ['tgwui', 'local2', 'local3', 'ollama', 'lmstudio', 'vllm'];

// Runs in the page: what is cut, what overlaps, and each text element's size and contrast.
const MEASURE = `
  const px = (v) => parseFloat(v) || 0;
  const rgba = (s) => (s.match(/[\\d.]+/g) || []).map(Number);
  const lum = ([r, g, b]) => {
    const c = [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  // The first opaque-enough background colour up the tree, over the page's own.
  const background = (el) => {
    for (let e = el; e; e = e.parentElement) {
      // A gradient is read at its first colour stop.
      const image = getComputedStyle(e).backgroundImage;
      if (image.includes('gradient(') && /rgba?\\(/.test(image)) {
        const stop = rgba(image.match(/rgba?\\([^)]*\\)/)[0]);
        if (stop.length < 4 || stop[3] >= 0.5) return stop;
      }
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c.length >= 3 && (c.length < 4 || c[3] >= 0.5)) return c;
    }
    return [12, 11, 9];
  };
  // What reaches the screen is the colour times every opacity up the tree: a disabled
  // lamp fades its whole button, not its label's own colour.
  const opacity = (el) => {
    let a = 1;
    for (let e = el; e; e = e.parentElement) {
      const o = parseFloat(getComputedStyle(e).opacity);
      if (!Number.isNaN(o)) a *= o;
    }
    return a;
  };
  // Text under a running opacity pulse is faint at every dim step, whenever it is read.
  const fades = (el) => {
    for (let e = el; e; e = e.parentElement)
      if (getComputedStyle(e).animationName.split(/,\\s*/).some((n) => n === 'pulse' || n === 'breathe')) return true;
    return false;
  };
  const shown = (el) => { const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden'; };
  const name = (el) =>
    (el.getAttribute('data-testid') || el.getAttribute('class') || el.tagName) + ' "' + (el.textContent || '').trim().slice(0, 30) + '"';
  const cut = (el) => el.scrollWidth > el.clientWidth + 1;
  const overlap = (a, b) => { const r = a.getBoundingClientRect(), s = b.getBoundingClientRect(); return r.left < s.right - 1 && s.left < r.right - 1 && r.top < s.bottom - 1 && s.top < r.bottom - 1; };

  const rail = document.querySelector('.topbar__chips');
  const chips = [...document.querySelectorAll('.chip')];
  const titles = [...document.querySelectorAll('.strip__short, .chip__name')];
  const cutNames = [...titles, rail].filter((el) => el && shown(el) && cut(el)).map(name);
  const offRail = chips.filter((c) => c.getBoundingClientRect().right > rail.getBoundingClientRect().right + 1).map(name);
  const controls = [...document.querySelectorAll('.topbar > *:not(.topbar__spacer):not(.topbar__resize), .chip')].filter(shown);
  const overlaps = [];
  for (let i = 0; i < controls.length; i++)
    for (let j = i + 1; j < controls.length; j++)
      if (!controls[i].contains(controls[j]) && !controls[j].contains(controls[i]) && overlap(controls[i], controls[j]))
        overlaps.push(name(controls[i]) + ' / ' + name(controls[j]));

  const texts = [...document.querySelectorAll('body *')].filter((el) =>
    shown(el) && [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== ''));
  const readings = texts.map((el) => {
    const st = getComputedStyle(el);
    // SVG text is painted with its fill, not its colour.
    const fg = rgba(el instanceof SVGElement ? st.fill : st.color);
    const alpha = (fg[3] ?? 1) * opacity(el);
    const bg = background(el);
    const mixed = fg.slice(0, 3).map((v, k) => v * alpha + bg[k] * (1 - alpha));
    const [l1, l2] = [lum(mixed), lum(bg)].sort((a, b) => b - a);
    const size = px(st.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(st.fontWeight) >= 700);
    const disabled = !!el.closest(':disabled, [aria-disabled="true"]');
    return { el: name(el), size, contrast: +((l1 + 0.05) / (l2 + 0.05)).toFixed(2), need: large || disabled ? 3 : 4.5, fades: fades(el) };
  });
  return { cutNames, offRail, overlaps, readings };
`;

describe('the deck fits and reads', () => {
  before(async () => {
    // No runtime of this machine joins: every channel points at a closed port.
    closed = await freePort();
    driver = await openConsole({ binary, env, endpoints: Object.fromEntries(CHANNELS.map((id) => [id, closed])) });
    screen = screenOf(driver);
  });

  after(async () => {
    await driver?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  // Each view is reached as the operator would and left the same way; `ready` is what
  // shows once it is open. The dashboard's deck is shot a second time scrolled into view.
  const VIEWS = [
    { name: 'dashboard', open: [], close: [], ready: 'return !!document.querySelector(\'[data-testid="console-deck"]\')' },
    {
      name: 'morse',
      open: ['cw-mode-train'],
      close: ['cw-mode-off'],
      ready: 'return document.querySelector(\'[data-testid="morse-panel"]\')?.dataset.mode === "train"',
    },
    {
      name: 'keyer',
      open: ['cw-mode-auto'],
      close: ['cw-mode-off'],
      ready: 'return document.querySelector(\'[data-testid="morse-panel"]\')?.dataset.mode === "auto"',
    },
    { name: 'profile', open: ['view-profile'], close: ['view-dashboard'], ready: 'return !!document.querySelector(\'[data-testid="connections"]\')' },
    {
      name: 'protections',
      open: ['view-protections'],
      close: ['view-dashboard'],
      ready: 'return !!document.querySelector(\'[data-testid="protections-view"]\')',
    },
    { name: 'log', open: ['view-telemetry'], close: ['view-dashboard'], ready: 'return !!document.querySelector(\'[data-testid="operators-log"]\')' },
    { name: 'leaderboard', open: ['view-leaderboard'], close: ['view-dashboard'], ready: 'return !!document.querySelector(\'[data-testid="leaderboard"]\')' },
  ];
  // Writes the readings to artifacts/, then fails on anything cut, overlapping, small or faint.
  const holds = (m, file, at) => {
    const small = m.readings.filter((r) => r.size < 11);
    const faint = m.readings.filter((r) => r.contrast < r.need || r.fades);
    writeFileSync(
      join(artifacts, file),
      JSON.stringify({ texts: m.readings.length, smallerThan11px: small, belowContrast: faint }, null, 1),
    );
    assert.deepEqual(m.cutNames, [], `cut text, ${at}`);
    assert.deepEqual(m.offRail, [], `chips scrolled out of view, ${at}`);
    assert.deepEqual(m.overlaps, [], `overlapping controls, ${at}`);
    assert.deepEqual(small.map((r) => `${r.el} ${r.size}px`), [], `text under 11 px, ${at}`);
    assert.deepEqual(faint.map((r) => `${r.el} ${r.contrast}:1${r.fades ? ' fading' : ''}`), [], `text under its contrast, ${at}`);
  };
  const shoot = async (file) => writeFileSync(join(artifacts, file), Buffer.from(await driver.screenshot(), 'base64'));

  for (const [width, height] of SIZES) {
    it(`at ${width}×${height} nothing is cut or overlaps, and the text reads`, async () => {
      await driver.request('POST', driver.s('/window/rect'), { x: 0, y: 0, width, height });
      await driver.waitFor(`return Math.abs(window.innerWidth - ${width}) <= 2`, { timeoutMs: 10000 });
      mkdirSync(artifacts, { recursive: true });
      for (const view of VIEWS) {
        for (const id of view.open) await screen.click(id);
        await driver.waitFor(view.ready, { timeoutMs: 10000 });
        await screen.renderedFrames(3);
        const m = await driver.execute(MEASURE);
        const suffix = view.name === 'dashboard' ? '' : `-${view.name}`;
        await shoot(`e2e-layout-${width}${suffix}.png`);
        if (view.name === 'dashboard') {
          await driver.execute('document.querySelector(\'[data-testid="console-deck"]\').scrollIntoView();');
          await screen.renderedFrames(3);
          await shoot(`e2e-layout-${width}-deck.png`);
          await driver.execute('document.querySelector(".view").scrollTop = 0;');
        }
        holds(m, `e2e-layout-${width}${suffix}.json`, `${view.name} at ${width} px`);
        for (const id of view.close) await screen.click(id);
      }
    });
  }

  it("the deck's badge says what was found, and live strips read too", async () => {
    await driver.request('POST', driver.s('/window/rect'), { x: 0, y: 0, width: 1280, height: 800 });
    await screen.see('rack-status', 'NO SERVER FOUND — start one, or SET PORT on a strip');
    const runtime = await StandinRuntime.start({ models: ['tiny-chat', 'other-chat'] });
    try {
      const endpoints = { ...Object.fromEntries(CHANNELS.map((id) => [id, closed])), local2: runtime.port, vllm: runtime.port };
      await driver.execute('localStorage.setItem("bastion-anvil.local-endpoints", arguments[0]);', [JSON.stringify(endpoints)]);
      await driver.refresh();
      // The page unfolds the window to its full width as it starts, a moment after it
      // shows: the size asked for is set again until it holds for half a second.
      await driver.waitFor('return !!document.querySelector(\'[data-testid="console-deck"]\')');
      const at1280 = 'return Math.abs(window.innerWidth - 1280) <= 2';
      let sized = false;
      for (let attempt = 0; attempt < 3 && !sized; attempt++) {
        await driver.request('POST', driver.s('/window/rect'), { x: 0, y: 0, width: 1280, height: 800 });
        await driver.waitFor(at1280, { timeoutMs: 10000 });
        await sleep(500);
        sized = await driver.execute(at1280);
      }
      assert.ok(sized, 'the window holds 1280 px after the page has started');
      await screen.see('rack-status', '2 OF 6 CHANNELS LIVE', { timeoutMs: 30000 });
      await driver.execute('document.querySelector(\'[data-testid="console-deck"]\').scrollIntoView();');
      await screen.renderedFrames(3);
      await shoot('e2e-layout-1280-live.png');
      holds(await driver.execute(MEASURE), 'e2e-layout-1280-live.json', 'two live channels at 1280 px');
    } finally {
      await runtime.stop();
    }
  });
});
