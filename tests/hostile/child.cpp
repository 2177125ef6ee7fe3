/*
 * Forks children for tests and gathers what they write back. start_child opens a close-on-exec
 * pipe, forks, runs the work in the child and writes its string into the pipe before _exit;
 * finish_child and run_program hand the read ends to collect. collect polls until every pipe
 * closes or the deadline passes, sends SIGKILL on timeout, and always reaps the child. ScratchData
 * points XDG_DATA_HOME at a fresh temporary directory and puts the old value back when destroyed.
 */
#include "child.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/config.h"

namespace anvil::test {

namespace {

// write may take only part of the bytes, so this loops over the rest; EINTR retries, while any
// other error or a zero-byte write gives up silently.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR)
        continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads both pipes until they close or the deadline passes; then reaps the child.
ChildOutcome collect(pid_t pid, int out_fd, int err_fd, std::chrono::milliseconds time_limit) {
  ChildOutcome outcome;
  auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::string *sinks[2] = {&outcome.text, &outcome.errors};
  int fds[2] = {out_fd, err_fd};
  // finish_child passes -1 for err_fd, so only the stdout pipe has to close before the loop ends.
  int open_count = err_fd >= 0 ? 2 : 1;
  while (open_count > 0) {
    // The time left is recomputed on each pass, so the whole collection, not each poll, is bound
    // by time_limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd polls[2];
    int n = 0;
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0)
        polls[n++] = pollfd{fds[i], POLLIN, 0};
    // Waits at most the time left; EINTR falls through and the loop retries, while any other poll
    // error stops reading.
    if (::poll(polls, n, static_cast<int>(left.count())) < 0 && errno != EINTR)
      break;
    for (int k = 0; k < n; ++k) {
      // POLLHUP and POLLERR are read too: read then returns 0 or fails, which is how a closed pipe
      // is found and counted off.
      if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR)))
        continue;
      int i = polls[k].fd == fds[0] ? 0 : 1;
      char buf[65536];
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i]);
        fds[i] = -1;
        --open_count;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0)
      ::close(fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.exited = WIFEXITED(status);
  // Exit code if exited, signal number if signalled, else -1; a child killed at the deadline gives
  // exited false and status 9 (SIGKILL).
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  return outcome;
}

} // namespace

StartedChild start_child(const std::function<std::string()> &work) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0)
    return {};
  pid_t pid = ::fork();
  if (pid < 0)
    return {};
  if (pid == 0) {
    ::close(out[0]);
    // _exit skips static destructors and atexit handlers inherited from the parent, and the exit
    // status is 0 whatever the work returned.
    std::string text = work();
    write_all(out[1], text);
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent's write end is closed above, so the read end reaches end of file once the child's
  // copy closes.
  return {pid, out[0]};
}

ChildOutcome finish_child(StartedChild child, std::chrono::milliseconds time_limit) {
  // A failed pipe or fork yields pid -1; the default outcome then reads exited false, status -1,
  // not timed out.
  if (child.pid < 0)
    return {};
  return collect(child.pid, child.out_fd, -1, time_limit);
}

ChildOutcome in_child(const std::function<std::string()> &work, std::chrono::milliseconds time_limit) {
  return finish_child(start_child(work), time_limit);
}

ChildOutcome run_program(const std::vector<std::string> &argv, std::chrono::milliseconds time_limit) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return {};
  // argv is built before fork; const_cast only fits execv's signature, and the strings are not
  // written.
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0)
    return {};
  // O_CLOEXEC closes the original pipe ends at exec, leaving only descriptors 1 and 2; execv does
  // not search PATH, and a failed exec shows as exit status 127.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return collect(pid, out[0], err[0], time_limit);
}

ScratchData::ScratchData() {
  if (const char *old = std::getenv("XDG_DATA_HOME"))
    saved_ = old;
  char tmpl[] = "/tmp/anvil-hostile-XXXXXX";
  // mkdtemp fills in the XXXXXX in place and creates the directory.
  root_ = ::mkdtemp(tmpl);
  ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
}

// The error_code form keeps remove_all from throwing out of the destructor.
ScratchData::~ScratchData() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  if (saved_)
    ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

// Creates the directory on every call, so callers may write into it at once.
std::filesystem::path ScratchData::app_dir() const {
  auto dir = root_ / std::string(config::app_id());
  std::filesystem::create_directories(dir);
  return dir;
}

} // namespace anvil::test
