// Starts tests/support/standin_runtime.py on an ephemeral loopback port and talks to
// its control interface. Each runtime is ended by its own PID.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join } from 'node:path';

const script = join(import.meta.dirname, '..', '..', 'support', 'standin_runtime.py');

export class StandinRuntime {
  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
  }

  /**
   * On an ephemeral port unless `port` names one (a well-known runtime's port). A fixed
   * port can stay taken for up to a minute after an earlier run (connections closed by
   * the server linger there), so starting on one is retried until it binds.
   */
  static async start({ models, port = 0 }) {
    for (let attempt = 1; ; attempt++) {
      try {
        return await StandinRuntime.startOnce(models, port);
      } catch (e) {
        if (port === 0 || attempt >= 90) throw e;
        await new Promise((r) => setTimeout(r, 1000));
      }
    }
  }

  static async startOnce(models, fixed) {
    const child = spawn('python3', [script, '--host', '127.0.0.1', '--port', String(fixed), '--models', models.join(',')], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    const port = await new Promise((resolve, reject) => {
      const lines = createInterface({ input: child.stdout });
      const timer = setTimeout(() => reject(new Error('the stand-in runtime did not report its port')), 10000);
      lines.once('line', (line) => {
        clearTimeout(timer);
        lines.close();
        resolve(Number(line));
      });
      child.once('exit', (code) => reject(new Error(`the stand-in runtime exited with ${code}`)));
    }).catch((e) => {
      if (child.exitCode === null) child.kill('SIGKILL');
      throw e;
    });
    return new StandinRuntime(child, port);
  }

  async control(command) {
    const r = await fetch(`${this.base}/__control`, { method: 'POST', body: JSON.stringify(command) });
    if (!r.ok) throw new Error(`stand-in control failed: ${r.status}`);
  }

  /**
   * Answers every request from now on with this reply. Unlike queued replies it cannot be
   * taken by a model-list probe of the detection pass, which keeps its own shape.
   */
  answer(reply) {
    return this.control({ default: reply });
  }

  /** Recorded requests, oldest first: { method, path, headers, body, raw }. */
  async requests() {
    return (await fetch(`${this.base}/__requests`)).json();
  }

  async forgetRequests() {
    await fetch(`${this.base}/__requests`, { method: 'DELETE' });
  }

  /** The recorded requests other than the model list probes of the detection pass. */
  async calls() {
    return (await this.requests()).filter((r) => !(r.method === 'GET' && (r.path === '/api/tags' || r.path === '/v1/models')));
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    await exited;
  }
}
