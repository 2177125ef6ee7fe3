// The sound-server calls against a stand-in server that accepts every connection and
// never answers (PULSE_SERVER points at it): each call answers within its limit, and a
// stop sent while a start waits on the server answers at once.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/device.h"
#include "cw/commands.h"
#include "lib/registry.h"
#include "lib/syscall.h"
#include "lib/thread.h"
#include "lib/unique_fd.h"
#include "talkback/commands.h"

namespace anvil {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A unix socket that accepts connections and keeps them open without a word.
class SilentServer {
public:
  // The serving thread starts only if socket, bind and listen all succeed; otherwise thread_ stays
  // unjoinable and listening() reports false. snprintf cuts a path longer than sun_path.
  explicit SilentServer(const fs::path &path) : path_(path) {
    listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (listener_.get() < 0 || ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 16) != 0)
      return;
    // If the thread cannot be started, thread_ is left empty.
    auto thread = start_thread("silent-server", [this] { serve(); });
    if (thread)
      thread_ = std::move(*thread);
  }
  // The serve loop sees stop_ within one 50 ms poll; once joined, the socket file is unlinked and
  // the accepted descriptors close with clients_.
  ~SilentServer() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    ::unlink(path_.c_str());
  }
  bool listening() const { return thread_.joinable(); }
  // Locked because the serving thread appends to clients_.
  std::size_t accepted() {
    std::lock_guard lock(mutex_);
    return clients_.size();
  }

private:
  // The 50 ms poll timeout lets the loop notice stop_; accepted sockets are kept open and never
  // read or written, so clients wait forever for an answer.
  void serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (retry_on_eintr([&] { return ::poll(&p, 1, 50); }) <= 0)
        continue;
      int fd = retry_on_eintr([&] { return ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC); });
      if (fd >= 0) {
        std::lock_guard lock(mutex_);
        clients_.emplace_back(fd);
      }
    }
  }

  fs::path path_;
  UniqueFd listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<UniqueFd> clients_;
};

// Flattens a result into "ok <json>" or "error <text>" so rows can compare plain strings.
std::string outcome(const CommandResult &r) { return r ? "ok " + r->dump() : "error " + r.error(); }

struct Timed {
  std::string answer;
  Clock::duration took;
};

class StuckServer : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "anvil-stuck-pulse-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Heap objects that outlive the individual tests; TearDownTestSuite stops the server before
    // removing the directory.
    dir_ = new fs::path(pattern);
    server_ = new SilentServer(*dir_ / "native");
    ASSERT_TRUE(server_->listening());
    // libpulse reads these for every new connection; nothing else in this process
    // talks to a sound server.
    ::setenv("PULSE_SERVER", ("unix:" + (*dir_ / "native").string()).c_str(), 1);
    ::setenv("HOME", dir_->c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", dir_->c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(*dir_);
    delete dir_;
  }

  // Each test gets a fresh registry with both the cw and talkback commands on the system audio
  // host; both model places are the temporary directory.
  StuckServer() {
    cw::register_commands(registry_, cw::CwDeps{std::make_shared<cw::CwState>(), &audio::system_audio_host()});
    talkback::register_commands(
        registry_, talkback::TalkbackDeps{std::make_shared<talkback::TalkbackState>(), &audio::system_audio_host(), [] {
                                            return talkback::ModelPlaces{*dir_, *dir_};
                                          }});
  }

  Timed call(const char *name) {
    Context ctx;
    const auto began = Clock::now();
    // The time measured covers the whole registry call, including any wait on the server.
    auto answer = outcome(registry_.call(name, Json::object(), ctx));
    return {answer, Clock::now() - began};
  }

  static fs::path *dir_;
  static SilentServer *server_;
  Registry registry_;
};

fs::path *StuckServer::dir_ = nullptr;
SilentServer *StuckServer::server_ = nullptr;

// Each call's limit, with a margin for a busy machine; libpulse's own limit is 30 s.
struct Row {
  const char *command;
  std::string answer;
  Clock::duration within;
};

TEST_F(StuckServer, EveryCallAnswersWithinItsLimit) {
  // The rows run one after another on a single registry; each limit is its base plus a 3 s margin.
  for (const Row &row : {
           Row{"cw_list_inputs", "error Timeout", 4s + 3s},
           Row{"talkback_start", "error Microphone did not respond in time.", 3s + 3s},
           Row{"cw_start", "error No microphone detected — plug one in and try again.", 5s + 3s},
       }) {
    auto t = call(row.command);
    EXPECT_EQ(t.answer, row.answer) << row.command;
    EXPECT_LT(t.took, row.within) << row.command;
  }
  // A connection count above zero shows that the calls failed while waiting on the server, not
  // before reaching it.
  EXPECT_GT(server_->accepted(), 0u) << "the calls reached the stand-in";
}

TEST_F(StuckServer, StopDuringAStuckStartAnswersAtOnce) {
  Timed started;
  std::thread starter([&] { started = call("talkback_start"); });
  // The 500 ms sleep gives the start time to reach its wait on the server before the stop is sent.
  std::this_thread::sleep_for(500ms);
  auto stopped = call("talkback_stop");
  EXPECT_EQ(stopped.answer, "error Not recording");
  // 1500 ms is well under the start's 3 s limit, so a fast answer shows the stop did not queue
  // behind it.
  EXPECT_LT(stopped.took, 1500ms) << "the stop did not wait for the start";
  starter.join();
  EXPECT_EQ(started.answer, "error Stopped before the microphone started.");
  EXPECT_LT(started.took, 2s) << "the start ended with the stop";
  // After the abandoned talkback start, a cw command on the same registry still answers normally.
  EXPECT_EQ(call("cw_stop").answer, "ok null");
}

} // namespace
} // namespace anvil
