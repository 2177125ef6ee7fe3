// An Ollama stand-in that streams, in this test process, on loopback: /api/tags lists
// its models, /api/chat answers in Ollama's documented shapes (one JSON object a line,
// the last with `done` true and the counts; a single object when `stream` is false),
// /api/generate answers the unload request. A streamed reply goes out in the smallest
// writes there are: every byte of every line is its own write, so the reader meets a
// line, and a character, split at every boundary; lines are paced by `pieceDelayMs`.
// Each chat request is recorded with its body and whether the client closed the
// connection before the reply ended.
//
//   const ollama = await OllamaStream.start({ models: ['llama3.2:3b', 'mistral:7b'] });
//   ollama.reply({ pieces: ['Hel', 'lo'], pieceDelayMs: 20 });
//   ... ollama.chats() ... await ollama.stop();
import { createServer } from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';

const now = () => new Date().toISOString();

export class OllamaStream {
  constructor(server, models) {
    this.server = server;
    this.models = models;
    this.port = server.address().port;
    this.base = `http://127.0.0.1:${this.port}`;
    this.recorded = [];
    this.next = [];
    this.fallback = { pieces: ['Hello ', 'from ', 'the ', 'stand-in.'], pieceDelayMs: 5 };
    this.sockets = new Set();
  }

  /** On a port the system picks unless `port` names one. */
  static async start({ models, port = 0 }) {
    const holder = {};
    const server = createServer((req, res) => holder.standin.handle(req, res));
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', resolve);
    });
    holder.standin = new OllamaStream(server, models);
    server.on('connection', (socket) => {
      holder.standin.sockets.add(socket);
      socket.once('close', () => holder.standin.sockets.delete(socket));
    });
    return holder.standin;
  }

  /**
   * The reply for chat requests from now on (`once`: only the next one). Fields:
   * `pieces` (the text deltas, in order), `pieceDelayMs` (pause before each line),
   * `promptTokens` and `evalCount` (the final counts; by default the pieces' count),
   * `text` (the answer to a request that does not stream), `wholeLines` (each line in
   * one write, as a fast server sends them, rather than a byte a write).
   */
  reply(reply, { once = false } = {}) {
    if (once) this.next.push(reply);
    else this.fallback = reply;
  }

  /** Recorded chat requests, oldest first: { body, closedEarly, linesSent, ended }. */
  chats() {
    return this.recorded;
  }

  forget() {
    this.recorded = [];
  }

  async handle(req, res) {
    let raw = '';
    for await (const chunk of req) raw += chunk;
    let body = null;
    try {
      body = raw ? JSON.parse(raw) : null;
    } catch {
      body = null;
    }
    const path = req.url.split('?')[0];
    if (req.method === 'GET' && path === '/api/tags') return this.json(res, { models: this.models.map(tag) });
    if (req.method === 'POST' && path === '/api/generate')
      return this.json(res, { model: body?.model ?? '', created_at: now(), response: '', done: true, done_reason: 'unload' });
    if (req.method !== 'POST' || path !== '/api/chat') {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      return res.end('404 page not found');
    }

    const reply = this.next.shift() ?? this.fallback;
    const record = { body, closedEarly: false, linesSent: 0, ended: false };
    this.recorded.push(record);
    const model = body?.model ?? '';
    const pieces = reply.pieces ?? [reply.text ?? ''];
    const promptTokens = reply.promptTokens ?? 12;
    const evalCount = reply.evalCount ?? pieces.length;
    if (body?.stream === false) {
      record.ended = true;
      return this.json(res, {
        model,
        created_at: now(),
        message: { role: 'assistant', content: reply.text ?? pieces.join('') },
        done_reason: 'stop',
        done: true,
        prompt_eval_count: promptTokens,
        eval_count: evalCount,
        eval_duration: 1_000_000_000,
      });
    }

    let closed = false;
    res.once('close', () => {
      if (!record.ended) {
        closed = true;
        record.closedEarly = true;
      }
    });
    res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
    res.flushHeaders();
    const lines = pieces.map((content) =>
      JSON.stringify({ model, created_at: now(), message: { role: 'assistant', content }, done: false }),
    );
    lines.push(
      JSON.stringify({
        model,
        created_at: now(),
        message: { role: 'assistant', content: '' },
        done_reason: 'stop',
        done: true,
        total_duration: 1_500_000_000,
        prompt_eval_count: promptTokens,
        eval_count: evalCount,
        eval_duration: 1_000_000_000,
      }),
    );
    for (const line of lines) {
      if (reply.pieceDelayMs) await sleep(reply.pieceDelayMs);
      const bytes = Buffer.from(line + '\n', 'utf8');
      if (reply.wholeLines) {
        if (closed) return;
        res.write(bytes);
        record.linesSent++;
        continue;
      }
      for (let i = 0; i < bytes.length && !closed; i++) {
        res.write(bytes.subarray(i, i + 1));
        // Lets each byte leave as its own write rather than joined with the next.
        await new Promise((resolve) => setImmediate(resolve));
      }
      if (closed) return;
      record.linesSent++;
    }
    record.ended = true;
    res.end();
  }

  json(res, value) {
    const text = JSON.stringify(value);
    res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  }

  /** Resolves when the chat request at `index` has ended or its client has gone. */
  async settled(index, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const r = this.recorded[index];
      if (r && (r.ended || r.closedEarly)) return r;
      if (Date.now() > deadline) throw new Error(`chat request ${index} did not settle within ${timeoutMs} ms`);
      await sleep(20);
    }
  }

  async stop() {
    for (const socket of this.sockets) socket.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

function tag(name) {
  return {
    name,
    model: name,
    modified_at: now(),
    size: 2019393189,
    digest: 'a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72',
    details: { format: 'gguf', family: 'llama', parameter_size: '3.2B', quantization_level: 'Q4_K_M' },
  };
}
