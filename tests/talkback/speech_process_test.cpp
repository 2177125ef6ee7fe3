// Transcription in a child process: hostile models and misbehaving children end as
// error texts, the calling process lives on and transcribes again, and no child is
// left behind. The real runner comes from $ANVIL_SPEECH_RUNNER (set by CTest); some
// rows replace it with a small shell script that misbehaves in one way.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>

#include <fmt/format.h>

#include "support/scratch.h"
#include "support/speech_model.h"
#include "talkback/speech.h"

namespace anvil::talkback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::SpeechModelOptions;

const std::string load_failed = "Failed to load speech model: Failed to create a new whisper context.";

std::vector<float> tone(double seconds) {
  std::vector<float> v(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000));
  return v;
}

// True when this process has no child at all, running or unreaped.
bool no_child_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class SpeechProcessTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScratchDir("speech-process");
    good_model_ = *dir_ / "good.bin";
    test_support::write_speech_model(good_model_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(default_speech_process().runner.empty());
    ASSERT_TRUE(fs::exists(default_speech_process().runner))
        << "set ANVIL_SPEECH_RUNNER to the bastion-anvil executable";
  }

  // An executable shell script standing in for the runner.
  static fs::path stand_in(const std::string &name, const std::string &body) {
    const auto path = *dir_ / (name + ".sh");
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  static test::ScratchDir *dir_;
  static fs::path good_model_;
};
test::ScratchDir *SpeechProcessTest::dir_ = nullptr;
fs::path SpeechProcessTest::good_model_;

// --- failures: each is its text, and the next transcription works -----------------

struct FailureRow {
  std::string name;
  std::string stand_in;                              // script body; empty: the real runner
  std::function<void(SpeechModelOptions &)> hostile; // the model; null: the good one
  std::function<void(SpeechProcess &)> limits;       // null: the default limits
  std::string error;
};
void PrintTo(const FailureRow &row, std::ostream *os) { *os << row.name; }

class ChildFailure : public SpeechProcessTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(ChildFailure, IsItsErrorTextAndTheNextTranscriptionWorks) {
  const FailureRow &row = GetParam();
  SpeechProcess process = default_speech_process();
  if (!row.stand_in.empty())
    process.runner = stand_in(row.name, row.stand_in);
  if (row.limits)
    row.limits(process);
  fs::path model = good_model_;
  if (row.hostile) {
    model = *dir_ / (row.name + ".bin");
    SpeechModelOptions options;
    row.hostile(options);
    test_support::write_speech_model(model, options);
  }

  auto text = transcribe(process, model, tone(1.0));
  ASSERT_FALSE(text) << "answered \"" << *text << '"';
  EXPECT_EQ(text.error(), row.error);
  EXPECT_TRUE(no_child_left()) << "the child is reaped";

  auto again = transcribe(good_model_, tone(1.0));
  EXPECT_TRUE(again) << again.error();
  EXPECT_TRUE(no_child_left());
}

auto short_time(std::chrono::milliseconds floor) {
  return [floor](SpeechProcess &p) {
    p.time_floor = floor;
    p.time_per_audio_second = 0;
  };
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChildFailure,
    testing::Values(
        // With the real runner and hostile models that pass the file check.
        // whisper.cpp's graph has room for fewer nodes than 64 layers need: it aborts.
        FailureRow{"too_many_layers", "", [](auto &o) { o.hparams.n_audio_layer = o.hparams.n_text_layer = 64; },
                   nullptr, "Transcription stopped: the speech process was killed by signal 6"},
        // Decoding never settles on an end: minutes for a short clip.
        FailureRow{"nan_weights", "", [](auto &o) { o.every_weight = NAN; }, short_time(2s),
                   "Transcription stopped: it ran past 2 s"},
        FailureRow{"infinite_weights", "", [](auto &o) { o.every_weight = INFINITY; }, short_time(2s),
                   "Transcription stopped: it ran past 2 s"},
        // An address space far too small for the model: the child's load fails.
        FailureRow{"model_the_child_cannot_load", "", nullptr,
                   [](SpeechProcess &p) {
                     p.address_space_floor = 0;
                     p.address_space_per_model_byte = 1;
                   },
                   load_failed},

        // Stand-ins for the runner.
        FailureRow{"runner_missing", "", nullptr, [](SpeechProcess &p) { p.runner = "/nonexistent/bastion-anvil"; },
                   "Transcription stopped: could not start the speech process: No such file or directory"},
        FailureRow{"killed_by_a_signal", "kill -SEGV $$", nullptr, nullptr,
                   "Transcription stopped: the speech process was killed by signal 11"},
        // Never reads its input, never answers: killed at the deadline.
        FailureRow{"runs_past_its_time", "exec sleep 600", nullptr, short_time(500ms),
                   "Transcription stopped: it ran past 0.5 s"},
        FailureRow{"exits_with_another_status", "exit 3", nullptr, nullptr,
                   "Transcription stopped: the speech process exited with status 3"},
        FailureRow{"answers_half_a_line", "printf 'half a'", nullptr, nullptr,
                   "Transcription stopped: the speech process answered something unreadable"},
        FailureRow{"answers_invalid_utf8", "printf '\\377\\n'", nullptr, nullptr,
                   "Transcription stopped: the speech process answered something unreadable"},
        FailureRow{"fails_without_a_reason", "exit 1", nullptr, nullptr,
                   "Transcription stopped: the speech process answered something unreadable"},
        FailureRow{"floods_its_output", "exec yes", nullptr, nullptr,
                   "Transcription stopped: the speech process wrote more than 1 MiB"}),
    [](const testing::TestParamInfo<FailureRow> &info) { return info.param.name; });

// --- the conversation with the child -----------------------------------------------

struct ConversationRow {
  std::string name;
  std::string stand_in;
  double seconds; // of audio sent
  std::string answer;
};
void PrintTo(const ConversationRow &row, std::ostream *os) { *os << row.name; }

class Conversation : public SpeechProcessTest, public ::testing::WithParamInterface<ConversationRow> {};

TEST_P(Conversation, TheChildGetsEverySampleAndItsLineIsTheAnswer) {
  const ConversationRow &row = GetParam();
  SpeechProcess process = default_speech_process();
  process.runner = stand_in(row.name, row.stand_in);
  auto text = transcribe(process, good_model_, tone(row.seconds));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, fmt::format(fmt::runtime(row.answer), fmt::arg("model", good_model_.string())));
  EXPECT_TRUE(no_child_left());
}

INSTANTIATE_TEST_SUITE_P(Table, Conversation,
                         testing::Values(
                             // The longest recording, 19.2 MB: more than any pipe holds at once.
                             ConversationRow{"every_byte_arrives", "printf '%s\\n' \"$(wc -c)\"", 300.0, "19200000"},
                             // The child may answer without reading: the caller must not die of SIGPIPE.
                             ConversationRow{"answer_before_reading", "echo early", 300.0, "early"},
                             ConversationRow{"arguments", "echo \"$1 $2 $3\"", 1.0, "transcribe {model} --cpu-seconds"},
                             ConversationRow{"empty_transcript", "echo", 1.0, ""}),
                         [](const testing::TestParamInfo<ConversationRow> &info) { return info.param.name; });

TEST_F(SpeechProcessTest, RealRunnerTranscribesTheGeneratedModel) {
  auto text = transcribe(good_model_, tone(2.0));
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(no_child_left());
}

// --- the runner's subcommand by hand ----------------------------------------------

struct CommandRow {
  std::string name;
  std::string input;     // shell text producing standard input
  std::string arguments; // after "transcribe"; {good} is the good model
  int status;
  std::string output; // standard output and error together
};
void PrintTo(const CommandRow &row, std::ostream *os) { *os << row.name; }

class RunnerCommand : public SpeechProcessTest, public ::testing::WithParamInterface<CommandRow> {};

TEST_P(RunnerCommand, AnswersOneLineAndItsStatus) {
  const CommandRow &row = GetParam();
  const auto arguments = fmt::format(fmt::runtime(row.arguments), fmt::arg("good", good_model_.string()));
  const auto command =
      fmt::format("{} | '{}' transcribe {} 2>&1", row.input, default_speech_process().runner.string(), arguments);
  FILE *pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    output.append(buffer, n);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), row.status);
  EXPECT_EQ(output, row.output);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunnerCommand,
    testing::Values(CommandRow{"no_model", "true", "", 2,
                               "usage: bastion-anvil transcribe MODEL [--cpu-seconds N] [--address-space-mb N]\n"},
                    CommandRow{"limit_not_a_number", "true", "{good} --cpu-seconds soon", 2,
                               "bastion-anvil: --cpu-seconds takes a positive whole number, not \"soon\"\n"},
                    CommandRow{"zero_limit", "true", "{good} --address-space-mb 0", 2,
                               "bastion-anvil: --address-space-mb takes a positive whole number, not \"0\"\n"},
                    CommandRow{"no_audio", "true", "{good}", 1,
                               "Transcription failed: Input sample buffer was empty.\n"},
                    CommandRow{"audio_ends_inside_a_sample", "printf abcde", "{good}", 1,
                               "Transcription failed: the audio ends inside a sample\n"},
                    CommandRow{"missing_model", "printf abcd", "/nonexistent/model.bin", 1, load_failed + "\n"},
                    CommandRow{"too_much_audio", "head -c 38400004 /dev/zero", "{good}", 1,
                               "Transcription failed: more than 600 s of audio\n"}),
    [](const testing::TestParamInfo<CommandRow> &info) { return info.param.name; });

} // namespace
} // namespace anvil::talkback
