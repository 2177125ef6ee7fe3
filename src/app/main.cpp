// Entry point: `bastion-anvil invoke NAME [JSON-ARGS]` runs one registry command
// without any window; `bastion-anvil decode-cw FILE [--tone HZ]` prints the Morse
// decoded from a recording, and `decode-cw --iq FILE --rate HZ [--offset HZ]` the Morse
// of an RTL-SDR I/Q capture through the receiver's demodulator; `bastion-anvil transcribe MODEL` transcribes samples
// read on standard input (the window's speech child, app/transcribe.h); anything else starts the desktop window.
//
// This executable never links GTK or WebKit, so a headless command does not pay for
// loading and relocating them: the window is a second executable beside this one
// (bastion-anvil-window), which this one replaces itself with through exec, keeping
// the process, its arguments and its name.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "app/transcribe.h"
#include "commands/all_commands.h"
#include "cw/commands.h"
#include "cw/recording.h"
#include "lib/bridge.h"
#include "lib/config.h"
#include "lib/json.h"
#include "lib/registry.h"
#include "sdr/iq_file.h"

namespace {

int invoke_headless(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    fmt::print(stderr, "usage: {} invoke NAME [JSON-ARGS]\n", anvil::config::executable_name);
    return 1;
  }
  anvil::Json args = anvil::Json::object();
  if (argc == 4) {
    auto parsed = anvil::parse_json(argv[3]);
    if (!parsed) {
      // Every error exits 1; the message names the fault without echoing the input.
      fmt::print(stderr, "{}: the arguments are not valid JSON: {}\n", anvil::config::executable_name, parsed.error());
      return 1;
    }
    args = std::move(*parsed);
  }
  anvil::Registry registry;
  anvil::register_all_commands(registry);
  anvil::Context ctx;
  auto result = registry.call(argv[2], args, ctx);
  if (!result) {
    fmt::print(stderr, "{}\n", result.error());
    return 1;
  }
  fmt::print("{}\n", anvil::reply_json_text(*result));
  return 0;
}

int decode_cw(int argc, char **argv) {
  const auto usage = fmt::format("usage: {} decode-cw FILE [--tone HZ] | --iq FILE --rate HZ [--offset HZ]\n",
                                 anvil::config::executable_name);
  std::optional<float> tone_hz;
  const char *file = nullptr;
  const char *iq_file = nullptr;
  const char *rate_text = nullptr;
  const char *offset_text = nullptr;
  for (int i = 2; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--iq") == 0 && has_value && !iq_file) {
      iq_file = argv[++i];
    } else if (std::strcmp(argv[i], "--rate") == 0 && has_value && !rate_text) {
      rate_text = argv[++i];
    } else if (std::strcmp(argv[i], "--offset") == 0 && has_value && !offset_text) {
      offset_text = argv[++i];
    } else if (std::strcmp(argv[i], "--tone") == 0 && i + 1 < argc) {
      char *end = nullptr;
      const float value = std::strtof(argv[++i], &end);
      if (end == argv[i] || *end != '\0') {
        fmt::print(stderr, "{}: --tone takes a number of hertz, not \"{}\"\n", anvil::config::executable_name, argv[i]);
        return 1;
      }
      tone_hz = value;
    } else if (!file && argv[i][0] != '-') {
      file = argv[i];
    } else {
      fmt::print(stderr, "{}", usage);
      return 1;
    }
  }
  if (iq_file) {
    // A capture: its rate is not in the file, so it must be given; the carrier's
    // offset is where the live receiver puts it when not given.
    if (file || tone_hz || !rate_text) {
      fmt::print(stderr, "{}", usage);
      return 1;
    }
    auto rate = anvil::sdr::parse_iq_rate(rate_text);
    if (!rate) {
      fmt::print(stderr, "{}\n", rate.error());
      return 1;
    }
    auto offset = anvil::sdr::parse_iq_offset(offset_text ? offset_text : "700");
    if (!offset) {
      fmt::print(stderr, "{}\n", offset.error());
      return 1;
    }
    auto text = anvil::sdr::decode_iq_recording(iq_file, *rate, *offset);
    if (!text) {
      fmt::print(stderr, "{}\n", text.error());
      return 1;
    }
    fmt::print("{}\n", *text);
    return 0;
  }
  if (!file || rate_text || offset_text) {
    fmt::print(stderr, "{}", usage);
    return 1;
  }
  auto tone = anvil::cw::check_tone(tone_hz);
  if (!tone) {
    fmt::print(stderr, "{}\n", tone.error());
    return 1;
  }
  auto text = anvil::cw::decode_recording(file, *tone);
  if (!text) {
    fmt::print(stderr, "{}\n", text.error());
    return 1;
  }
  fmt::print("{}\n", *text);
  return 0;
}

int run_window(char **argv) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto window = (ec ? std::filesystem::path() : self.parent_path()) / anvil::config::window_executable_name;
  ::execv(window.c_str(), argv);
  if (errno == ENOENT)
    fmt::print(stderr, "error while running {}: built without the desktop shell\n", anvil::config::product_name);
  else
    fmt::print(stderr, "error while running {}: cannot start {}: {}\n", anvil::config::product_name, window.string(),
               std::strerror(errno));
  return 1;
}

} // namespace

// Every error, a wrong command line included, exits 1 (as the README promises).
int main(int argc, char **argv) {
  // Before any thread starts: should the speech library abort, it must not start a
  // debugger to print a backtrace on the user's machine.
  ::setenv("GGML_NO_BACKTRACE", "1", 0);
  if (argc >= 2 && std::strcmp(argv[1], "invoke") == 0)
    return invoke_headless(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "decode-cw") == 0)
    return decode_cw(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "transcribe") == 0)
    return anvil::app::transcribe_command(argc, argv);
  return run_window(argv);
}
