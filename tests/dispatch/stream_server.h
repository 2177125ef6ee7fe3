// A loopback HTTP/1.1 server for streamed replies: it answers the n-th request with
// the n-th script (the last repeats), sending the body in timed pieces as chunked
// transfer encoding, and notes when a client closes a connection it still holds.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/syscall.h"

namespace anvil::test {

// One chunk of the reply body: the delay, then the bytes sent as a single chunked-encoding chunk.
struct Piece {
  std::chrono::milliseconds wait{0}; // before sending
  std::string bytes;
};

// How to answer one request. `headers` are added after Content-Type, and the body is always sent
// chunked.
struct Script {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::string> headers; // extra lines, e.g. "Location: ..."
  std::vector<Piece> pieces;
  bool hold = false; // after the pieces, keep the connection until the client closes it
};

class StreamServer {
public:
  // The address is zeroed, so bind takes port 0 and the kernel picks a free loopback port, which
  // getsockname then reads back. A failure at any step throws before the accept thread starts.
  explicit StreamServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
      throw std::runtime_error("stream server: cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0)
      throw std::runtime_error("stream server: no pipe");
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  StreamServer(const StreamServer &) = delete;
  StreamServer &operator=(const StreamServer &) = delete;
  // The stop byte is never read, so the pipe stays readable. Every poll on it, in the accept loop,
  // a pause or a held connection, returns at once. All threads can then end and be joined.
  ~StreamServer() {
    stopping_ = true;
    (void)!::write(stop_pipe_[1], "x", 1);
    accept_thread_.join();
    for (auto &t : connection_threads_)
      t.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }

  uint16_t port() const { return port_; }

  // Request bodies in the order they came.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

  // Waits (up to `limit`) until a client closed a held connection.
  bool wait_for_close(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return closes_ > 0; });
  }

private:
  void accept_loop() {
    for (;;) {
      // A stop byte ends the loop even when a connection is waiting, so destruction never blocks
      // on accept.
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (retry_on_eintr([&] { return ::poll(fds, 2, -1); }) < 0 || (fds[1].revents & POLLIN))
        return;
      const int fd = retry_on_eintr([&] { return ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC); });
      if (fd < 0)
        continue;
      // Each connection gets its own thread, which closes the socket after `serve` returns by any
      // path.
      connection_threads_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // False when the server is being destroyed.
  bool pause(std::chrono::milliseconds wait) {
    // Poll returns 0 only when `wait` runs out. A readable stop pipe returns 1, which cuts the
    // pause short.
    pollfd fd{stop_pipe_[0], POLLIN, 0};
    return retry_on_eintr([&] { return ::poll(&fd, 1, static_cast<int>(wait.count())); }) == 0;
  }

  bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed client into an error return instead of a SIGPIPE
      // that would end the test process.
      const auto sent = retry_on_eintr([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
      if (sent <= 0)
        return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  void serve(int fd) {
    std::string request;
    char buffer[4096];
    std::size_t header_end;
    // Reads until the blank line after the headers. A client that closes before sending them gets
    // no reply.
    while ((header_end = request.find("\r\n\r\n")) == std::string::npos) {
      const auto got = retry_on_eintr([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
      if (got <= 0)
        return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t length = 0;
    // Only an exact "Content-Length: " is found. Without it the body is taken as empty.
    if (auto at = request.find("Content-Length: "); at != std::string::npos)
      length = std::stoul(request.substr(at + 16));
    while (request.size() < header_end + 4 + length) {
      const auto got = retry_on_eintr([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
      if (got <= 0)
        return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    Script script;
    {
      std::lock_guard lock(mutex_);
      // The n-th request gets the n-th script, and the last one repeats: with two scripts,
      // requests 3 and later get the second.
      script = scripts_[std::min(served_++, scripts_.size() - 1)];
      bodies_.push_back(request.substr(header_end + 4, length));
      const auto first_space = request.find(' ');
      // The target is the text between the first two spaces of the request line, such as
      // "/v1/chat/completions".
      targets_.push_back(request.substr(first_space + 1, request.find(' ', first_space + 1) - first_space - 1));
    }
    std::string head = fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nTransfer-Encoding: chunked\r\n", script.status,
                                   script.content_type);
    for (const auto &line : script.headers)
      head += line + "\r\n";
    if (!send_all(fd, head + "\r\n"))
      return;
    for (const auto &piece : script.pieces) {
      if (!pause(piece.wait))
        return;
      // Chunk size in hex, then the bytes: an 11-byte piece goes as "b\r\n" followed by the bytes
      // and "\r\n".
      if (!send_all(fd, fmt::format("{:x}\r\n{}\r\n", piece.bytes.size(), piece.bytes)))
        return;
    }
    if (!script.hold) {
      // The zero-length chunk ends the body, so the client sees a complete reply.
      send_all(fd, "0\r\n\r\n");
      return;
    }
    // Held: the client's close shows as the end of its stream (or a reset).
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (retry_on_eintr([&] { return ::poll(fds, 2, -1); }) < 0 || (fds[1].revents & POLLIN))
        return;
      if (retry_on_eintr([&] { return ::recv(fd, buffer, sizeof buffer, 0); }) <= 0)
        break;
    }
    // Only held connections that the client closed are counted. A stop of the server returns above
    // without counting.
    std::lock_guard lock(mutex_);
    ++closes_;
    changed_.notify_all();
  }

  std::vector<Script> scripts_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread accept_thread_;
  std::vector<std::thread> connection_threads_; // touched by the accept thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t served_ = 0;
  int closes_ = 0;
  std::vector<std::string> bodies_;
  std::vector<std::string> targets_;
};

} // namespace anvil::test
