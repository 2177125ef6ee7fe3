// Runs a piece of work in a forked child, so a crash or a hang shows up as a test
// failure instead of ending or stalling the test run.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace anvil::test {

struct ChildOutcome {
  bool exited = false;    // ended by exit, not by a signal
  int status = -1;        // exit status, or the signal that ended it
  bool timed_out = false; // killed by us after the time limit
  std::string text;       // what the work answered (or the program wrote to stdout)
  std::string errors;     // a program's stderr
};

// Forks; the child runs work and sends back its text. The parent waits up to
// time_limit, then ends the child by its PID.
ChildOutcome in_child(const std::function<std::string()> &work,
                      std::chrono::milliseconds time_limit = std::chrono::seconds(20));

// The same in two steps, for several children at once: start them all, then finish
// each (waits up to time_limit, then ends it by its PID).
struct StartedChild {
  int pid = -1;
  int out_fd = -1;
};
StartedChild start_child(const std::function<std::string()> &work);
ChildOutcome finish_child(StartedChild child, std::chrono::milliseconds time_limit = std::chrono::seconds(60));

// Runs a program with these arguments, stdout and stderr captured.
ChildOutcome run_program(const std::vector<std::string> &argv,
                         std::chrono::milliseconds time_limit = std::chrono::seconds(20));

// A private XDG_DATA_HOME for the life of the object (removed afterwards).
class ScratchData {
public:
  ScratchData();
  ~ScratchData();
  ScratchData(const ScratchData &) = delete;
  ScratchData &operator=(const ScratchData &) = delete;
  const std::filesystem::path &root() const { return root_; }
  std::filesystem::path app_dir() const; // root / app id, created

private:
  std::filesystem::path root_;
  std::optional<std::string> saved_;
};

} // namespace anvil::test
