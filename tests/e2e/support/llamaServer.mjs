// llama.cpp's llama-server with the tiny generated chat model, on loopback, for the
// window tests that want a real OpenAI-compatible server (model list, streaming, STOP).
// scripts/setup-llama.sh builds both into a cache; the test's environment names them in
// ANVIL_LLAMA_SERVER and ANVIL_TINY_GGUF. Each server is ended by its own PID.
//
//   const found = findLlamaServer();
//   test('...', { skip: found.skip }, async () => {
//     const server = await LlamaServer.start(found, { port: 8000 });
//     try { ... } finally { await server.stop(); }
//   });
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';

const readyTimeLimitMs = 60000;
const stopGraceMs = 5000;

/** `{ server, model }`, or `{ skip }` saying why a test cannot run. */
export const findLlamaServer = () => {
  const found = {};
  for (const [key, variable, what] of [
    ['server', 'ANVIL_LLAMA_SERVER', 'llama-server'],
    ['model', 'ANVIL_TINY_GGUF', 'tiny chat model'],
  ]) {
    const path = process.env[variable];
    if (!path) return { skip: `${variable} not set: no ${what} to test against` };
    if (!existsSync(path)) return { skip: `${what} not found at ${path}; scripts/setup-llama.sh builds it` };
    found[key] = path;
  }
  return found;
};

const running = new Set();
// Should a test end without stopping its servers, they go with the test process.
process.on('exit', () => {
  for (const child of running)
    if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGKILL');
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class LlamaServer {
  constructor(child, port, alias, output) {
    this.child = child;
    this.pid = child.pid;
    this.port = port;
    this.alias = alias;
    this.base = `http://127.0.0.1:${port}`;
    this.output = output;
  }

  /**
   * On a free port the system picks unless `port` names one (a well-known runtime's
   * port, which an earlier run may still hold for a while: starting there is retried
   * until it binds). Resolves once /health answers 200.
   */
  static async start({ server, model }, { port = 0, alias = 'tiny-chat', extraArgs = [] } = {}) {
    for (let attempt = 1; ; attempt++) {
      try {
        return await LlamaServer.startOnce(server, model, port, alias, extraArgs);
      } catch (e) {
        if (port === 0 || !e.couldNotBind || attempt >= 90) throw e;
        await sleep(1000);
      }
    }
  }

  static async startOnce(server, model, fixedPort, alias, extraArgs) {
    // One thread (-t 1): more stalls requests on a busy two-core machine. Two slots, so a
    // second request is served while one streams.
    const args = ['-m', model, '-a', alias, '--host', '127.0.0.1', '--port', String(fixedPort)];
    args.push('-c', '4096', '-np', '2', '-n', '256', '-t', '1', '--no-webui', ...extraArgs);
    const child = spawn(server, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    running.add(child);
    const output = { text: '' };
    const collect = (chunk) => (output.text += chunk.toString('utf8'));
    child.stdout.on('data', collect);
    child.stderr.on('data', collect);
    const exited = new Promise((resolve) => child.once('exit', resolve));

    const fail = async (why) => {
      if (child.exitCode === null && child.signalCode === null) {
        process.kill(child.pid, 'SIGKILL');
        await exited;
      }
      running.delete(child);
      const e = new Error(`llama-server ${why}; its log ends:\n${output.text.split('\n').slice(-15).join('\n')}`);
      e.couldNotBind = output.text.includes("couldn't bind");
      throw e;
    };

    const deadline = Date.now() + readyTimeLimitMs;
    let port = 0;
    while (!port) {
      // With --port 0 the server binds a port of the system's choosing and names it.
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(output.text);
      if (m) port = Number(m[1]);
      else if (child.exitCode !== null || child.signalCode !== null) await fail('exited before listening');
      else if (Date.now() > deadline) await fail('did not start listening within 60 s');
      else await sleep(20);
    }
    // /health answers 503 while the model loads, 200 once requests are served.
    for (;;) {
      const ok = await fetch(`http://127.0.0.1:${port}/health`, { signal: AbortSignal.timeout(2000) }).then(
        (r) => r.status === 200,
        () => false,
      );
      if (ok) break;
      if (child.exitCode !== null || child.signalCode !== null) await fail('exited while loading the model');
      if (Date.now() > deadline) await fail('was not healthy within 60 s');
      await sleep(20);
    }
    return new LlamaServer(child, port, alias, output);
  }

  /** Everything the server wrote to stdout and stderr so far. */
  log() {
    return this.output.text;
  }

  /** SIGTERM by PID, SIGKILL after a grace period; resolves once the process has ended. */
  async stop() {
    const child = this.child;
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      process.kill(child.pid, 'SIGTERM');
      const timer = setTimeout(() => {
        if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGKILL');
      }, stopGraceMs);
      await exited;
      clearTimeout(timer);
    }
    running.delete(child);
  }
}

/**
 * Writes a larger random-weight chat model than the cached tiny one, through the same
 * generator (tests/support/make_tiny_gguf.py) with its shape changed: 384 dimensions in
 * 6 layers (35 MB, written in about a second) answer at about 85 tokens a second on one
 * busy core, so a 200-token reply streams for seconds, long enough for the operator to
 * watch it grow and stop it. The
 * gguf-py package that writes it sits beside the cached tiny model. Resolves to `out`.
 */
export async function writeChatModel(found, out, { embedding = 384, layers = 6, feedForward = 768, heads = 6 } = {}) {
  const { dirname, join } = await import('node:path');
  const { execFile } = await import('node:child_process');
  const ggufPy = join(dirname(found.model), 'gguf-py');
  const generator = join(import.meta.dirname, '..', '..', 'support');
  if (!existsSync(ggufPy)) throw new Error(`gguf-py not found at ${ggufPy}; scripts/setup-llama.sh puts it there`);
  // Debian's python3 carries numpy; another python3 first on the PATH may not.
  const python = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
  const script = [
    'import sys, make_tiny_gguf as m',
    `m.N_EMBD, m.N_LAYER, m.N_FF, m.N_HEAD = ${embedding}, ${layers}, ${feedForward}, ${heads}`,
    'm.BIAS_DIM = m.N_EMBD - 1',
    'sys.argv = ["make_tiny_gguf", sys.argv[1]]',
    'm.main()',
  ].join('\n');
  await new Promise((resolve, reject) =>
    execFile(python, ['-c', script, out], { env: { ...process.env, PYTHONPATH: `${ggufPy}:${generator}` } }, (e, _o, stderr) =>
      e ? reject(new Error(`could not write the chat model: ${stderr || e.message}`)) : resolve(),
    ),
  );
  return out;
}
