// Decoding a recorded file (WAV, FLAC, Ogg, anything libsndfile reads) with the live
// decoder, for `bastion-anvil decode-cw`.
//
// A recording is outside input: its header may lie about its length, rate or channel
// count, and it may be cut short or damaged anywhere. The reader therefore reads until
// libsndfile reports the end, whatever the header declares, refuses rates and channel
// counts no microphone or receiver produces before anything is sized by them, stops at
// a fixed length of audio, and holds a fixed amount of memory whatever the file says.
// Decoding runs on the calling thread, so there is no reader/decoder hand-off to wait on.
//
// Thread safety: plain functions; callable from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "cw/decoder.h"
#include "lib/result.h"

namespace anvil::cw {

// A decoder fed a recording from start to end: text() adds the 1.3 s of silence a live
// input would hear after the last tone, so a last character is flushed, and answers the
// decoded text without leading or trailing spaces. Shared by every recording reader.
class RecordingDecoder {
public:
  RecordingDecoder(float sample_rate, float tone, Squelch squelch);
  void process(std::span<const float> samples) { decoder_.process(samples, out_); }
  std::string text();

private:
  class TextOut final : public EventOut {
  public:
    void emit(const char *name, const CwEvent &event) override;
    std::string text;
  };
  float rate_;
  CwDecoder decoder_;
  TextOut out_;
};

struct RecordingLimits {
  int max_sample_rate = 384'000;
  int max_channels = 32;
  std::chrono::seconds max_length = std::chrono::hours(24);
};

// The decoded text, without leading or trailing spaces. Channels are averaged, as for a
// live input; 1.3 s of silence is added after the end so a last character is flushed.
// Only regular files are read (a FIFO or a device is refused without opening it for
// reading). Errors: "Could not read recording {path}: {why}".
Expected<std::string> decode_recording(const std::filesystem::path &path, float tone, Squelch squelch = Squelch::On,
                                       const RecordingLimits &limits = {});

// The same over a whole file held in memory (named "<memory>" in error texts); the
// entry point of the recording fuzz target.
Expected<std::string> decode_recording_bytes(std::span<const std::uint8_t> bytes, float tone,
                                             Squelch squelch = Squelch::On, const RecordingLimits &limits = {});

} // namespace anvil::cw
