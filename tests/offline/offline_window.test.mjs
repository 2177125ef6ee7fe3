// Nothing leaves the machine: the console's main job in the real window under strace,
// with stand-in runtimes on loopback. A task is sent and answered, a blocked port and a
// redirect to an address off the machine are tried; afterwards no process of the
// application may have connected to, or sent a datagram to, an address outside loopback
// (a DNS query to any server counts as one). The SIEM webhook is left unset.
// Run by scripts/with-desktop.sh (see CMakeLists.txt).
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';
import { StandinRuntime } from '../e2e/support/standin.mjs';
import { openConsole } from '../e2e/support/consoleWindow.mjs';
import { Keys } from '../e2e/support/webdriver.mjs';

const binary = process.env.BASTION_ANVIL_BIN;
assert.ok(binary, 'BASTION_ANVIL_BIN must name the executable');

// --- reading the trace ----------------------------------------------------------------

// Lines of `strace -f -o FILE` (files FILE.PID with -ff): addresses passed to connect,
// sendto and sendmsg. Returns the ones outside loopback, and every DNS query.
export function outsideLoopback(lines) {
  const bad = [];
  for (const line of lines) {
    if (!/\b(connect|sendto|sendmsg)\(/.test(line)) continue;
    for (const m of line.matchAll(/sa_family=AF_INET6?, sin6?_port=htons\((\d+)\)[^}]*?(?:inet_pton\(AF_INET6?, "([^"]+)"|sin_addr=inet_addr\("([^"]+)"\))/g)) {
      const port = Number(m[1]);
      const addr = m[2] ?? m[3];
      const loopback = /^127\./.test(addr) || addr === '::1' || /^::ffff:127\./.test(addr);
      if (!loopback || port === 53) bad.push(line.trim());
    }
  }
  return bad;
}

// --- the session ----------------------------------------------------------------------

const home = mkdtempSync(join(tmpdir(), 'anvil-offline-'));
const traceDir = join(home, 'trace');
const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local', 'share') };
delete env.ANVIL_SIEM_WEBHOOK;
let driver;
let ollama;
let openai;

describe('nothing leaves the machine', () => {
  it('the trace reader finds outside addresses and DNS, and passes loopback', () => {
    const cases = [
      ['connect(5, {sa_family=AF_INET, sin_port=htons(11434), sin_addr=inet_addr("127.0.0.1")}, 16) = 0', 0],
      ['connect(5, {sa_family=AF_INET6, sin6_port=htons(80), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "::1", &sin6_addr), sin6_scope_id=0}, 28) = 0', 0],
      ['connect(5, {sa_family=AF_UNIX, sun_path="/run/dbus"}, 110) = 0', 0],
      ['connect(7, {sa_family=AF_INET, sin_port=htons(80), sin_addr=inet_addr("203.0.113.9")}, 16) = -1 EINPROGRESS', 1],
      ['connect(7, {sa_family=AF_INET6, sin6_port=htons(443), sin6_flowinfo=htonl(0), inet_pton(AF_INET6, "2001:db8::1", &sin6_addr), sin6_scope_id=0}, 28) = -1', 1],
      ['sendto(9, "\\x12\\x34", 30, MSG_NOSIGNAL, {sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("127.0.0.53")}, 16) = 30', 1],
      ['sendmsg(9, {msg_name={sa_family=AF_INET, sin_port=htons(53), sin_addr=inet_addr("192.168.1.1")}, msg_namelen=16}, 0) = 30', 1],
    ];
    for (const [line, want] of cases) assert.equal(outsideLoopback([line]).length, want, line);
  });

  describe('the console in the traced window', () => {
    before(async () => {
      [ollama, openai] = await Promise.all([
        StandinRuntime.start({ models: ['llama3.2:3b'] }),
        StandinRuntime.start({ models: ['qwen2.5-coder-7b-instruct'] }),
      ]);
      // The window, wrapped in strace; -ff keeps each process's calls in its own file, and
      // --seccomp-bpf stops it only on the traced calls, so the window runs at its own pace.
      const wrapper = join(home, 'traced-anvil');
      writeFileSync(
        wrapper,
        `#!/bin/sh\nmkdir -p '${traceDir}'\nexec strace -f -ff -qq --seccomp-bpf -e trace=connect,sendto,sendmsg -o '${traceDir}/trace' '${binary}' "$@"\n`,
      );
      chmodSync(wrapper, 0o755);
      driver = await openConsole({ binary: wrapper, env, endpoints: { local2: openai.port, ollama: ollama.port } });
    });

    after(async () => {
      await driver?.stop();
      await Promise.all([ollama?.stop(), openai?.stop()]);
      rmSync(home, { recursive: true, force: true });
    });

    const text = (testId) =>
      driver.execute(`const e = document.querySelector('[data-testid="${testId}"]'); return e ? e.innerText : '';`);
    async function until(what, fn, timeoutMs = 45000) {
      const end = Date.now() + timeoutMs;
      while (Date.now() < end) {
        if (await fn()) return;
        await sleep(150);
      }
      assert.fail(`timed out waiting for ${typeof what === 'function' ? await what() : what}`);
    }

    it('sends a task and shows the replies, refuses a blocked port and an off-machine redirect, and connects only on loopback', async () => {
      await until('both channels to arm', async () => (await text('strip-ollama')).includes('LIVE') && (await text('strip-local2')).includes('LIVE'));
      // Each stand-in also reviews the other's reply (the default review level): "PASS" first.
      await ollama.answer({ text: 'PASS. Ollama answers on loopback.', promptTokens: 5, completionTokens: 6 });
      await openai.answer({ text: 'PASS. The OpenAI-compatible stand-in answers too.', promptTokens: 5, completionTokens: 7 });
      const targets = await driver.execute(`return [...document.querySelectorAll('[aria-label="Targets"] button')].map((b) => b.innerText.trim());`);
      const index = targets.indexOf('OLLAMA');
      if (index >= 0 && !(await driver.execute(`return document.querySelectorAll('[aria-label="Targets"] button')[${index}].className.includes('lit')`)))
        await driver.click(await driver.find(`[aria-label="Targets"] button:nth-of-type(${index + 1})`));
      await driver.type(await driver.find('[data-testid="composer"] textarea'), 'Where do you run?');
      await driver.chord(Keys.Control, Keys.Enter);
      await until(async () => `the replies (ollama: ${await text('reply-ollama')}; local2: ${await text('reply-local2')}; composer: ${await driver.execute("return document.querySelector('[data-testid=composer]').innerText")})`, async () =>
        (await text('reply-ollama')).includes('Ollama answers on loopback.') &&
        (await text('reply-local2')).includes('The OpenAI-compatible stand-in answers too.'));

      // A standard port is refused before any socket opens.
      const blocked = await driver.invoke('dispatch_local_request', { channel: 'ollama', model: 'llama3.2:3b', prompt: 'hi', port: 22 });
      assert.equal(blocked.ok, false);
      assert.match(blocked.error, /Port Director/);
      // A runtime that redirects off the machine is not followed.
      await ollama.answer({ redirect: 'http://203.0.113.9/api/chat' });
      const redirected = await driver.invoke('dispatch_local_request', {
        channel: 'ollama', model: 'llama3.2:3b', prompt: 'hi', port: ollama.port,
      });
      assert.equal(redirected.ok, false, JSON.stringify(redirected));

      await driver.stop();
      driver = undefined;
      const files = readdirSync(traceDir);
      assert.ok(files.length >= 2, `traced processes: ${files}`); // the shell and its web process at least
      const lines = files.flatMap((f) => readFileSync(join(traceDir, f), 'utf8').split('\n'));
      assert.ok(lines.some((l) => l.includes(`htons(${openai.port})`)), 'the trace shows the loopback requests');
      assert.deepEqual(outsideLoopback(lines), []);
    });
  });
});
