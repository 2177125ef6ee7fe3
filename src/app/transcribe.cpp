/*
 * Runs the transcription child from arguments to one answer line. It parses the model path and
 * optional limit overrides, reads all of standard input as raw 32-bit float samples, derives CPU
 * and address-space limits from the sample count and model size, applies them, and only then loads
 * the model and transcribes. Loading after the limits puts the model's cost under them. Every
 * outcome after argument parsing goes through answer, which writes one line and returns the exit
 * status; usage errors go to standard error with status 2.
 */
#include "app/transcribe.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/config.h"
#include "lib/files.h"
#include "lib/syscall.h"
#include "talkback/speech.h"

namespace anvil::app {

namespace {

namespace fs = std::filesystem;
using namespace anvil::talkback;

// Accepts only a whole unsigned decimal filling the text and above zero: "30" gives 30, while
// "30s", "0", "-1", "" and values beyond uint64_t (from_chars reports out of range) give nullopt.
std::optional<uint64_t> parse_count(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0)
    return std::nullopt;
  return value;
}

// All of standard input as samples, at most max_transcribe_samples of them.
Expected<std::vector<float>> read_samples() {
  // Bytes are collected first and converted at the end, because a read may stop in the middle of a
  // float.
  std::string bytes;
  const std::size_t limit = max_transcribe_samples * sizeof(float);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = retry_on_eintr([&] { return ::read(STDIN_FILENO, buffer, sizeof buffer); });
    if (n < 0)
      return fail(fmt::format("Transcription failed: could not read the audio: {}", errno_text(errno)));
    if (n == 0)
      break;
    // Checked before appending, so the buffer never exceeds the limit; the message divides by
    // 16000, the sample rate, so a limit of 480000 samples would read as 30 s.
    if (bytes.size() + static_cast<std::size_t>(n) > limit)
      return fail(fmt::format("Transcription failed: more than {} s of audio", max_transcribe_samples / 16000));
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // For example 10 bytes leave 10 % 4 = 2 over and are refused.
  if (bytes.size() % sizeof(float) != 0)
    return fail("Transcription failed: the audio ends inside a sample");
  std::vector<float> samples(bytes.size() / sizeof(float));
  // The bytes become floats in host byte order.
  std::memcpy(samples.data(), bytes.data(), bytes.size());
  return samples;
}

// The limits go on before the model is touched: the model is the untrusted input.
// A crash leaves no core file (it would hold the whole address space).
Status limit_this_process(const SpeechLimits &limits) {
  ::prctl(PR_SET_DUMPABLE, 0);
  const rlimit no_core{0, 0};
  // The soft processor limit sends SIGXCPU (which ends the process); the hard one a
  // second later SIGKILL, in case SIGXCPU is caught.
  const rlimit cpu{limits.cpu_seconds, limits.cpu_seconds + 1};
  // Soft and hard limits are equal, so an allocation past the limit fails; in C++ code that
  // surfaces as the bad_alloc caught in transcribe_command.
  const rlimit space{limits.address_space_bytes, limits.address_space_bytes};
  // Short-circuits: errno belongs to the first setrlimit that failed, and limits already set stay
  // in force.
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0 || ::setrlimit(RLIMIT_CPU, &cpu) != 0 ||
      ::setrlimit(RLIMIT_AS, &space) != 0)
    return fail(fmt::format("Transcription stopped: could not limit the speech process: {}", errno_text(errno)));
  return {};
}

int answer(int status, const std::string &line) {
  (void)write_fully(STDOUT_FILENO, line + "\n");
  return status;
}

} // namespace

int transcribe_command(int argc, char **argv) {
  const auto usage = fmt::format("usage: {} {} MODEL [{} N] [{} N]\n", config::executable_name, transcribe_subcommand,
                                 cpu_seconds_option, address_space_option);
  const char *model = nullptr;
  std::optional<uint64_t> cpu_seconds, address_space_mb;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option given last, with no value after it, falls through to the usage error; a repeated
    // option overwrites the earlier value.
    if ((arg == cpu_seconds_option || arg == address_space_option) && i + 1 < argc) {
      auto value = parse_count(argv[++i]);
      if (!value) {
        fmt::print(stderr, "{}: {} takes a positive whole number, not \"{}\"\n", config::executable_name, arg, argv[i]);
        return 2;
      }
      (arg == cpu_seconds_option ? cpu_seconds : address_space_mb) = *value;
    } else if (!model && !arg.starts_with("-")) {
      model = argv[i];
    } else {
      fmt::print(stderr, "{}", usage);
      return 2;
    }
  }
  if (!model) {
    fmt::print(stderr, "{}", usage);
    return 2;
  }

  // One malloc arena: each further arena reserves 64 MiB of address space per thread,
  // which counts against the address-space limit without being used.
  ::mallopt(M_ARENA_MAX, 1);
  auto samples = read_samples();
  if (!samples)
    return answer(1, samples.error());

  std::error_code ec;
  // A size that cannot be read passes 0 to speech_limits; the load itself then reports the missing
  // file.
  const uint64_t model_bytes = fs::file_size(model, ec);
  SpeechLimits limits = speech_limits(SpeechProcess{}, samples->size(), ec ? 0 : model_bytes);
  if (cpu_seconds)
    limits.cpu_seconds = *cpu_seconds;
  if (address_space_mb)
    limits.address_space_bytes = std::min<uint64_t>(*address_space_mb, uint64_t{1} << 40) << 20;
  if (auto limited = limit_this_process(limits); !limited)
    return answer(1, limited.error());

  try {
    auto text = transcribe_here(model, *samples);
    if (!text)
      return answer(1, text.error());
    return answer(0, *text);
  } catch (const std::bad_alloc &) {
    // Reports the limit in whole MiB, truncating a derived limit that is not a multiple of 1 MiB.
    return answer(1, fmt::format("Transcription stopped: the speech process ran out of its {} MiB of memory",
                                 limits.address_space_bytes >> 20));
  }
}

} // namespace anvil::app
