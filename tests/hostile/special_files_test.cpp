// Special files where the ledger or a hashed file belongs: a FIFO, an endless device,
// a socket. Each call runs in a child with a time limit, so a hang fails the case
// instead of the run; every one must be refused at once with a clear error.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "child.h"
#include "commands/all_commands.h"
#include "integrity/sha256.h"
#include "lib/registry.h"
#include "winstate/winstate.h"

namespace anvil {
namespace {

namespace fs = std::filesystem;

std::string answer(const CommandResult &result) { return result ? result->dump() : result.error(); }

CommandResult call(const char *name, const Json &args) {
  Registry registry;
  register_all_commands(registry);
  Context ctx;
  return registry.call(name, args, ctx);
}

enum class Kind { Fifo, DevZero, DevUrandom, Socket };

// Puts a special file at path; a socket stays bound while the returned descriptor is open.
int make_special(Kind kind, const fs::path &path) {
  switch (kind) {
  case Kind::Fifo:
    return ::mkfifo(path.c_str(), 0600) == 0 ? -1 : -2;
  case Kind::DevZero:
    fs::create_symlink("/dev/zero", path);
    return -1;
  case Kind::DevUrandom:
    fs::create_symlink("/dev/urandom", path);
    return -1;
  case Kind::Socket: {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(fd, 1);
    return fd;
  }
  }
  return -2;
}

struct SpecialCase {
  const char *name;
  Kind kind;
  const char *command;  // a ledger command, or hash_file on the special file
  const char *expected; // "{path}" stands for the special file's path
};
void PrintTo(const SpecialCase &c, std::ostream *os) { *os << c.name; }

class SpecialFile : public testing::TestWithParam<SpecialCase> {};

TEST_P(SpecialFile, IsRefusedAtOnce) {
  const auto &c = GetParam();
  test::ScratchData scratch;
  const std::string_view command = c.command;
  const bool hashing = command == "hash_file", window_state = command == "load_window_state";
  const fs::path path = hashing        ? scratch.root() / "model.gguf"
                        : window_state ? scratch.app_dir() / "window-state.json"
                                       : scratch.app_dir() / "telemetry.jsonl";
  int held = make_special(c.kind, path);
  ASSERT_NE(held, -2);
  Json args = Json::object();
  if (hashing)
    args = {{"path", path.string()}};
  else if (std::string_view(c.command) == "read_telemetry")
    args = {{"offset", 0}, {"limit", 10}};
  else if (std::string_view(c.command) == "delete_telemetry_event")
    args = {{"id", "a"}};
  else if (std::string_view(c.command) == "append_telemetry")
    args = Json::parse(R"({"events":[{"id":"a","created_at":"t","session_id":"s","model":"m","event_type":"e",)"
                       R"("tokens_consumed":1,"cost_usd":0,"rft_level":1,"wandb_mode":"LOCAL"}]})");
  auto outcome = test::in_child(
      [&] {
        if (window_state) // read at every start: must not hold the start
          return std::string(winstate::load(path) ? "restored" : "ignored");
        return answer(call(c.command, args));
      },
      std::chrono::seconds(10));
  if (held >= 0)
    ::close(held);
  ASSERT_FALSE(outcome.timed_out) << "no answer within the time limit";
  ASSERT_TRUE(outcome.exited) << "ended by signal " << outcome.status;
  std::string expected = c.expected;
  if (auto at = expected.find("{path}"); at != std::string::npos)
    expected.replace(at, 6, path.string());
  EXPECT_EQ(outcome.text, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpecialFile,
    testing::Values(
        SpecialCase{"ledger_fifo_read", Kind::Fifo, "read_telemetry", "Could not read log: not a regular file"},
        SpecialCase{"ledger_fifo_delete", Kind::Fifo, "delete_telemetry_event",
                    "Could not read log: not a regular file"},
        SpecialCase{"ledger_fifo_append", Kind::Fifo, "append_telemetry", "Could not open log: not a regular file"},
        SpecialCase{"ledger_dev_zero_read", Kind::DevZero, "read_telemetry", "Could not read log: not a regular file"},
        SpecialCase{"ledger_dev_zero_append", Kind::DevZero, "append_telemetry",
                    "Could not open log: not a regular file"},
        SpecialCase{"ledger_socket_read", Kind::Socket, "read_telemetry",
                    "Could not read log: No such device or address"},
        SpecialCase{"ledger_socket_append", Kind::Socket, "append_telemetry",
                    "Could not open log: No such device or address"},
        SpecialCase{"hash_fifo", Kind::Fifo, "hash_file", "Could not open {path}: not a regular file"},
        SpecialCase{"hash_dev_zero", Kind::DevZero, "hash_file", "Could not open {path}: not a regular file"},
        SpecialCase{"hash_dev_urandom", Kind::DevUrandom, "hash_file", "Could not open {path}: not a regular file"},
        SpecialCase{"hash_socket", Kind::Socket, "hash_file", "Could not open {path}: No such device or address"},
        SpecialCase{"window_state_fifo", Kind::Fifo, "load_window_state", "ignored"},
        SpecialCase{"window_state_dev_zero", Kind::DevZero, "load_window_state", "ignored"}),
    [](const auto &info) { return std::string(info.param.name); });

// A FIFO ledger used to block a reader while it held the ledger lock, so every later
// ledger command waited too; now the next command goes through.
TEST(SpecialFileLedger, LaterCommandsAreNotHeldUp) {
  test::ScratchData scratch;
  const auto ledger = scratch.app_dir() / "telemetry.jsonl";
  ASSERT_EQ(::mkfifo(ledger.c_str(), 0600), 0);
  auto outcome = test::in_child(
      [] {
        auto first = call("read_telemetry", {{"offset", 0}, {"limit", 10}});
        auto cleared = call("clear_telemetry", Json::object());
        auto after = call("read_telemetry", {{"offset", 0}, {"limit", 10}});
        return answer(first) + " | " + answer(cleared) + " | " + answer(after);
      },
      std::chrono::seconds(10));
  ASSERT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.text, R"(Could not read log: not a regular file | null | {"rows":[],"total":0})");
}

// A file cut short and grown again while it is hashed: every answer is the digest of
// one whole state of the file or the error, never a digest of bytes that were not
// in the file together.
TEST(HashWhileChanging, NeverDigestsMixedBytes) {
  test::ScratchData scratch;
  const auto path = scratch.root() / "weights.bin";
  constexpr off_t small = 1 << 20, large = 32 << 20;
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(small, 'w');
  }
  ASSERT_EQ(::truncate(path.c_str(), large), 0); // the grown state: the same bytes then zeros
  auto large_digest = integrity::sha256_file(path.string());
  ASSERT_TRUE(large_digest);
  ASSERT_EQ(::truncate(path.c_str(), small), 0);
  auto small_digest = integrity::sha256_file(path.string());
  ASSERT_TRUE(small_digest);

  std::atomic<bool> stop = false;
  std::thread changer([&] {
    for (bool grow = true; !stop; grow = !grow) {
      ::truncate(path.c_str(), grow ? large : small);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::set<std::string> answers;
  for (int i = 0; i < 30; ++i) {
    auto digest = integrity::sha256_file(path.string());
    answers.insert(digest ? *digest : digest.error());
  }
  stop = true;
  changer.join();
  for (const auto &a : answers)
    EXPECT_TRUE(a == *small_digest || a == *large_digest || a == "Read error: the file changed while it was read") << a;
}

} // namespace
} // namespace anvil
