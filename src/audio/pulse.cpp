// The audio device layer on the PulseAudio client library (also served by PipeWire's
// pulse server). Every query opens a short connection of its own; every stream owns
// its connection and threaded main loop, so streams are independent of each other.
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#include "audio/device.h"

namespace anvil::audio {
namespace {

constexpr const char *client_name = "Bastion Anvil";

// How long the sound server gets to answer each step (connecting, one query, a stream
// becoming ready). A server that accepts the connection and then says nothing would
// otherwise hold the caller for libpulse's own 30 s; this stays under the CW and SDR
// start limits, so a stuck server ends their workers before those give up on them.
constexpr pa_usec_t server_limit = 4 * PA_USEC_PER_SEC;

std::optional<SampleFormat> from_pulse(pa_sample_format_t f) {
  switch (f) {
  case PA_SAMPLE_U8:
    return SampleFormat::U8;
  case PA_SAMPLE_ALAW:
  case PA_SAMPLE_ULAW:
    return SampleFormat::U8; // companded 8-bit: reported by width
  case PA_SAMPLE_S16LE:
  case PA_SAMPLE_S16BE:
    return SampleFormat::I16;
  case PA_SAMPLE_FLOAT32LE:
  case PA_SAMPLE_FLOAT32BE:
    return SampleFormat::F32;
  case PA_SAMPLE_S32LE:
  case PA_SAMPLE_S32BE:
    return SampleFormat::I32;
  case PA_SAMPLE_S24LE:
  case PA_SAMPLE_S24BE:
  case PA_SAMPLE_S24_32LE:
  case PA_SAMPLE_S24_32BE:
    return SampleFormat::I24;
  default:
    return std::nullopt;
  }
}

// One connection to the sound server with its own threaded main loop.
class Connection {
public:
  static Expected<std::unique_ptr<Connection>> open() {
    std::unique_ptr<Connection> c(new Connection);
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_)
      return fail("could not create the audio main loop");
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name);
    if (!c->context_)
      return fail("could not create the audio context");
    pa_context_set_state_callback(c->context_, &Connection::on_state, c.get());
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(c->error_text());
    if (pa_threaded_mainloop_start(c->loop_) < 0)
      return fail("could not start the audio main loop");
    c->running_ = true;
    Lock lock(*c);
    Deadline deadline(*c);
    for (;;) {
      auto state = pa_context_get_state(c->context_);
      if (state == PA_CONTEXT_READY)
        break;
      if (!PA_CONTEXT_IS_GOOD(state))
        return fail(c->error_text());
      if (!deadline.wait())
        return fail(c->error_text());
    }
    return c;
  }

  ~Connection() {
    if (context_) {
      if (running_)
        pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      if (running_)
        pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
      if (running_)
        pa_threaded_mainloop_stop(loop_);
      pa_threaded_mainloop_free(loop_);
    }
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  struct Lock {
    explicit Lock(Connection &c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop *loop;
  };

  std::string error_text() const { return pa_strerror(timed_out_ ? PA_ERR_TIMEOUT : pa_context_errno(context_)); }
  pa_context *context() const { return context_; }
  pa_threaded_mainloop *loop() const { return loop_; }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // One bounded wait of the loop (lock held): a timer on the loop wakes the waiter
  // once server_limit has passed since the Deadline was made.
  class Deadline {
  public:
    explicit Deadline(Connection &c) : c_(c) {
      event_ = pa_context_rttime_new(c.context_, pa_rtclock_now() + server_limit, &Deadline::on_time, this);
    }
    ~Deadline() {
      if (event_)
        pa_threaded_mainloop_get_api(c_.loop_)->time_free(event_);
    }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;

    // Waits for the next signal; false (and the connection marked timed out) once the
    // limit has passed.
    bool wait() {
      if (!passed_)
        pa_threaded_mainloop_wait(c_.loop_);
      if (passed_)
        c_.timed_out_ = true;
      return !passed_;
    }

  private:
    static void on_time(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self) {
      auto *d = static_cast<Deadline *>(self);
      d->passed_ = true;
      d->c_.signal();
    }
    Connection &c_;
    pa_time_event *event_ = nullptr;
    bool passed_ = false;
  };

  // Waits (lock held, bounded) for an operation to finish; false when it could not run
  // or the server did not answer in time.
  bool wait(pa_operation *op) {
    if (!op)
      return false;
    Deadline deadline(*this);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
      if (!deadline.wait()) {
        pa_operation_cancel(op);
        break;
      }
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

private:
  Connection() = default;
  static void on_state(pa_context *, void *self) { static_cast<Connection *>(self)->signal(); }

  pa_threaded_mainloop *loop_ = nullptr;
  pa_context *context_ = nullptr;
  bool running_ = false;
  bool timed_out_ = false;
};

struct SourceRecord {
  std::string name;
  std::string description;
  pa_sample_spec layout{};
  bool monitor = false;
};

struct Query {
  Connection *connection;
  std::vector<SourceRecord> sources;
  std::string default_source;
  std::string default_sink;
  std::optional<pa_sample_spec> sink_layout;
};

void on_source(pa_context *, const pa_source_info *info, int eol, void *data) {
  auto *q = static_cast<Query *>(data);
  if (eol || !info) {
    q->connection->signal();
    return;
  }
  q->sources.push_back(SourceRecord{info->name ? info->name : "", info->description ? info->description : "",
                                    info->sample_spec, info->monitor_of_sink != PA_INVALID_INDEX});
}

void on_sink(pa_context *, const pa_sink_info *info, int eol, void *data) {
  auto *q = static_cast<Query *>(data);
  if (eol || !info) {
    q->connection->signal();
    return;
  }
  q->sink_layout = info->sample_spec;
}

void on_server(pa_context *, const pa_server_info *info, void *data) {
  auto *q = static_cast<Query *>(data);
  if (info) {
    q->default_source = info->default_source_name ? info->default_source_name : "";
    q->default_sink = info->default_sink_name ? info->default_sink_name : "";
  }
  q->connection->signal();
}

void on_success(pa_stream *, int, void *data) { static_cast<Connection *>(data)->signal(); }

Expected<Query> query_sources(const char *only_name) {
  TRY(connection, Connection::open());
  Query q{connection.get()};
  Connection::Lock lock(*connection);
  pa_operation *op = only_name ? pa_context_get_source_info_by_name(connection->context(), only_name, on_source, &q)
                               : pa_context_get_source_info_list(connection->context(), on_source, &q);
  if (!connection->wait(op) && !only_name)
    return fail(connection->error_text());
  return q;
}

Expected<Query> query_server() {
  TRY(connection, Connection::open());
  Query q{connection.get()};
  Connection::Lock lock(*connection);
  if (!connection->wait(pa_context_get_server_info(connection->context(), on_server, &q)))
    return fail(connection->error_text());
  return q;
}

class PulseStream final : public Stream {
public:
  enum class Direction { Record, Playback };

  static Expected<std::unique_ptr<PulseStream>> open(Direction direction, const Device &device,
                                                     const StreamConfig &config, CaptureCallback capture,
                                                     RenderCallback render) {
    TRY(connection, Connection::open());
    std::unique_ptr<PulseStream> s(new PulseStream);
    s->connection_ = std::move(connection);
    s->capture_ = std::move(capture);
    s->render_ = std::move(render);
    s->channels_ = config.channels;
    s->i16_ = config.format == SampleFormat::I16;

    pa_sample_spec layout{};
    layout.rate = config.sample_rate;
    layout.channels = static_cast<uint8_t>(config.channels);
    layout.format = config.format == SampleFormat::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
    if (!pa_sample_spec_valid(&layout))
      return fail("Invalid argument");
    s->frame_bytes_ = pa_frame_size(&layout);

    Connection &c = *s->connection_;
    Connection::Lock lock(c);
    s->stream_ = pa_stream_new(c.context(), direction == Direction::Record ? "capture" : "monitor", &layout, nullptr);
    if (!s->stream_)
      return fail(c.error_text());
    pa_stream_set_state_callback(s->stream_, &PulseStream::on_state, s.get());

    // Short fragments keep the live decoder and the monitor near real time; the
    // server's defaults would deliver capture in chunks of up to two seconds.
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    int rc;
    if (direction == Direction::Record) {
      attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20'000, &layout));
      pa_stream_set_read_callback(s->stream_, &PulseStream::on_read, s.get());
      rc = pa_stream_connect_record(s->stream_, device.id.c_str(), &attr, flags);
    } else {
      attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(60'000, &layout));
      pa_stream_set_write_callback(s->stream_, &PulseStream::on_write, s.get());
      rc = pa_stream_connect_playback(s->stream_, device.id.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0)
      return fail(c.error_text());
    Connection::Deadline deadline(c);
    for (;;) {
      auto state = pa_stream_get_state(s->stream_);
      if (state == PA_STREAM_READY)
        break;
      if (!PA_STREAM_IS_GOOD(state) || !deadline.wait())
        return fail(c.error_text());
    }
    return s;
  }

  Status start() override {
    Connection::Lock lock(*connection_);
    if (!connection_->wait(pa_stream_cork(stream_, 0, on_success, connection_.get())))
      return fail(connection_->error_text());
    return {};
  }

  ~PulseStream() override {
    if (stream_) {
      Connection::Lock lock(*connection_);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

private:
  PulseStream() = default;

  static void on_state(pa_stream *, void *self) { static_cast<PulseStream *>(self)->connection_->signal(); }

  static void on_read(pa_stream *stream, size_t, void *data) {
    auto *self = static_cast<PulseStream *>(data);
    for (;;) {
      const void *bytes = nullptr;
      size_t n = 0;
      if (pa_stream_peek(stream, &bytes, &n) < 0 || n == 0)
        return;
      if (bytes) {
        // The callback boundary: nothing may unwind into libpulse, and the audio
        // thread must go on (out of memory leaves the capture buffer poisoned).
        try {
          if (self->i16_)
            self->capture_(std::span<const int16_t>(static_cast<const int16_t *>(bytes), n / sizeof(int16_t)));
          else
            self->capture_(std::span<const float>(static_cast<const float *>(bytes), n / sizeof(float)));
        } catch (const std::exception &) {
        }
      }
      pa_stream_drop(stream);
    }
  }

  static void on_write(pa_stream *stream, size_t nbytes, void *data) {
    auto *self = static_cast<PulseStream *>(data);
    // Every requested byte must be written, or playback never starts.
    while (nbytes > 0) {
      void *buffer = nullptr;
      size_t n = nbytes;
      if (pa_stream_begin_write(stream, &buffer, &n) < 0 || !buffer)
        return;
      n -= n % self->frame_bytes_;
      if (n == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      auto out = std::span<float>(static_cast<float *>(buffer), n / sizeof(float));
      try {
        self->render_(out, self->channels_); // the callback boundary, as in on_read
      } catch (const std::exception &) {
        std::fill(out.begin(), out.end(), 0.0f);
      }
      pa_stream_write(stream, buffer, n, nullptr, 0, PA_SEEK_RELATIVE);
      nbytes -= std::min(nbytes, n);
    }
  }

  std::unique_ptr<Connection> connection_;
  pa_stream *stream_ = nullptr;
  CaptureCallback capture_;
  RenderCallback render_;
  uint16_t channels_ = 0;
  bool i16_ = false;
  size_t frame_bytes_ = 1;
};

class PulseHost final : public AudioHost {
public:
  Expected<std::vector<Device>> capture_devices() override {
    TRY(q, query_sources(nullptr));
    std::vector<Device> devices;
    for (auto &s : q.sources)
      // A sink's monitor replays what the machine plays; it is no microphone or line in.
      if (!s.monitor)
        devices.push_back(Device{s.name, s.description});
    return devices;
  }

  Expected<std::optional<Device>> default_input() override {
    TRY(server, query_server());
    if (server.default_source.empty())
      return std::optional<Device>{};
    TRY(q, query_sources(server.default_source.c_str()));
    if (q.sources.empty())
      return std::optional<Device>{};
    return std::optional<Device>{Device{q.sources[0].name, q.sources[0].description}};
  }

  Expected<StreamConfig> default_input_config(const Device &device) override {
    TRY(q, query_sources(device.id.c_str()));
    if (q.sources.empty())
      return fail("No such entity");
    const auto &layout = q.sources[0].layout;
    auto format = from_pulse(layout.format);
    if (!format)
      return fail(fmt_unknown(layout.format));
    return StreamConfig{layout.channels, layout.rate, *format};
  }

  Expected<std::unique_ptr<Stream>> build_input_stream(const Device &device, const StreamConfig &config,
                                                       CaptureCallback callback) override {
    TRY(stream, PulseStream::open(PulseStream::Direction::Record, device, config, std::move(callback), {}));
    return std::unique_ptr<Stream>(std::move(stream));
  }

  Expected<std::optional<Device>> default_output() override {
    TRY(server, query_server());
    if (server.default_sink.empty())
      return std::optional<Device>{};
    return std::optional<Device>{Device{server.default_sink, server.default_sink}};
  }

  Expected<StreamConfig> default_output_config(const Device &device) override {
    TRY(connection, Connection::open());
    Query q{connection.get()};
    Connection::Lock lock(*connection);
    connection->wait(pa_context_get_sink_info_by_name(connection->context(), device.id.c_str(), on_sink, &q));
    if (!q.sink_layout)
      return fail(connection->error_text());
    // The server mixes in float and takes 32-bit float playback on every sink, so a
    // sink's own storage format does not limit what the program may send it.
    return StreamConfig{q.sink_layout->channels, q.sink_layout->rate, SampleFormat::F32};
  }

  Expected<std::unique_ptr<Stream>> build_output_stream(const Device &device, const StreamConfig &config,
                                                        RenderCallback callback) override {
    TRY(stream, PulseStream::open(PulseStream::Direction::Playback, device, config, {}, std::move(callback)));
    return std::unique_ptr<Stream>(std::move(stream));
  }

private:
  static std::string fmt_unknown(pa_sample_format_t f) {
    const char *name = pa_sample_format_to_string(f);
    return std::string("unknown sample format ") + (name ? name : "?");
  }
};

} // namespace

AudioHost &system_audio_host() {
  static PulseHost host;
  return host;
}

} // namespace anvil::audio
