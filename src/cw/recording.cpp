#include "cw/recording.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sndfile.h>

namespace anvil::cw {
namespace {

struct SndFile {
  SNDFILE *file = nullptr;
  SF_INFO info{};
  ~SndFile() {
    if (file)
      sf_close(file);
  }
};

// Collects the decoded text and ends the loop after the last block.
class Collector final : public EventSink {
public:
  Collector(audio::StopFlag stop, std::size_t blocks) : stop_(std::move(stop)), blocks_(blocks) {}
  void emit(std::string_view event, const Json &payload) override {
    if (event == kDecodeEvent) {
      text += payload.at("text").get<std::string>();
    } else if (++seen_ >= blocks_) {
      stop_.set();
    }
  }
  std::string text;

private:
  audio::StopFlag stop_;
  std::size_t blocks_;
  std::size_t seen_ = 0;
};

std::string trimmed(std::string s) {
  auto first = s.find_first_not_of(' ');
  if (first == std::string::npos)
    return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

} // namespace

Expected<std::string> decode_recording(const std::filesystem::path &path, float tone, Squelch squelch) {
  SndFile f;
  f.file = sf_open(path.c_str(), SFM_READ, &f.info);
  if (!f.file)
    return fail(fmt::format("Could not read recording {}: {}", path.string(), sf_strerror(nullptr)));
  if (f.info.samplerate <= 0 || f.info.channels <= 0)
    return fail(fmt::format("Could not read recording {}: no audio", path.string()));

  const auto rate = static_cast<float>(f.info.samplerate);
  const auto channels = static_cast<uint16_t>(f.info.channels);
  const std::size_t tail = static_cast<std::size_t>(1.3 * f.info.samplerate);
  const std::size_t total = static_cast<std::size_t>(f.info.frames) + tail;
  const std::size_t n = block_length(rate);
  const std::size_t blocks = total / n;

  audio::CaptureBuffer buffer;
  audio::StopFlag stop;
  Collector collector(stop, blocks);
  if (blocks == 0)
    return std::string{};
  std::thread decoder([&] { run_decode_loop(&collector, buffer, stop, rate, tone, squelch); });

  // Feed one second at a time, staying at most a few seconds ahead of the decoder.
  const std::size_t chunk = static_cast<std::size_t>(f.info.samplerate);
  std::vector<float> frames(chunk * channels);
  std::string error;
  auto backlog = [&] { return *buffer.with([](audio::SampleQueue &q) { return q.size(); }); };
  for (;;) {
    while (backlog() > 4 * chunk && !stop.is_set())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const sf_count_t got = sf_readf_float(f.file, frames.data(), static_cast<sf_count_t>(chunk));
    if (got <= 0) {
      if (sf_error(f.file) != SF_ERR_NO_ERROR)
        error = sf_strerror(f.file);
      break;
    }
    audio::append_capture(buffer, std::span<const float>(frames.data(), static_cast<std::size_t>(got) * channels),
                          channels, audio::CaptureMode::MonoAverage);
  }
  if (!error.empty()) {
    stop.set();
    decoder.join();
    return fail(fmt::format("Could not read recording {}: {}", path.string(), error));
  }
  std::vector<float> silence(tail, 0.0f);
  buffer.with([&](audio::SampleQueue &q) { q.append(silence); });
  decoder.join();
  return trimmed(std::move(collector.text));
}

} // namespace anvil::cw
