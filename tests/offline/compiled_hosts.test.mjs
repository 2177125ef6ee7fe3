// No host name of a cloud service or content network is compiled into the executables
// or the page bundle: every address in them is the page's own origin, loopback, an XML
// namespace name, a reserved example name, or a documentation link in a library's text
// that is never fetched (the page's policy and the shell's navigation lock stop it).
//   node --test tests/offline/compiled_hosts.test.mjs   (BUILD_DIR and UI_DIST from the environment)
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';

const build = process.env.BUILD_DIR ?? 'build';
const dist = process.env.UI_DIST ?? 'ui/dist';

// Hosts allowed in a URL, and why.
const allowedHosts = new Map([
  ['localhost', 'loopback'],
  ['127.0.0.1', 'loopback'],
  ['[::1]', 'loopback'],
  ['asset.localhost', 'the asset scheme on loopback'],
  ['www.w3.org', 'XML namespace names'],
  ['react.dev', 'error-text link in React'],
  ['github.com', 'licence and issue links in library comments'],
  ['maplibre.org', 'attribution link of the map library'],
  ['wiki.openstreetmap.org', 'help link in the map library error text'],
]);
const reserved = /(^|\.)(example\.(com|org|net)|example|invalid|test)$/; // RFC 2606 names
// Families of cloud services and content networks, looked for anywhere in the text.
const cloud =
  /\b[a-z0-9.-]*(googleapis|gstatic|googleusercontent|google-analytics|googletagmanager|doubleclick|cloudflare|jsdelivr|unpkg|cdnjs|amazonaws|cloudfront|azureedge|azure|akamai|fastly|openai|anthropic|huggingface|sentry|segment|mixpanel|mapbox|tile\.openstreetmap|arcgis|firebase|herokuapp|vercel|netlify|typekit|fontawesome|bootstrapcdn)\.(com|net|org|io|co|ai|app)\b/gi;

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}
const targets = [
  join(build, 'src/app/bastion-anvil'),
  join(build, 'src/app/bastion-anvil-window'),
  ...files(dist).filter((f) => /\.(js|html|css|json|svg|webmanifest)$/.test(f)),
];
const text = (file) => execFileSync('strings', ['-n', '4', file], { maxBuffer: 1 << 28 }).toString();

// Hosts of network URLs (http, https, ws, wss, ftp). Constants in an executable can sit
// back to back with no separator ("http://localhostdefault-src ..."), so an allowed host
// directly followed by letters is still that host; followed by "." or "-" it is another.
// Only lower-case names with a dot count: compressed data in an executable yields random
// short matches ("http://lI3"), while a compiled-in address is written in lower case.
export function findHosts(content) {
  const found = new Set();
  for (const m of content.matchAll(/\b(?:https?|wss?|ftp):\/\/(\[[0-9a-f:]+\]|[a-z0-9-]+(?:\.[a-z0-9-]+)+|localhost)/g))
    found.add(m[1]);
  return found;
}
const allowed = (host) =>
  reserved.test(host) ||
  [...allowedHosts.keys()].some((a) => host === a || (host.startsWith(a) && /^[a-z0-9]/.test(host.slice(a.length)) && !a.endsWith(']')));
export function offending(content) {
  const bad = new Set();
  for (const host of findHosts(content)) if (!allowed(host)) bad.add(host);
  for (const m of content.matchAll(cloud)) bad.add(m[0].toLowerCase());
  return [...bad];
}

describe('addresses compiled into the program', () => {
  it('the checker catches cloud and content-network names and lets the allowed ones pass', () => {
    const cases = [
      ['fetch("https://fonts.googleapis.com/css")', ['fonts.googleapis.com']],
      ['<script src="https://cdn.jsdelivr.net/npm/x">', ['cdn.jsdelivr.net']],
      ['api.openai.com/v1/chat', ['api.openai.com']],
      ['wss://telemetry.somewhere.net/x', ['telemetry.somewhere.net']],
      ['http://203.0.113.7/', ['203.0.113.7']],
      ['http://localhost.attacker.net/', ['localhost.attacker.net']],
      ['http://localhost:11434/api http://127.0.0.1:8080 bastion://app/index.html', []],
      ['http://localhostdefault-src \'self\'', []],
      ['xmlns="http://www.w3.org/2000/svg" https://splunk.example.com:8088/services', []],
    ];
    for (const [content, want] of cases) assert.deepEqual(offending(content), want, content);
  });

  for (const file of targets) {
    it(`${file} names no outside host`, () => {
      assert.deepEqual(offending(text(file)), []);
    });
  }
});
