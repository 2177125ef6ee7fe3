// Test helpers around live loopback servers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "lib/json.h"

namespace anvil::test {

// The stand-in runtime (standin_runtime.py) in a child process on an ephemeral port.
// Failures throw std::runtime_error. The destructor ends the child by its PID.
class StandinRuntime {
public:
  // host must be a loopback address ("127.0.0.1" or "::1").
  static std::unique_ptr<StandinRuntime> start(const std::string &host = "127.0.0.1");
  ~StandinRuntime();
  StandinRuntime(const StandinRuntime &) = delete;
  StandinRuntime &operator=(const StandinRuntime &) = delete;

  uint16_t port() const { return port_; }
  // "http://HOST:PORT" + path, HOST bracketed for IPv6.
  std::string url(std::string_view path) const;

  void control(const Json &command); // POST /__control
  void reply_with(Json replies);     // queue replies (an array of reply objects)
  void reset() { control(Json{{"reset", true}}); }
  Json requests(); // GET /__requests

private:
  StandinRuntime(pid_t pid, std::string host, uint16_t port) : pid_(pid), host_(std::move(host)), port_(port) {}
  pid_t pid_;
  std::string host_;
  uint16_t port_;
};

// A TCP socket listening on 127.0.0.1 that never answers; tells whether anyone connected.
class SilentListener {
public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener &) = delete;
  SilentListener &operator=(const SilentListener &) = delete;
  uint16_t port() const { return port_; }
  // Connections that reached the listener so far.
  int connections();

private:
  int fd_ = -1;
  uint16_t port_ = 0;
  int accepted_ = 0;
};

// A loopback port that nothing listens on (bound once, then released).
uint16_t unused_port();

// True when text equals pattern, each '#' in pattern standing for a run of digits
// (for lower-layer texts that carry timings, such as "after 0 ms").
bool matches(std::string_view pattern, std::string_view text);

} // namespace anvil::test
