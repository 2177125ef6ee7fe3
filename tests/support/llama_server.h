// llama.cpp's llama-server with the tiny generated chat model, in a child process on
// loopback, for tests that want a real OpenAI-compatible server (model list, replies,
// streaming, cancellation). scripts/setup-llama.sh builds both into a cache, where CMake
// finds them (ANVIL_LLAMA_SERVER and ANVIL_TINY_GGUF).
//
//   auto paths = test::find_llama_server();
//   if (!paths) GTEST_SKIP() << paths.error();
//   auto server = test::LlamaServer::start(*paths);
//   ... server->port() ...
//
// Thread safety: one test thread drives a LlamaServer; log() may be read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace anvil::test {

struct LlamaServerPaths {
  std::filesystem::path server; // the llama-server binary
  std::filesystem::path model;  // the tiny GGUF model
};

// The files named by the environment's ANVIL_LLAMA_SERVER and ANVIL_TINY_GGUF, else by
// the CMake cache variables of the same names, or why a test cannot run ("... not set",
// "... not found at PATH; scripts/setup-llama.sh builds it").
std::expected<LlamaServerPaths, std::string> find_llama_server();

struct LlamaServerOptions {
  uint16_t port = 0;                   // 0: a free loopback port that the system picks
  std::string alias = "tiny-chat";     // the model name /v1/models lists
  std::vector<std::string> extra_args; // more flags, e.g. "--ignore-eos"
};

// One running llama-server on 127.0.0.1. start() returns once /health answers 200; it
// throws std::runtime_error (with the server's last log lines) when the server exits
// or does not get ready in time. The destructor ends the child by its PID (SIGTERM,
// then SIGKILL after a grace period) and reaps it; the child is also killed should the
// test process die first, so nothing outlives a test.
class LlamaServer {
public:
  static std::unique_ptr<LlamaServer> start(const LlamaServerPaths &paths, LlamaServerOptions options = {});
  ~LlamaServer();
  LlamaServer(const LlamaServer &) = delete;
  LlamaServer &operator=(const LlamaServer &) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string &alias() const { return alias_; }
  // "http://127.0.0.1:PORT" + path.
  std::string url(std::string_view path) const;

  // Everything the server wrote to stdout and stderr so far.
  std::string log() const;
  // Waits until the log holds text; false when time_limit passes first.
  bool wait_for_log(std::string_view text, std::chrono::milliseconds time_limit) const;

private:
  LlamaServer(pid_t pid, std::filesystem::path dir, std::string alias)
      : pid_(pid), dir_(std::move(dir)), alias_(std::move(alias)) {}
  void stop();

  pid_t pid_;
  std::filesystem::path dir_; // scratch folder holding the log
  std::string alias_;
  uint16_t port_ = 0;
};

} // namespace anvil::test
