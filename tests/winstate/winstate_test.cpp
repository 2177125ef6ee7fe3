/*
 * Tests the window-state module: encoding and decoding the four-integer JSON record, and the
 * accepts rule for where a restored corner may lie across monitors. It also covers restore's order
 * of monitor query, move and resize on a fake window, where the state file lives, and how it is
 * rewritten. Last comes the Watcher, which turns a burst of move/resize events into one delayed
 * save. A shared Probe records what the fake window saw under a mutex, because saves run on other
 * threads and tests inspect it after the window is gone. Fixtures point XDG_DATA_HOME at a scratch
 * folder, so each test has its own state file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/config.h"
#include "support/scratch.h"
#include "winstate/winstate.h"

namespace anvil::winstate {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// gtest prints parameters through PrintTo. It is found by argument-dependent lookup because it
// shares the row types' namespace, and this version prints only a row's name.
template <class Row>
requires requires(const Row &r) { r.name; }
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

std::string read_text(const fs::path &path) {
  // Binary mode, so the comparison sees the exact bytes, including any newline.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// What a fake window saw; outlives the window so a test can look after it is gone.
struct Probe {
  std::mutex mutex;
  std::vector<std::string> calls;
  // Stamped by outer_position, so the count equals the number of geometry reads, one per save
  // attempt.
  std::vector<Clock::time_point> reads; // when the geometry was read
  // This default geometry is what a save writes: {"x":24,"y":38,"width":1560,"height":48}.
  std::pair<int32_t, int32_t> position{24, 38};
  std::pair<uint32_t, uint32_t> size{1560, 48};
  Expected<std::vector<Monitor>> monitors = std::vector<Monitor>{{0, 0, 2560, 1440, 1.0}};
  bool fail_position = false, fail_move = false;

  void note(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  // Returns a copy taken under the lock, so the caller can compare it while save threads still
  // run.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::size_t read_count() {
    std::lock_guard lock(mutex);
    return reads.size();
  }
};

class FakeWindow : public WindowOps {
public:
  explicit FakeWindow(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

  Expected<std::vector<Monitor>> monitors() override {
    probe_->note("monitors");
    return probe_->monitors;
  }
  Expected<std::pair<int32_t, int32_t>> outer_position() override {
    std::lock_guard lock(probe_->mutex);
    // Stamped before checking fail_position, so a failed read is still counted, as
    // FailedGeometryReadSavesNothing expects.
    probe_->reads.push_back(Clock::now());
    if (probe_->fail_position)
      return fail("window gone");
    return probe_->position;
  }
  Expected<std::pair<uint32_t, uint32_t>> outer_size() override {
    std::lock_guard lock(probe_->mutex);
    return probe_->size;
  }
  Status move_to(int32_t x, int32_t y) override {
    // Noted before failing, so a refused move still shows in the call list.
    probe_->note(fmt::format("move {} {}", x, y));
    if (probe_->fail_move)
      return fail("refused");
    return {};
  }
  Status resize_to(uint32_t w, uint32_t h) override {
    probe_->note(fmt::format("resize {} {}", w, h));
    return {};
  }

private:
  std::shared_ptr<Probe> probe_;
};

// A scratch application data folder through XDG_DATA_HOME, put back afterwards.
class WinState : public testing::Test {
protected:
  // HOME is handed to env_ as well as XDG_DATA_HOME, because
  // StatePathIsNothingWhenTheFolderCannotBeMade unsets it.
  void SetUp() override {
    env_.keep("HOME");
    env_.set("XDG_DATA_HOME", (scratch_ / "data").string());
  }

  // Application folder under XDG_DATA_HOME, named by config::app_id().
  fs::path data_dir() const { return scratch_ / "data" / std::string(config::app_id()); }
  fs::path file() const { return data_dir() / "window-state.json"; }
  void put_file(const std::string &text) {
    fs::create_directories(data_dir());
    std::ofstream(file(), std::ios::binary) << text;
  }

  // Declared before scratch_, so the reference binds to an already constructed folder. Members are
  // initialised in declaration order.
  test::ScratchDir folder_{"winstate-test"};
  const fs::path &scratch_ = folder_.path();

private:
  test::ScopedEnv env_;
};

TEST(Encode, CompactInKeyOrderWithoutNewline) {
  // INT32_MIN is written as -2147483647 - 1 because 2147483648 does not fit an int literal. Both
  // extremes must round-trip as plain digits.
  EXPECT_EQ(encode({24, 38, 1560, 48}), R"({"x":24,"y":38,"width":1560,"height":48})");
  EXPECT_EQ(encode({-2147483647 - 1, -15, 4294967295u, 0}),
            R"({"x":-2147483648,"y":-15,"width":4294967295,"height":0})");
}

struct DecodeCase {
  const char *name;
  std::string text;
  std::optional<WindowState> expected;
};

class Decode : public testing::TestWithParam<DecodeCase> {};

// Whitespace, key order and extra keys are tolerated. Missing keys, trailing text, strings,
// fractions, null, negative sizes and values outside int32/uint32 all give nullopt.
TEST_P(Decode, AcceptsOnlyTheFourIntegerKeys) {
  const auto &c = GetParam();
  EXPECT_EQ(decode(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Decode,
    testing::Values(
        DecodeCase{"compact", R"({"x":24,"y":38,"width":1560,"height":48})", WindowState{24, 38, 1560, 48}},
        DecodeCase{"whitespace_and_newline", "{ \"x\" : -15,\n \"y\": -10, \"width\": 900, \"height\": 600 }\n",
                   WindowState{-15, -10, 900, 600}},
        DecodeCase{"other_key_order", R"({"height":48,"width":1560,"y":38,"x":24})", WindowState{24, 38, 1560, 48}},
        DecodeCase{"extra_key_ignored", R"({"x":1,"y":2,"width":3,"height":4,"maximized":true})",
                   WindowState{1, 2, 3, 4}},
        DecodeCase{"missing_keys", R"({"x":10,"y":10})", std::nullopt}, DecodeCase{"not_json", "x=10", std::nullopt},
        DecodeCase{"empty", "", std::nullopt}, DecodeCase{"truncated", R"({"x":24,"y":38,"width":1560,)", std::nullopt},
        DecodeCase{"trailing_garbage", R"({"x":1,"y":2,"width":3,"height":4}x)", std::nullopt},
        DecodeCase{"array", "[24,38,1560,48]", std::nullopt},
        DecodeCase{"string_number", R"({"x":"24","y":38,"width":1560,"height":48})", std::nullopt},
        DecodeCase{"fraction", R"({"x":24.5,"y":38,"width":1560,"height":48})", std::nullopt},
        DecodeCase{"null_value", R"({"x":null,"y":38,"width":1560,"height":48})", std::nullopt},
        DecodeCase{"negative_width", R"({"x":24,"y":38,"width":-1,"height":48})", std::nullopt},
        DecodeCase{"x_beyond_i32", R"({"x":2147483648,"y":38,"width":1560,"height":48})", std::nullopt},
        DecodeCase{"height_beyond_u32", R"({"x":24,"y":38,"width":1560,"height":4294967296})", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

struct AcceptCase {
  const char *name;
  int32_t x, y;
  std::vector<Monitor> monitors;
  bool accepted;
};

const Monitor wide{0, 0, 2560, 1440, 1.0};

class Accepts : public testing::TestWithParam<AcceptCase> {};

TEST_P(Accepts, CornerMustLeaveTheTopBarReachable) {
  const auto &c = GetParam();
  // Only the corner varies; the size stays 1560×48. On the 2560×1440 monitor, up to 20 px may
  // stick out left or up (-20 passes, -21 and -25 fail). x 2440 leaves 120 px visible to the right
  // and passes, while 2460 leaves 100 and fails. y 1400 leaves 40 px below and passes, while 1401
  // fails. The INT32 extremes must simply be rejected.
  EXPECT_EQ(accepts(WindowState{c.x, c.y, 1560, 48}, c.monitors), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Accepts,
    testing::Values(AcceptCase{"sticking_out_15_left_10_up", -15, -10, {wide}, true},
                    AcceptCase{"sticking_out_25_left", -25, 0, {wide}, false},
                    AcceptCase{"sticking_out_20_left_20_up", -20, -20, {wide}, true},
                    AcceptCase{"sticking_out_21_up", 0, -21, {wide}, false},
                    AcceptCase{"leaves_120_right", 2440, 0, {wide}, true},
                    AcceptCase{"leaves_100_right", 2460, 0, {wide}, false},
                    AcceptCase{"leaves_40_below", 0, 1400, {wide}, true},
                    AcceptCase{"leaves_39_below", 0, 1401, {wide}, false},
                    AcceptCase{"on_the_second_monitor", 3000, 500, {wide, {2560, 0, 1920, 1080, 1.0}}, true},
                    AcceptCase{"between_monitors_gap", 2500, 1200, {wide, {2560, 0, 1920, 1080, 1.0}}, false},
                    AcceptCase{"monitor_left_of_primary", -1900, 10, {{-1920, 0, 1920, 1080, 1.0}, wide}, true},
                    AcceptCase{"no_monitors", 0, 0, {}, false},
                    AcceptCase{"extreme_corner_no_overflow", -2147483647 - 1, 2147483647, {wide}, false}),
    [](const auto &info) { return std::string(info.param.name); });

struct RestoreCase {
  const char *name;
  std::optional<std::string> file; // nullopt = no file
  std::vector<std::string> expected_calls;
  Expected<std::vector<Monitor>> monitors = std::vector<Monitor>{wide};
  bool fail_move = false;
};

class Restore : public WinState, public testing::WithParamInterface<RestoreCase> {};

// Without a readable, complete file nothing is called, not even monitors. A failed monitor query
// stops before any move. A rejected corner gets neither a move nor a resize. Size is applied only
// above 200 wide and 20 high: 200 and 20 keep the size, 201×21 resizes. A refused move still
// resizes.
TEST_P(Restore, MovesAndResizesOnlyWhenAccepted) {
  const auto &c = GetParam();
  if (c.file)
    put_file(*c.file);
  auto probe = std::make_shared<Probe>();
  probe->monitors = c.monitors;
  probe->fail_move = c.fail_move;
  FakeWindow window(probe);
  restore(window);
  EXPECT_EQ(probe->seen(), c.expected_calls);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Restore,
    testing::Values(
        RestoreCase{"no_file", std::nullopt, {}},
        RestoreCase{"position_and_size",
                    R"({"x":100,"y":200,"width":1600,"height":900})",
                    {"monitors", "move 100 200", "resize 1600 900"}},
        RestoreCase{"corner_sticking_out_a_little",
                    R"({"x":-15,"y":-10,"width":1600,"height":900})",
                    {"monitors", "move -15 -10", "resize 1600 900"}},
        RestoreCase{"corner_off_screen", R"({"x":-25,"y":0,"width":1600,"height":900})", {"monitors"}},
        RestoreCase{
            "narrow_keeps_configured_size", R"({"x":10,"y":10,"width":150,"height":900})", {"monitors", "move 10 10"}},
        RestoreCase{"width_200_keeps_size", R"({"x":10,"y":10,"width":200,"height":900})", {"monitors", "move 10 10"}},
        RestoreCase{"height_20_keeps_size", R"({"x":10,"y":10,"width":1560,"height":20})", {"monitors", "move 10 10"}},
        RestoreCase{"just_above_both_limits",
                    R"({"x":10,"y":10,"width":201,"height":21})",
                    {"monitors", "move 10 10", "resize 201 21"}},
        RestoreCase{"missing_keys", R"({"x":10,"y":10})", {}}, RestoreCase{"invalid_json", "{oops", {}},
        RestoreCase{
            "monitor_query_fails", R"({"x":10,"y":10,"width":1600,"height":900})", {"monitors"}, fail("no display")},
        RestoreCase{"failed_move_still_resizes",
                    R"({"x":10,"y":10,"width":1600,"height":900})",
                    {"monitors", "move 10 10", "resize 1600 900"},
                    std::vector<Monitor>{wide},
                    true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(WinState, StatePathCreatesTheDataFolder) {
  // state_path also creates the application folder, not just the path.
  auto path = state_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, file());
  EXPECT_TRUE(fs::is_directory(data_dir()));
}

TEST_F(WinState, StatePathIsNothingWhenTheFolderCannotBeMade) {
  // A regular file where the data folder belongs makes creation fail. With both XDG_DATA_HOME and
  // HOME unset there is no base folder at all.
  std::ofstream(scratch_ / "data", std::ios::binary) << "a file where the folder belongs";
  EXPECT_EQ(state_path(), std::nullopt);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(state_path(), std::nullopt);
}

TEST_F(WinState, SaveReplacesTheWholeFileAndLeavesNoTemporaries) {
  // The old content is longer than the new, so leftover bytes would show if the file were
  // overwritten in place instead of replaced.
  put_file(R"({"x":1,"y":2,"width":3,"height":4,"padding":"a much longer previous content"})");
  save(file(), {-15, -10, 1560, 48});
  EXPECT_EQ(read_text(file()), R"({"x":-15,"y":-10,"width":1560,"height":48})");
  EXPECT_EQ(load(file()), (WindowState{-15, -10, 1560, 48}));
  // One entry only: the state file, with no temporary left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
}

TEST_F(WinState, SaveIntoAMissingFolderIsSilent) {
  // The missing folder is not created, and no error escapes.
  save(scratch_ / "absent" / "window-state.json", {1, 2, 300, 400});
  EXPECT_FALSE(fs::exists(scratch_ / "absent"));
}

// Fires events the way a drag does, then waits for the save threads to settle.
class Watch : public WinState {
protected:
  // Shared with the window, so tests can still inspect it after the window is dropped.
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>(probe_);

  // Waits until `reads` geometry reads happened (or 5 s passed), then long enough
  // for any further, unexpected save to show.
  void settle(std::size_t reads) {
    // The 5 s deadline keeps a lost save from hanging the test.
    const auto deadline = Clock::now() + 5s;
    while (probe_->read_count() < reads && Clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // After the expected reads, waits a further save delay plus margin, so an extra save would
    // have time to show.
    std::this_thread::sleep_for(save_delay + 300ms);
  }
};

TEST_F(Watch, BurstOfMovesWritesOnceAfterTheLast) {
  Watcher watcher(window_);
  Clock::time_point last_event;
  // 15 events 20 ms apart restart the wait each time. Only one read follows, at least save_delay
  // after the last event, and the file holds x = 100 + 14 = 114.
  for (int i = 0; i < 15; ++i) {
    {
      std::lock_guard lock(probe_->mutex);
      probe_->position = {100 + i, 50};
    }
    last_event = Clock::now(); // before the event, so its save thread sleeps from later on
    watcher.on_move_or_resize();
    std::this_thread::sleep_for(20ms);
  }
  settle(1);
  ASSERT_EQ(probe_->read_count(), 1u);
  EXPECT_GE(probe_->reads[0] - last_event, save_delay);
  EXPECT_EQ(read_text(file()), R"({"x":114,"y":50,"width":1560,"height":48})");
}

TEST_F(Watch, EventsFurtherApartThanTheDelayWriteTwice) {
  Watcher watcher(window_);
  watcher.on_move_or_resize();
  settle(1);
  ASSERT_EQ(probe_->read_count(), 1u);
  EXPECT_EQ(read_text(file()), R"({"x":24,"y":38,"width":1560,"height":48})");
  {
    std::lock_guard lock(probe_->mutex);
    probe_->position = {-15, -10};
    probe_->size = {1600, 900};
  }
  // Events separated by a full settle are saved separately, and the second save rewrites the file
  // with the new geometry.
  watcher.on_move_or_resize();
  settle(2);
  EXPECT_EQ(probe_->read_count(), 2u);
  EXPECT_EQ(read_text(file()), R"({"x":-15,"y":-10,"width":1600,"height":900})");
}

TEST_F(Watch, MalformedFileIsReplacedAtTheNextMove) {
  put_file(R"({"x":10,"y":10})");
  Watcher watcher(window_);
  // The Watcher saves the current geometry without reading the broken file first.
  watcher.on_move_or_resize();
  settle(1);
  EXPECT_EQ(read_text(file()), R"({"x":24,"y":38,"width":1560,"height":48})");
}

TEST_F(Watch, WindowGoneBeforeTheDelayEndsSavesNothing) {
  Watcher watcher(window_);
  watcher.on_move_or_resize();
  // Drops the test's reference before the delay ends. A plain sleep follows because settle would
  // wait for reads that must never happen.
  window_.reset(); // the shell dropped the window
  std::this_thread::sleep_for(save_delay + 400ms);
  EXPECT_EQ(probe_->read_count(), 0u);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Watch, FailedGeometryReadSavesNothing) {
  // The read is attempted once and counted, but no file may appear.
  probe_->fail_position = true;
  Watcher watcher(window_);
  watcher.on_move_or_resize();
  settle(1);
  EXPECT_EQ(probe_->read_count(), 1u);
  EXPECT_FALSE(fs::exists(file()));
}

} // namespace
} // namespace anvil::winstate
