/*
 * Decodes recorded CW audio to text, from a file on disk or from bytes in memory. Both sources sit
 * behind one Source interface that libsndfile reads through its virtual I/O. decode_source checks
 * the header's rate and channel count against the limits, reads fixed chunks, averages the
 * channels to mono and feeds a RecordingDecoder, failing once the frames read pass the length
 * limit. RecordingDecoder keeps only the text of cw-decode events, then pads with silence,
 * finishes and trims spaces.
 */
#include "cw/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <sndfile.h>

#include "lib/files.h"
#include "lib/syscall.h"
#include "lib/unique_fd.h"

namespace anvil::cw {
namespace {

// Frames per read: a fixed amount of memory, whatever the rate.
constexpr sf_count_t kChunkFrames = 4096;

// Where libsndfile reads the file's bytes from: its virtual I/O, so a file on disk and
// bytes in memory take the same road.
class Source {
public:
  virtual ~Source() = default;
  virtual sf_count_t length() = 0;
  virtual sf_count_t seek(sf_count_t offset, int whence) = 0;
  virtual sf_count_t read(void *into, sf_count_t count) = 0;
  virtual sf_count_t tell() = 0;
};

// Holds a view of the caller's bytes, so they must outlive every read through it.
class MemorySource final : public Source {
public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  sf_count_t length() override { return static_cast<sf_count_t>(bytes_.size()); }
  sf_count_t seek(sf_count_t offset, int whence) override {
    // Any whence other than SEEK_SET or SEEK_CUR counts from the end: with 100 bytes, SEEK_END and
    // -10 give position 90.
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : length();
    // Past the end is allowed (reads there answer nothing); before the start is not.
    if (offset < -base || offset > std::numeric_limits<sf_count_t>::max() - base)
      return -1;
    pos_ = base + offset;
    return pos_;
  }
  sf_count_t read(void *into, sf_count_t count) override {
    // A read at or past the end returns 0, which libsndfile takes as the end of the data.
    if (count <= 0 || pos_ >= length())
      return 0;
    const sf_count_t n = std::min(count, length() - pos_);
    std::copy_n(bytes_.data() + pos_, n, static_cast<std::uint8_t *>(into));
    pos_ += n;
    return n;
  }
  sf_count_t tell() override { return pos_; }

private:
  std::span<const std::uint8_t> bytes_;
  sf_count_t pos_ = 0;
};

// length() reports the size given at construction; later changes to the file are not measured
// again.
class FileSource final : public Source {
public:
  FileSource(UniqueFd fd, sf_count_t size) : fd_(std::move(fd)), size_(size) {}
  sf_count_t length() override { return size_; }
  sf_count_t seek(sf_count_t offset, int whence) override { return ::lseek(fd_.get(), offset, whence); }
  sf_count_t read(void *into, sf_count_t count) override {
    sf_count_t total = 0;
    // One read may return fewer bytes than asked, so it loops until count is reached or read
    // returns zero or an error.
    while (total < count) {
      const auto got = retry_on_eintr([&] {
        return ::read(fd_.get(), static_cast<char *>(into) + total, static_cast<std::size_t>(count - total));
      });
      if (got <= 0)
        break; // the end, or an error libsndfile sees as a short read
      total += got;
    }
    return total;
  }
  sf_count_t tell() override { return ::lseek(fd_.get(), 0, SEEK_CUR); }

private:
  UniqueFd fd_;
  sf_count_t size_;
};

// The lambdas capture nothing, so they convert to the plain function pointers SF_VIRTUAL_IO needs;
// write returns 0 because files are opened read-only.
SF_VIRTUAL_IO virtual_io() {
  SF_VIRTUAL_IO io{};
  io.get_filelen = [](void *s) { return static_cast<Source *>(s)->length(); };
  io.seek = [](sf_count_t offset, int whence, void *s) { return static_cast<Source *>(s)->seek(offset, whence); };
  io.read = [](void *into, sf_count_t count, void *s) { return static_cast<Source *>(s)->read(into, count); };
  io.write = [](const void *, sf_count_t, void *) -> sf_count_t { return 0; };
  io.tell = [](void *s) { return static_cast<Source *>(s)->tell(); };
  return io;
}

// Closes the handle on every return path, including a null handle from a failed open.
class SndFile {
public:
  explicit SndFile(SNDFILE *file) : file_(file) {}
  SndFile(const SndFile &) = delete;
  SndFile &operator=(const SndFile &) = delete;
  ~SndFile() {
    if (file_)
      sf_close(file_);
  }
  SNDFILE *get() const { return file_; }

private:
  SNDFILE *file_;
};

std::string length_text(std::chrono::seconds length) {
  // A whole number of hours reads as hours: 7200 gives "2 hours" and 90 gives "90 seconds" (0
  // gives "0 hours").
  if (length.count() % 3600 == 0)
    return fmt::format("{} hours", length.count() / 3600);
  return fmt::format("{} seconds", length.count());
}

Expected<std::string> decode_source(Source &source, const std::string &name, float tone, Squelch squelch,
                                    const RecordingLimits &limits) {
  auto error = [&](std::string_view why) { return fail(fmt::format("Could not read recording {}: {}", name, why)); };
  SF_VIRTUAL_IO io = virtual_io();
  SF_INFO info{};
  SndFile file(sf_open_virtual(&io, SFM_READ, &info, &source));
  // With a null handle, sf_strerror reports why the last open failed.
  if (!file.get())
    return error(sf_strerror(nullptr));
  // Checked before anything is sized by them: the header is the file's word only.
  if (info.samplerate <= 0 || info.channels <= 0)
    return error("no audio");
  if (info.samplerate > limits.max_sample_rate)
    return error(
        fmt::format("a sample rate of {} Hz is above the limit of {} Hz", info.samplerate, limits.max_sample_rate));
  if (info.channels > limits.max_channels)
    return error(fmt::format("{} channels are above the limit of {}", info.channels, limits.max_channels));

  const auto channels = static_cast<std::size_t>(info.channels);
  // Computed in 64 bits so a high rate times a long limit cannot overflow: 48000 Hz for 3600 s is
  // 172,800,000 frames.
  const auto max_frames =
      static_cast<std::uint64_t>(limits.max_length.count()) * static_cast<std::uint64_t>(info.samplerate);
  RecordingDecoder decoder(static_cast<float>(info.samplerate), tone, squelch);
  std::vector<float> frames(static_cast<std::size_t>(kChunkFrames) * channels);
  std::vector<float> mono(static_cast<std::size_t>(kChunkFrames));
  std::uint64_t read = 0;
  // Until the library reports the end: the declared frame count may be unknown (0 from
  // a streaming encoder), too large (a cut file) or false.
  for (;;) {
    // The min keeps the count within the buffer sized for kChunkFrames.
    const sf_count_t got = std::min(sf_readf_float(file.get(), frames.data(), kChunkFrames), kChunkFrames);
    if (got <= 0)
      break;
    read += static_cast<std::uint64_t>(got);
    // Checked before the chunk is decoded, so an overlong recording gives an error, not partial
    // text.
    if (read > max_frames)
      return error(fmt::format("longer than the limit of {}", length_text(limits.max_length)));
    // Channels averaged, as a live input in MonoAverage mode.
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      float sum = 0;
      for (std::size_t c = 0; c < channels; ++c)
        sum += frames[i * channels + c];
      mono[i] = sum / static_cast<float>(channels);
    }
    // Only the frames this read filled; the rest of mono may hold an earlier chunk.
    decoder.process(std::span<const float>(mono).first(static_cast<std::size_t>(got)));
  }
  // A read error ends the loop like the end of the file; this check makes it fail instead of
  // returning partial text.
  if (sf_error(file.get()) != SF_ERR_NO_ERROR)
    return error(sf_strerror(file.get()));
  return decoder.text();
}

} // namespace

RecordingDecoder::RecordingDecoder(float sample_rate, float tone, Squelch squelch)
    : rate_(sample_rate), decoder_(sample_rate, tone, squelch) {}

// Level events are ignored; only decoded characters make up the text.
void RecordingDecoder::TextOut::emit(const char *name, const CwEvent &event) {
  if (std::string_view(name) == kDecodeEvent)
    text += event.text;
}

std::string RecordingDecoder::text() {
  // The silence a live input would hear after the end, then whatever is still held.
  std::vector<float> silence(static_cast<std::size_t>(kChunkFrames), 0.0f);
  // Fed in chunks of at most 4096 samples: at 8000 Hz, 10400 samples go as 4096, 4096 and 2208.
  for (auto left = static_cast<std::size_t>(1.3 * rate_); left > 0;) {
    const std::size_t k = std::min(left, silence.size());
    decoder_.process(std::span<const float>(silence).first(k), out_);
    left -= k;
  }
  decoder_.finish(out_);
  const auto &s = out_.text;
  // Only leading and trailing spaces go: " CQ DE " becomes "CQ DE", and all spaces give an empty
  // string.
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos)
    return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

Expected<std::string> decode_recording(const std::filesystem::path &path, float tone, Squelch squelch,
                                       const RecordingLimits &limits) {
  auto error = [&](std::string_view why) {
    return fail(fmt::format("Could not read recording {}: {}", path.string(), why));
  };
  // Non-blocking, so a FIFO without a writer is seen and refused instead of waited on.
  UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  if (fd.get() < 0)
    return error(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return error(errno_text(errno));
  // Checked on the open descriptor, so the file tested is the one read; directories, devices and
  // FIFOs are refused.
  if (!S_ISREG(st.st_mode))
    return error("not a regular file");
  FileSource source(std::move(fd), static_cast<sf_count_t>(st.st_size));
  return decode_source(source, path.string(), tone, squelch, limits);
}

Expected<std::string> decode_recording_bytes(std::span<const std::uint8_t> bytes, float tone, Squelch squelch,
                                             const RecordingLimits &limits) {
  // Reported as "<memory>" in error messages, since there is no path.
  MemorySource source(bytes);
  return decode_source(source, "<memory>", tone, squelch, limits);
}

} // namespace anvil::cw
