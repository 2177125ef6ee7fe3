// The live CW decoder's commands: cw_list_inputs, cw_start, cw_stop, cw_set_tone. A
// running decoder is one worker thread that owns the capture stream and runs
// run_decode_loop; cw_set_tone hands it a new tone through the session's slot, and
// hands it as well to every other running decoder (the SDR receiver's) through the
// tone routes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "audio/device.h"
#include "audio/session.h"
#include "cw/decoder.h"
#include "lib/events.h"
#include "lib/registry.h"

namespace anvil::cw {

struct CwSession : audio::SessionBase {
  std::shared_ptr<ToneSlot> tone;
};
using CwState = audio::DeviceState<CwSession>;

// The other features that run a CW decoder add a route here; cw_set_tone takes each.
// A route answers whether it had a running decoder to retune, or its state's
// unavailable text. Thread safety: add and retune may be called from any thread.
class ToneRoutes {
public:
  using Route = std::function<Expected<bool>(float tone)>;
  void add(Route route);
  // Whether any route had a running decoder; the first error stops.
  Expected<bool> retune(float tone);

private:
  std::mutex mutex_;
  std::vector<Route> routes_;
};

// The process-wide routes, shared by the system deps of every decoding feature.
std::shared_ptr<ToneRoutes> system_tone_routes();

// The feature's surroundings; tests substitute their own.
struct CwDeps {
  std::shared_ptr<CwState> state;
  audio::AudioHost *host;
  std::shared_ptr<ToneRoutes> tone_routes = nullptr;
};

// The desktop's sound server and the process-wide state.
CwDeps system_cw_deps();

// The tone to listen for: 700 Hz when not given, else 100 to 3000 Hz inclusive.
Expected<float> check_tone(std::optional<float> tone_hz);

void register_commands(Registry &registry, CwDeps deps = system_cw_deps());

// How often the page's level meter can show a new value.
inline constexpr std::chrono::microseconds meter_frame{1'000'000 / 30};

// Passes events on to the page, cw-level at most at the meter's frame rate: the decoder
// measures a level every 10 ms block, three times more often than a meter can show, and
// each event costs a script run in the page. A level is passed on when its frame is due
// (being the newest one then); the others are dropped. cw-decode always goes on.
//
// Thread safety: emit may be called from any thread.
class LevelRate final : public EventSink {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LevelRate(EventSink *inner, Clock clock = std::chrono::steady_clock::now);
  void emit(std::string_view event, const Json &payload) override;

private:
  EventSink *inner_;
  Clock clock_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> next_due_;
};

} // namespace anvil::cw
