/*
 * Keeps one instance per directory with an flock on a lock file and a Unix socket beside it. claim
 * opens and locks the file; the holder replaces any stale socket and listens, while a process that
 * finds the lock held gets an object with no descriptors, only the socket path. The first instance
 * calls take_requests when its listener is readable, answering each same-user peer with one byte.
 * A later start's ask_to_show connects, retrying until its time limit, and waits for that byte.
 */
#include "lib/single_instance.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/config.h"
#include "lib/files.h"
#include "lib/syscall.h"

namespace anvil {

namespace {

constexpr std::string_view lock_name = "instance.lock";
constexpr std::string_view socket_name = "instance.sock";
constexpr char answer = '!';

bool fill_address(const std::filesystem::path &path, sockaddr_un &addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const auto &native = path.native();
  // sun_path must hold the path and its terminating NUL, so a path of sizeof sun_path bytes or
  // more cannot be used.
  if (native.size() >= sizeof addr.sun_path)
    return false;
  std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);
  return true;
}

// A listening socket in place of any stale one (the lock says nobody else uses it).
UniqueFd listen_at(const std::filesystem::path &path) {
  sockaddr_un addr;
  if (!fill_address(path, addr))
    return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0)
    return UniqueFd();
  ::unlink(path.c_str());
  // The old socket file is unlinked first because bind fails on an existing path; claim calls this
  // only while it holds the lock. The backlog of 8 bounds the starts waiting to be accepted.
  if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 8) != 0)
    return UniqueFd();
  return fd;
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  // SO_PEERCRED gives the peer's uid; a failing getsockopt counts as a different user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

} // namespace

Expected<SingleInstance> SingleInstance::claim(const std::filesystem::path &dir) {
  const auto lock_path = dir / lock_name;
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (lock.get() < 0)
    return fail(fmt::format("Could not open {}: {}", lock_path.string(), errno_text(errno)));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting; that case gives a
  // later instance, any other errno an error.
  if (retry_on_eintr([&] { return ::flock(lock.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno != EWOULDBLOCK)
      return fail(fmt::format("Could not lock {}: {}", lock_path.string(), errno_text(errno)));
    // No lock descriptor, so is_first is false for this object.
    return SingleInstance(dir / socket_name, UniqueFd(), UniqueFd());
  }
  auto socket_path = dir / socket_name;
  UniqueFd listener = listen_at(socket_path);
  return SingleInstance(std::move(socket_path), std::move(lock), std::move(listener));
}

bool SingleInstance::take_requests() {
  bool asked = false;
  for (;;) {
    // The accepted socket is nonblocking and closed at the end of each pass, after its one byte is
    // sent.
    UniqueFd peer(
        retry_on_eintr([&] { return ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
    if (peer.get() < 0)
      return asked; // EAGAIN: nobody else waiting
    if (!same_user(peer.get()))
      continue;
    (void)::send(peer.get(), &answer, 1, MSG_NOSIGNAL);
    asked = true;
  }
}

Status SingleInstance::ask_to_show(std::chrono::milliseconds time_limit) const {
  const auto running = fail(
      fmt::format("{} is already running, and its window could not be asked to show itself", config::product_name));
  sockaddr_un addr;
  if (!fill_address(socket_path_, addr))
    return running;
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  // The first instance may hold the lock a moment before it listens: try again.
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
      return running;
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
      if (!same_user(fd.get()))
        return running;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd.get(), POLLIN, 0};
      char got = 0;
      // The remaining time is clamped at 0 so a passed deadline polls without waiting; only the
      // single expected byte counts as shown.
      if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) == 1 && ::recv(fd.get(), &got, 1, 0) == 1 &&
          got == answer)
        return {};
      return running;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return running;
    // connect fails until the first instance listens; retries every 50 ms, about 60 attempts in
    // the default three seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

} // namespace anvil
