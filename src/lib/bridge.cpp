/*
 * Routes each page request either through the registry on the calling thread or onto a job the
 * spawner starts, and puts every answer into wire form with on_the_wire before any reply sees it.
 * A spawned request shares one ReplyOnce between the job, the spawn-failure handlers and that
 * object's destructor, so whichever answers first is the only answer passed on.
 */
#include "bridge.h"

#include <exception>
#include <memory>

#include <fmt/format.h>

#include "events.h"

namespace anvil {

// Once the last owner lets go without an answer (a job dropped unrun), the fallback is sent; after
// a real answer this call changes nothing, because answered_ is already true.
ReplyOnce::~ReplyOnce() { answer(fail(unanswered_error_)); }

bool ReplyOnce::answer(const CommandAnswer &result) {
  // exchange checks and claims in one atomic step, so two threads racing here cannot both reply.
  if (answered_.exchange(true))
    return false;
  reply_(on_the_wire(result));
  return true;
}

void Bridge::handle(std::string name, Json args, Reply reply) const {
  const Command *command = registry_.find(name);
  // A null command takes this branch too, so an unknown name is answered by registry_.answer on
  // this thread.
  if (!command || command->thread == ThreadClass::Main) {
    reply(on_the_wire(registry_.answer(name, args, context_)));
    return;
  }
  auto once = std::make_shared<ReplyOnce>(std::move(reply), fmt::format("command {} failed: it was never run", name));
  try {
    // The job holds a copy of once, keeping the ReplyOnce alive until the job itself is destroyed.
    spawn_([this, once, name, args = std::move(args)] { once->answer(registry_.answer(name, args, context_)); });
  } catch (const std::exception &e) {
    once->answer(fail(fmt::format("command {} failed: no thread could be started for it: {}", name, e.what())));
  } catch (...) {
    once->answer(fail(fmt::format("command {} failed: no thread could be started for it", name)));
  }
}

void Bridge::handle_text(std::string name, std::string_view args_text, Reply reply) const {
  auto args = parse_request_args(args_text);
  if (!args) {
    reply(on_the_wire(fail(fmt::format("invalid args for command `{}`: {}", name, args.error()))));
    return;
  }
  handle(std::move(name), std::move(*args), std::move(reply));
}

Expected<Json> parse_request_args(std::string_view text) {
  if (text.empty())
    return Json::object();
  return parse_json(text);
}

std::string reply_json_text(const Json &value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string reply_error_text(const Failure &failure) {
  const auto kind = kind_name(failure.kind);
  return reply_json_text(
      Json{{"message", failure.message}, {"kind", kind.empty() ? Json(nullptr) : Json(std::string(kind))}});
}

CommandResult on_the_wire(const CommandAnswer &answer) {
  if (!answer)
    return fail(reply_error_text(answer.error()));
  return *answer;
}

std::string page_event_script(std::string_view event, const Json &payload) {
  return fmt::format("window.__BASTION_ANVIL_EMIT__ && window.__BASTION_ANVIL_EMIT__({}, {});",
                     reply_json_text(Json(std::string(event))), reply_json_text(payload));
}

} // namespace anvil
