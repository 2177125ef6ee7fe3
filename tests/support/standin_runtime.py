#!/usr/bin/env python3
"""A stand-in local model runtime for tests (Python 3 standard library only).

Speaks what the real runtimes speak, in their documented reply shapes:
  Ollama             GET /api/tags, POST /api/chat (non-streaming), POST /api/generate
  OpenAI-compatible  GET /v1/models, POST /v1/chat/completions

Start:
  python3 tests/support/standin_runtime.py [--host 127.0.0.1] [--port 0] [--models a,b]
The first line on stdout is the port it listens on. It serves until it is ended by a
signal (tests end it by its PID). Only loopback addresses are accepted for --host.

Control interface (never recorded):
  POST /__control  JSON object, any of:
    {"replies": [REPLY, ...]}   queue replies; each request takes the next one
    {"default": REPLY | null}   reply used when the queue is empty (null: normal answers)
    {"models": ["a", "b"]}      model names listed by /api/tags and /v1/models
    {"reset": true}             empty queue, default, models and recorded requests
  GET /__requests   recorded requests, oldest first:
                    [{"method", "path", "headers": {name: value}, "body": JSON or null, "raw": text}]
  DELETE /__requests  forget the recorded requests

REPLY fields (all optional):
  "delay": seconds to wait before answering
  "status": HTTP status (default 200)
  "text": reply text, wrapped in the dialect's reply shape for the path asked
  "promptTokens", "completionTokens": counts in that shape (default: word counts)
  "json": any JSON value sent as the whole body
  "html": an HTML page sent as the body
  "body": raw text body, with "contentType"
  "bytes": a body of arbitrary bytes, each given as the character of that code (0-255)
  "redirect": Location value (absolute or relative); status defaults to 302
  "redirectPort": redirect to the same path on this host at another port
  "chain": N  redirect to the same path on this port, N times in a row (with "status",
              default 302), then carry on

Every answer allows any origin (CORS), and OPTIONS preflights get 204, so a page on a
custom scheme can call the runtime.
"""

import argparse
import ipaddress
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import socket

DEFAULT_MODELS = ["llama3.2:3b", "qwen2.5:7b"]


class State:
    def __init__(self, models):
        self.lock = threading.Lock()
        self.initial_models = list(models)
        self.reset()

    def reset(self):
        self.queue = []
        self.default = None
        self.models = list(self.initial_models)
        self.requests = []
        self.chain_left = 0
        self.chain_status = 302

    def next_reply(self):
        with self.lock:
            if self.chain_left > 0:
                self.chain_left -= 1
                return {"redirectSelf": self.chain_status}
            if self.queue:
                reply = self.queue.pop(0)
                if "chain" in reply:
                    self.chain_left = int(reply["chain"]) - 1
                    self.chain_status = int(reply.get("status", 302))
                    return {"redirectSelf": self.chain_status}
                return reply
            return self.default


def now_iso():
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()) + ".000000Z"


def words(text):
    return len(str(text).split())


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin-runtime/1.0"

    def log_message(self, *args):  # quiet: tests read /__requests instead
        pass

    # --- plumbing -------------------------------------------------------------
    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _cors(self):
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
        self.send_header("Vary", "Origin")

    def _send(self, status, body=b"", content_type="application/json", extra=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self._cors()
        for name, value in extra:
            self.send_header(name, value)
        if status != 204 and status != 304:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if status != 204 and status != 304 and self.command != "HEAD":
            self.wfile.write(body)
        self.close_connection = True

    def _send_json(self, status, value):
        self._send(status, json.dumps(value))

    # --- verbs ----------------------------------------------------------------
    def do_OPTIONS(self):
        raw = self._read_body()
        self._record(raw)
        asked = self.headers.get("Access-Control-Request-Headers") or "*"
        self._send(204, extra=[
            ("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"),
            ("Access-Control-Allow-Headers", asked),
            ("Access-Control-Max-Age", "600"),
        ])

    def do_GET(self):
        self._handle()

    def do_POST(self):
        self._handle()

    def do_DELETE(self):
        self._handle()

    def do_PUT(self):
        self._handle()

    # --- requests -------------------------------------------------------------
    def _record(self, raw):
        text = raw.decode("utf-8", "replace")
        try:
            parsed = json.loads(text) if text else None
        except ValueError:
            parsed = None
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {name: value for name, value in self.headers.items()},
            "body": parsed,
            "raw": text,
        }
        with self.server.state.lock:
            self.server.state.requests.append(entry)
        return parsed

    def _handle(self):
        raw = self._read_body()
        state = self.server.state
        if self.path == "/__control":
            return self._control(raw)
        if self.path == "/__requests":
            if self.command == "DELETE":
                with state.lock:
                    state.requests = []
                return self._send_json(200, [])
            with state.lock:
                return self._send_json(200, list(state.requests))

        body = self._record(raw)
        reply = state.next_reply()
        if reply is None:
            reply = {}
        if reply.get("delay"):
            time.sleep(float(reply["delay"]))
        self._reply(reply, body)

    def _control(self, raw):
        state = self.server.state
        try:
            command = json.loads(raw.decode("utf-8") or "{}")
        except ValueError as err:
            return self._send_json(400, {"error": str(err)})
        with state.lock:
            if command.get("reset"):
                state.reset()
            if "replies" in command:
                state.queue.extend(command["replies"])
            if "default" in command:
                state.default = command["default"]
            if "models" in command:
                state.models = list(command["models"])
        return self._send_json(200, {"ok": True})

    def _reply(self, reply, body):
        path = self.path.split("?", 1)[0]
        host = self.headers.get("Host") or "%s:%d" % self.server.server_address[:2]
        if reply.get("redirectSelf"):
            return self._send(int(reply["redirectSelf"]), "", "text/plain", [("Location", self.path)])
        if "redirect" in reply or "redirectPort" in reply:
            if "redirectPort" in reply:
                bare = host.rsplit(":", 1)[0] if not host.endswith("]") else host
                location = "http://%s:%d%s" % (bare, int(reply["redirectPort"]), self.path)
            else:
                location = reply["redirect"]
            return self._send(int(reply.get("status", 302)), "", "text/plain", [("Location", location)])
        status = int(reply.get("status", 200))
        if "json" in reply:
            return self._send_json(status, reply["json"])
        if "html" in reply:
            return self._send(status, reply["html"], "text/html; charset=utf-8")
        if "body" in reply:
            return self._send(status, reply["body"], reply.get("contentType", "text/plain"))
        if "bytes" in reply:
            return self._send(status, reply["bytes"].encode("latin-1"), reply.get("contentType", "application/json"))
        if status != 200 and "text" not in reply:
            return self._send(status, "%d %s" % (status, self.responses.get(status, ("",))[0]), "text/plain")

        if self.command == "GET" and path == "/api/tags":
            return self._send_json(status, self._ollama_tags())
        if self.command == "GET" and path == "/v1/models":
            return self._send_json(status, self._openai_models())
        if self.command == "POST" and path == "/api/chat":
            return self._send_json(status, self._ollama_chat(reply, body))
        if self.command == "POST" and path == "/api/generate":
            return self._send_json(status, self._ollama_generate(reply, body))
        if self.command == "POST" and path == "/v1/chat/completions":
            return self._send_json(status, self._openai_chat(reply, body))
        return self._send(404, "404 page not found", "text/plain")

    # --- reply shapes ---------------------------------------------------------
    def _models(self):
        with self.server.state.lock:
            return list(self.server.state.models)

    def _ollama_tags(self):
        return {"models": [{
            "name": name, "model": name, "modified_at": now_iso(), "size": 2019393189,
            "digest": "a80c4f17acd55265feec403c7aef86be0c25983ab279d83f3bcd3abbcb5b8b72",
            "details": {"parent_model": "", "format": "gguf", "family": "llama", "families": ["llama"],
                        "parameter_size": "3.2B", "quantization_level": "Q4_K_M"},
        } for name in self._models()]}

    def _openai_models(self):
        return {"object": "list", "data": [
            {"id": name, "object": "model", "created": 1700000000, "owned_by": "organization_owner"}
            for name in self._models()]}

    @staticmethod
    def _prompt_of(body):
        try:
            return " ".join(str(m.get("content", "")) for m in body.get("messages", []))
        except AttributeError:
            return ""

    def _counts(self, reply, body, text):
        prompt = reply.get("promptTokens", words(self._prompt_of(body)))
        completion = reply.get("completionTokens", words(text))
        return prompt, completion

    def _ollama_chat(self, reply, body):
        text = reply.get("text", "Hello from the stand-in runtime.")
        prompt, completion = self._counts(reply, body, text)
        model = body.get("model", "") if isinstance(body, dict) else ""
        return {
            "model": model, "created_at": now_iso(),
            "message": {"role": "assistant", "content": text},
            "done_reason": "stop", "done": True,
            "total_duration": 4883583458, "load_duration": 1334875, "prompt_eval_count": prompt,
            "prompt_eval_duration": 342546000, "eval_count": completion, "eval_duration": 4535599000,
        }

    def _ollama_generate(self, reply, body):
        model = body.get("model", "") if isinstance(body, dict) else ""
        if isinstance(body, dict) and body.get("keep_alive") == 0 and not body.get("prompt"):
            return {"model": model, "created_at": now_iso(), "response": "", "done": True, "done_reason": "unload"}
        text = reply.get("text", "Hello from the stand-in runtime.")
        return {"model": model, "created_at": now_iso(), "response": text, "done": True, "done_reason": "stop",
                "prompt_eval_count": words(body.get("prompt", "")) if isinstance(body, dict) else 0,
                "eval_count": words(text)}

    def _openai_chat(self, reply, body):
        text = reply.get("text", "Hello from the stand-in runtime.")
        prompt, completion = self._counts(reply, body, text)
        model = body.get("model", "") if isinstance(body, dict) else ""
        return {
            "id": "chatcmpl-standin", "object": "chat.completion", "created": int(time.time()), "model": model,
            "choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "logprobs": None,
                         "finish_reason": "stop"}],
            "usage": {"prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": prompt + completion},
        }


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def handle_error(self, request, client_address):  # a client that gave up is not news
        pass


def main():
    parser = argparse.ArgumentParser(description="Stand-in local model runtime for tests")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--models", default=",".join(DEFAULT_MODELS))
    args = parser.parse_args()
    try:
        if not ipaddress.ip_address(args.host).is_loopback:
            raise ValueError
    except ValueError:
        sys.exit("standin_runtime: --host must be a loopback address, not %r" % args.host)

    Server.address_family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    server = Server((args.host, args.port), Handler)
    server.state = State([m for m in args.models.split(",") if m])
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
