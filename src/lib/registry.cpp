/*
 * Holds the commands in a map ordered by name and runs each through one guarded path. answer
 * points a copy of the context at this registry, looks the name up, and lets run_guarded turn an
 * unknown name or any escaping exception into a failure. It then makes the error text valid UTF-8.
 * call drops the failure's kind for plain-text callers, and list walks the map to publish each
 * command's name, thread class and arguments as the built-in list_commands answer.
 */
#include "registry.h"

#include <stdexcept>

#include "utf8.h"

namespace anvil {

namespace detail {
// Names a JSON value's kind for error texts; strings and floats go through dump, so a string abc
// shows as string "abc" with its quotes.
std::string describe(const Json &v) {
  switch (v.type()) {
  case Json::value_t::null:
    return "null";
  case Json::value_t::boolean:
    return fmt::format("boolean `{}`", v.get<bool>());
  case Json::value_t::string:
    return fmt::format("string {}", v.dump());
  case Json::value_t::number_integer:
    return fmt::format("integer `{}`", v.get<int64_t>());
  case Json::value_t::number_unsigned:
    return fmt::format("integer `{}`", v.get<uint64_t>());
  case Json::value_t::number_float:
    return fmt::format("floating point `{}`", v.dump());
  case Json::value_t::array:
    return "a sequence";
  case Json::value_t::object:
    return "a map";
  default:
    return "a value";
  }
}
} // namespace detail

Registry::Registry() {
  // The handler reads the registry from the context instead of capturing this, so it answers only
  // when answer has filled ctx.registry; a context without one fails with "no registry to list".
  add(make_command(std::string(list_commands_name), ThreadClass::Main, no_args,
                   [](NoArgs, Context &ctx) -> Expected<Json> {
                     if (!ctx.registry)
                       return fail("no registry to list");
                     return ctx.registry->list();
                   }));
}

void Registry::add(Command command) {
  // The name is copied before the command is moved into the map, so the duplicate message can
  // still quote it; emplace keeps the first command when the name is taken.
  auto name = command.name;
  auto [it, inserted] = commands_.emplace(name, std::move(command));
  if (!inserted)
    throw std::logic_error("command registered twice: " + name);
}

const Command *Registry::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::string unknown_command_message(std::string_view name) { return fmt::format("command {} not found", name); }

namespace {
// A null command is what find gives for an unknown name.
CommandAnswer run_guarded(const Command *command, std::string_view name, const Json &args, Context &ctx) {
  if (!command)
    return fail(unknown_command_message(name));
  try {
    return command->run(args, ctx);
  } catch (const std::exception &e) {
    return fail(fmt::format("command {} failed: {}", name, e.what()));
  } catch (...) {
    return fail(fmt::format("command {} failed", name));
  }
}
} // namespace

CommandAnswer Registry::answer(std::string_view name, const Json &args, Context &ctx) const {
  // A copy, so the caller's context keeps its own registry field.
  Context with_registry = ctx;
  with_registry.registry = this;
  auto result = run_guarded(find(name), name, args, with_registry);
  // Error texts may quote outside bytes (a reply, a file name, the name itself); what
  // crosses the bridge or reaches a terminal is UTF-8.
  if (!result && !is_valid_utf8(result.error().message))
    result.error().message = utf8_lossy(result.error().message);
  return result;
}

CommandResult Registry::call(std::string_view name, const Json &args, Context &ctx) const {
  auto result = answer(name, args, ctx);
  // Only the message survives; the failure's kind is dropped.
  if (!result)
    return fail(std::move(result.error().message));
  return std::move(*result);
}

Json Registry::list() const {
  Json out = Json::array();
  // std::map iterates in name order, so list_commands comes before any nomad_ command in the
  // listing.
  for (const auto &[name, command] : commands_) {
    Json args = Json::array();
    for (const auto &arg : command.args)
      args.push_back(Json{{"key", arg.key}, {"type", arg.type}, {"required", arg.required}});
    out.push_back(Json{
        {"name", name}, {"thread", command.thread == ThreadClass::Main ? "main" : "task"}, {"args", std::move(args)}});
  }
  return out;
}

} // namespace anvil
