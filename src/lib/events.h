// Events from the back end to the page. Commands and long-running helpers (a decoder
// thread, a level meter) emit through an EventSink; the desktop shell implements it by
// running a script in the page, the headless runner and the tests supply their own.
//
// Thread safety: emit may be called from any thread; implementations marshal.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "json.h"

namespace anvil {

class EventSink {
public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const Json &payload) = 0;
};

// The script that hands one event to the page's listeners (the page's bridge installs
// the global; before it has, the event is dropped).
std::string page_event_script(std::string_view event, const Json &payload);

// An EventSink that turns each event into page_event_script and passes it on; the shell
// gives it the function that runs a script in the page.
class ScriptEventSink final : public EventSink {
public:
  explicit ScriptEventSink(std::function<void(std::string script)> run_script) : run_script_(std::move(run_script)) {}
  void emit(std::string_view event, const Json &payload) override { run_script_(page_event_script(event, payload)); }

private:
  std::function<void(std::string)> run_script_;
};

} // namespace anvil
