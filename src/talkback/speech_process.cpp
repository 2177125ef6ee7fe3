// transcribe(): the whisper.cpp work runs in a child process (see speech.h). This file
// spawns it, feeds it the samples, reads its answer and reaps it; it knows nothing of
// whisper.cpp.
#include "talkback/speech.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/config.h"
#include "lib/files.h"
#include "lib/syscall.h"
#include "lib/unique_fd.h"
#include "lib/utf8.h"
#include "talkback/model_file.h"

extern char **environ;

namespace anvil::talkback {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A transcript of the longest clip is a few kilobytes; an error line is short.
constexpr std::size_t max_answer_bytes = 1 << 20;
constexpr std::size_t max_error_line_bytes = 1024;
constexpr std::size_t write_chunk_bytes = 1 << 16;

std::string stopped(std::string_view why) { return fmt::format("Transcription stopped: {}", why); }

// "60 s", or "0.5 s" for the tests' short limits.
std::string seconds_text(std::chrono::milliseconds ms) { return fmt::format("{:g} s", ms.count() / 1000.0); }

// The child: killed and reaped when dropped while it still runs, so no path out of
// transcribe() leaves a process or a zombie behind.
class Child {
public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  // Waits for the child's end and answers its wait status (or the errno of waitpid).
  Expected<int> wait() {
    int status = 0;
    const pid_t got = retry_on_eintr([&] { return ::waitpid(pid_, &status, 0); });
    const int err = errno;
    pid_ = -1;
    if (got < 0)
      return fail(errno_text(err));
    return status;
  }

  void kill() const { ::kill(pid_, SIGKILL); }
  pid_t pid() const { return pid_; }

private:
  pid_t pid_;
};

class SpawnActions {
public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions &) = delete;
  SpawnActions &operator=(const SpawnActions &) = delete;
  posix_spawn_file_actions_t *get() { return &actions_; }

private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes &) = delete;
  SpawnAttributes &operator=(const SpawnAttributes &) = delete;
  posix_spawnattr_t *get() { return &attributes_; }

private:
  posix_spawnattr_t attributes_;
};

// Starts the runner with `channel` as its standard input and output and /dev/null as
// its standard error; it inherits no other descriptor, no blocked or ignored signal.
Expected<pid_t> spawn_runner(const fs::path &runner, const std::vector<std::string> &arguments, int channel) {
  SpawnActions actions;
  int err = ::posix_spawn_file_actions_adddup2(actions.get(), channel, STDIN_FILENO);
  if (!err)
    err = ::posix_spawn_file_actions_adddup2(actions.get(), channel, STDOUT_FILENO);
  if (!err)
    err = ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (!err)
    err = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  SpawnAttributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (!err)
    err = ::posix_spawnattr_setsigmask(attributes.get(), &none);
  if (!err)
    err = ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  if (!err)
    err = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(runner.c_str()));
  for (const auto &argument : arguments)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (!err)
    err = ::posix_spawn(&pid, runner.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (err)
    return fail(stopped(fmt::format("could not start the speech process: {}", errno_text(err))));
  return pid;
}

// What the child wrote and how it ended.
struct Outcome {
  std::string answer;
  int status = 0;
};

// Writes the samples to the child and reads its answer until it ends, within the
// deadline. A child that stops reading (it failed early) is no error here: its answer
// and status tell why.
Expected<Outcome> converse(Child &child, UniqueFd &channel, std::string_view input, Clock::time_point deadline,
                           std::chrono::milliseconds wall) {
  // glibc 2.36 declares pidfd_open without C linkage in C++: the system call itself.
  UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  if (exited.get() < 0)
    return fail(stopped(fmt::format("could not watch the speech process: {}", errno_text(errno))));
  if (::fcntl(channel.get(), F_SETFL, ::fcntl(channel.get(), F_GETFL) | O_NONBLOCK) < 0)
    return fail(stopped(fmt::format("could not talk to the speech process: {}", errno_text(errno))));

  Outcome outcome;
  std::size_t sent = 0;
  bool writing = true, reading = true;
  if (input.empty()) {
    ::shutdown(channel.get(), SHUT_WR);
    writing = false;
  }
  char buffer[1 << 14];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      child.kill();
      return fail(stopped(fmt::format("it ran past {}", seconds_text(wall))));
    }
    pollfd fds[2] = {{exited.get(), POLLIN, 0},
                     {reading ? channel.get() : -1, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0}};
    // Whole milliseconds, rounded up, so the loop does not spin just before the deadline.
    const int timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
    if (::poll(fds, 2, timeout) < 0) {
      if (errno == EINTR)
        continue;
      return fail(stopped(fmt::format("could not wait for the speech process: {}", errno_text(errno))));
    }
    if (reading && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      const ssize_t n = ::recv(channel.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        outcome.answer.append(buffer, static_cast<std::size_t>(n));
        if (outcome.answer.size() > max_answer_bytes) {
          child.kill();
          return fail(stopped("the speech process wrote more than 1 MiB"));
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        reading = writing = false; // closed, or reset by a child that ended
      }
    }
    if (writing && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const auto chunk = input.substr(sent, write_chunk_bytes);
      const ssize_t n = ::send(channel.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        if (sent == input.size()) {
          ::shutdown(channel.get(), SHUT_WR);
          writing = false;
        }
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writing = false; // the child no longer reads (EPIPE): its answer says why
      }
    }
    if (fds[0].revents & POLLIN)
      break;
  }
  // The child has ended: what it wrote is all in the channel (unless something it
  // started still holds the channel open, which is not waited for).
  while (reading) {
    const ssize_t n = ::recv(channel.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0 || outcome.answer.size() > max_answer_bytes)
      break;
    outcome.answer.append(buffer, static_cast<std::size_t>(n));
  }
  TRY(status, child.wait());
  outcome.status = status;
  return outcome;
}

// The child's answer and status to the transcript or the error text.
Expected<std::string> read_outcome(Outcome outcome, const SpeechLimits &limits) {
  const int status = outcome.status;
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGXCPU)
      return fail(stopped(fmt::format("it used up its {} s of processor time", limits.cpu_seconds)));
    return fail(stopped(fmt::format("the speech process was killed by signal {}", WTERMSIG(status))));
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::string &line = outcome.answer;
  const bool one_line = !line.empty() && line.back() == '\n';
  if (one_line)
    line.pop_back();
  const bool readable = one_line && line.find('\n') == std::string::npos && is_valid_utf8(line);
  if (code == 0 && readable)
    return std::move(line);
  if (code == 1 && readable && !line.empty() && line.size() <= max_error_line_bytes)
    return fail(std::move(line));
  if (code == 0 || code == 1)
    return fail(stopped("the speech process answered something unreadable"));
  return fail(stopped(fmt::format("the speech process exited with status {}", code)));
}

} // namespace

SpeechProcess default_speech_process() {
  SpeechProcess process;
  if (const char *runner = std::getenv("ANVIL_SPEECH_RUNNER"); runner && *runner) {
    process.runner = runner;
  } else {
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    process.runner = config::speech_runner_for(ec ? fs::path("x") : self, [](const fs::path &p) {
      std::error_code e;
      return fs::is_regular_file(p, e);
    });
  }
  return process;
}

SpeechLimits speech_limits(const SpeechProcess &process, std::size_t samples, uint64_t model_bytes) {
  const double audio_seconds = static_cast<double>(samples) / 16000.0;
  const auto wall = process.time_floor + std::chrono::milliseconds(static_cast<int64_t>(
                                             std::ceil(audio_seconds * process.time_per_audio_second * 1000.0)));
  // whisper.cpp runs up to four threads; the processor limit stops a child that
  // outlives its parent, the wall limit is the one that normally acts.
  const auto cpu = static_cast<uint64_t>(std::ceil(wall.count() / 1000.0)) * 4;
  return SpeechLimits{wall, std::max<uint64_t>(cpu, 1),
                      process.address_space_floor + process.address_space_per_model_byte * model_bytes};
}

Expected<std::string> transcribe(const SpeechProcess &process, const fs::path &model_path,
                                 std::span<const float> samples) {
  // The file check gives the load text without a child; the child checks again.
  if (!check_model_file(model_path))
    return fail(fmt::format("Failed to load speech model: {}", context_failed_text));
  if (samples.empty())
    return fail(fmt::format("Transcription failed: {}", empty_input_text));
  if (samples.size() > max_transcribe_samples)
    return fail(stopped(fmt::format("more than {} s of audio", max_transcribe_samples / 16000)));
  std::error_code ec;
  const uint64_t model_bytes = fs::file_size(model_path, ec);
  const SpeechLimits limits = speech_limits(process, samples.size(), ec ? 0 : model_bytes);

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return fail(stopped(fmt::format("could not talk to the speech process: {}", errno_text(errno))));
  UniqueFd ours(ends[0]), theirs(ends[1]);

  const auto deadline = Clock::now() + limits.wall;
  TRY(pid, spawn_runner(process.runner,
                        {std::string(transcribe_subcommand), model_path.string(), std::string(cpu_seconds_option),
                         std::to_string(limits.cpu_seconds), std::string(address_space_option),
                         std::to_string((limits.address_space_bytes + (1 << 20) - 1) >> 20)},
                        theirs.get()));
  Child child(pid);
  theirs.reset();

  const std::string_view input(reinterpret_cast<const char *>(samples.data()), samples.size_bytes());
  TRY(outcome, converse(child, ours, input, deadline, limits.wall));
  return read_outcome(std::move(outcome), limits);
}

Expected<std::string> transcribe(const fs::path &model_path, std::span<const float> samples) {
  return transcribe(default_speech_process(), model_path, samples);
}

} // namespace anvil::talkback
