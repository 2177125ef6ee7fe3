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
  EXPECT_GT(log.levels(), 30u) << "the meter follows the signal";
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
  EXPECT_EQ(call("cw_start", Json{{"deviceName", "Studio"}}), "ok null") << "a 24-bit input opens";
  EXPECT_EQ(call("cw_stop"), "ok null");
  EXPECT_EQ(call("cw_start", Json{{"deviceName", "Twin"}}), "ok null") << "a twin opens";
  EXPECT_EQ(call("cw_stop"), "ok null");
}

// Microphones that store samples as 32-bit, 24-bit or 8-bit integers: the stream asks
// the server for float, and Morse played into each decodes. Each is a view of the
// microphone feed in its own format.
TEST_F(Live, DecodesFromMicrophonesInIntegerFormats) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("anvil-formats-{}", ::getpid());
  std::filesystem::create_directories(dir);
  ::anvil::testing::MorseSignal s;
  s.wpm = 25;
  s.tone = 700;
  s.tail_s = 0.2f;
  ASSERT_TRUE(::anvil::testing::write_wav(dir / "test.wav", ::anvil::testing::morse_audio("TEST", s), 48000));
  for (const char *format : {"s32le", "s24le", "u8"}) {
    SCOPED_TRACE(format);
    const auto module = test::load_feed_view(format);
    ASSERT_TRUE(module);
    log.clear();
    ASSERT_EQ(call("cw_start", Json{{"deviceName", fmt::format("Feed-{}", format)}}), "ok null");
    ASSERT_EQ(sh(fmt::format("paplay --device=mic_feed {}", (dir / "test.wav").string())), 0);
    EXPECT_EQ(::anvil::testing::tidy(log.wait_for_text("TEST", 5s)), "TEST");
    EXPECT_EQ(call("cw_stop"), "ok null");
    test::unload_module(*module);
  }
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace anvil::cw
