// The live decoder through the registry on a private PulseAudio server
// (scripts/with-pulse.sh): Morse played into the virtual microphone with paplay comes
// back as cw-decode events.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "commands/all_commands.h"
#include "cw/commands.h"
#include "event_log.h"
#include "support/morse_signal.h"
#include "support/virtual_inputs.h"
#include "support/wav_file.h"

namespace anvil::cw {
namespace {

using namespace std::chrono_literals;

using test::sh;

std::string outcome(const CommandResult &r) { return r ? "ok " + r->dump() : "error " + r.error(); }

class Live : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(test::load_virtual_inputs()); }
  void TearDown() override { call("cw_stop"); }

  std::string call(const char *name, Json args = Json::object()) {
    static const Registry registry = [] {
      Registry r;
      register_all_commands(r);
      return r;
    }();
    return outcome(registry.call(name, args, ctx));
  }

  testing::EventLog log;
  Context ctx{nullptr, &log};
};

TEST_F(Live, ListsInputsSortedOnce) {
  EXPECT_EQ(call("cw_list_inputs"), R"(ok ["Pacer","Studio","Twin","Virtual Microphone"])");
}

TEST_F(Live, DecodesMorsePlayedIntoTheMicrophone) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("anvil-live-{}", ::getpid());
  std::filesystem::create_directories(dir);
  ::anvil::testing::MorseSignal s;
  s.wpm = 25;
  s.tone = 650;
  s.tail_s = 0.2f;
  ASSERT_TRUE(::anvil::testing::write_wav(dir / "cq.wav", ::anvil::testing::morse_audio("VVV CQ TEST", s), 48000));

  ASSERT_EQ(call("cw_start", Json{{"toneHz", 650}, {"deviceName", "Virtual Microphone"}}), "ok null");
  EXPECT_EQ(call("cw_start"), "error Already listening");
  ASSERT_EQ(sh(fmt::format("paplay --device=mic_feed {}", (dir / "cq.wav").string())), 0);
  // The last character arrives with the idle flush, 1.21 s after the last tone.
  EXPECT_EQ(::anvil::testing::tidy(log.wait_for_text("TEST", 5s)), "VVV CQ TEST");
  EXPECT_GT(log.levels(), 300u) << "cw-level at 100 per second";
  EXPECT_EQ(call("cw_stop"), "ok null");
  const auto levels = log.levels();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.levels(), levels) << "the worker ended with cw_stop";
  EXPECT_EQ(call("cw_stop"), "ok null");
  std::filesystem::remove_all(dir);
}

TEST_F(Live, DeviceFailuresArriveThroughTheHandshake) {
  EXPECT_EQ(call("cw_start", Json{{"deviceName", "Gone"}}),
            "error Audio input \"Gone\" is not available — was it unplugged?");
  EXPECT_EQ(call("cw_start", Json{{"deviceName", "Studio"}}), "error Unsupported microphone format: I24");
  EXPECT_EQ(call("cw_start", Json{{"deviceName", "Twin"}}), "ok null") << "a twin opens";
  EXPECT_EQ(call("cw_stop"), "ok null");
}

} // namespace
} // namespace anvil::cw
