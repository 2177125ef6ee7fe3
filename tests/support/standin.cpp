/*
 * Runs the Python server script as a child process and drives it over HTTP, and also provides bare
 * loopback sockets and a digit-pattern text matcher for tests. StandinRuntime::start spawns the
 * child with its standard output on a pipe, reads the port number from its first line, and only
 * then builds the object; the destructor terminates and reaps that child. control, reply_with,
 * reset and requests all go through call, which turns any transport error or non-200 status into
 * std::runtime_error. SilentListener and unused_port both bind port 0 and read back the port the
 * kernel picked.
 */
#include "support/standin.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "http/client.h"

extern char **environ;

namespace anvil::test {
namespace {

[[noreturn]] void die(const std::string &what) { throw std::runtime_error(what); }

int loopback_socket(uint16_t port, sockaddr_in &addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    die(fmt::format("socket: {}", std::strerror(errno)));
  addr = sockaddr_in{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    die(fmt::format("bind: {}", std::strerror(errno)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  return fd;
}

// Builds a fresh client for each request with a 10 s limit; a transport failure or any status
// other than 200 throws, so callers only ever see successful replies.
http::Response call(http::Request request) {
  auto client = http::Client::create({.time_limit = std::chrono::seconds(10)});
  if (!client)
    die(client.error());
  auto response = client->send(std::move(request));
  if (!response)
    die(fmt::format("stand-in control: {}", response.error().message));
  if (response->status != 200)
    die(fmt::format("stand-in control answered {}: {}", response->status, response->body));
  return *response;
}

} // namespace

std::unique_ptr<StandinRuntime> StandinRuntime::start(const std::string &host) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    die(fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end; dup2 clears close-on-exec on the new
  // descriptor, so only that copy survives into python3.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> args{"python3", ANVIL_STANDIN_SCRIPT, "--host", host, "--port", "0"};
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    die(fmt::format("posix_spawnp python3: {}", std::strerror(rc)));
  }

  // The first line is the port; allow a slow start on a busy machine.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Polls in 200 ms slices so the 30 s deadline is still checked when nothing arrives.
    if (::poll(&p, 1, 200) <= 0)
      continue;
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0)
      break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  unsigned long port = 0;
  try {
    // stoul reads the leading digits and ignores the trailing newline; text with no number leaves
    // port at 0, which the next check rejects.
    port = std::stoul(line);
  } catch (...) {
  }
  if (port == 0 || port > 65535) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    die(fmt::format("the stand-in runtime did not report its port (got '{}')", line));
  }
  return std::unique_ptr<StandinRuntime>(new StandinRuntime(pid, host, static_cast<uint16_t>(port)));
}

StandinRuntime::~StandinRuntime() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::string StandinRuntime::url(std::string_view path) const {
  if (host_.find(':') != std::string::npos)
    return fmt::format("http://[{}]:{}{}", host_, port_, path);
  return fmt::format("http://{}:{}{}", host_, port_, path);
}

void StandinRuntime::control(const Json &command) {
  call(http::Request{http::Method::Post, url("/__control"), {{"Content-Type", "application/json"}}, command.dump()});
}

void StandinRuntime::reply_with(Json replies) { control(Json{{"replies", std::move(replies)}}); }

Json StandinRuntime::requests() { return Json::parse(call(http::Request{http::Method::Get, url("/__requests")}).body); }

SilentListener::SilentListener() {
  sockaddr_in addr;
  fd_ = loopback_socket(0, addr);
  port_ = ntohs(addr.sin_port);
  if (::listen(fd_, 16) != 0)
    die(fmt::format("listen: {}", std::strerror(errno)));
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

SilentListener::~SilentListener() { ::close(fd_); }

// Accepts and closes every connection waiting in the backlog; accepted_ keeps the total across
// calls, so the result never goes down.
int SilentListener::connections() {
  // A completed handshake waits in the backlog even though nobody accepted it.
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
      break;
    ::close(c);
    ++accepted_;
  }
  return accepted_;
}

uint16_t unused_port() {
  sockaddr_in addr;
  // Binding port 0 and closing at once yields a port number the kernel handed out but that no
  // socket listens on.
  int fd = loopback_socket(0, addr);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Walks pattern and text together: a '#' consumes every digit in a row and needs at least one, any
// other character must match exactly, and the whole text must be used up. "after # ms" matches
// "after 120 ms" but not "after  ms".
bool matches(std::string_view pattern, std::string_view text) {
  size_t t = 0;
  for (size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] == '#') {
      const size_t start = t;
      while (t < text.size() && text[t] >= '0' && text[t] <= '9')
        ++t;
      if (t == start)
        return false;
    } else {
      if (t >= text.size() || text[t] != pattern[p])
        return false;
      ++t;
    }
  }
  return t == text.size();
}

} // namespace anvil::test
