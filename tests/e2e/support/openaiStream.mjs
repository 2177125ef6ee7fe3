// An OpenAI-compatible stand-in that streams fast, in this test process, on loopback:
// /v1/models lists one model, /v1/chat/completions with `stream` true answers server-
// sent events of `chat.completion.chunk` deltas (one per piece, `pieceDelayMs` apart),
// then a usage-only chunk and `data: [DONE]`, as llama-server does. For measuring the
// window with the model's own cost taken out.
//
//   const server = await OpenAiStream.start({ model: 'fast', pieces: [...], pieceDelayMs: 3 });
import { createServer } from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';

export class OpenAiStream {
  static async start({ model, pieces, pieceDelayMs = 0 }) {
    const standin = new OpenAiStream(model, pieces, pieceDelayMs);
    standin.server = createServer((req, res) => void standin.handle(req, res));
    standin.sockets = new Set();
    standin.server.on('connection', (s) => {
      standin.sockets.add(s);
      s.once('close', () => standin.sockets.delete(s));
    });
    await new Promise((resolve, reject) => {
      standin.server.once('error', reject);
      standin.server.listen(0, '127.0.0.1', resolve);
    });
    standin.port = standin.server.address().port;
    return standin;
  }

  constructor(model, pieces, pieceDelayMs) {
    Object.assign(this, { model, pieces, pieceDelayMs });
  }

  async handle(req, res) {
    for await (const _ of req);
    const path = req.url.split('?')[0];
    if (req.method === 'GET' && path === '/v1/models') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ object: 'list', data: [{ id: this.model, object: 'model', owned_by: 'standin' }] }));
    }
    if (req.method !== 'POST' || path !== '/v1/chat/completions') {
      res.writeHead(404);
      return res.end();
    }
    let closed = false;
    res.once('close', () => (closed = true));
    res.writeHead(200, { 'Content-Type': 'text/event-stream' });
    const chunk = (choices, extra = {}) =>
      `data: ${JSON.stringify({ id: 'chatcmpl-standin', object: 'chat.completion.chunk', model: this.model, choices, ...extra })}\n\n`;
    for (const content of this.pieces) {
      if (this.pieceDelayMs) await sleep(this.pieceDelayMs);
      if (closed) return;
      res.write(chunk([{ index: 0, delta: { content }, finish_reason: null }]));
    }
    const n = this.pieces.length;
    res.write(chunk([{ index: 0, delta: {}, finish_reason: 'length' }]));
    res.write(chunk([], { usage: { prompt_tokens: 12, completion_tokens: n, total_tokens: 12 + n } }));
    res.end('data: [DONE]\n\n');
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}
