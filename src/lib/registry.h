// The command registry: the one place where the page's named commands meet their
// handlers. Each command has an exact, case-sensitive name, a thread class, a typed
// argument decoder and a handler; the registry is usable without any window.
//
// Thread safety: commands are added at start-up; after that the registry is read-only
// and may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "args.h"
#include "host.h"
#include "json.h"
#include "result.h"

namespace anvil {

// Main commands answer on the window thread before the next window event;
// task commands run concurrently on the task pool.
enum class ThreadClass { Main, Task };

using CommandResult = Expected<Json>;

struct Command {
  std::string name;
  ThreadClass thread = ThreadClass::Task;
  // Decodes the arguments and runs the handler; the registry catches whatever escapes.
  std::function<CommandResult(const Json &args, Context &ctx)> run;
};

// Builds a command from a typed decoder and a handler taking the decoded arguments.
//   decode: Expected<Args>(const ArgReader&)
//   handle: Expected<R>(Args, Context&) where R converts to Json, or Status (answered as null)
template <class Decode, class Handle>
Command make_command(std::string name, ThreadClass thread, Decode decode, Handle handle) {
  std::string command_name = name;
  return Command{std::move(name), thread,
                 [command_name, decode = std::move(decode), handle = std::move(handle)](const Json &args,
                                                                                        Context &ctx) -> CommandResult {
                   ArgReader reader(args, command_name);
                   auto decoded = decode(reader);
                   if (!decoded)
                     return fail(decoded.error());
                   auto result = handle(std::move(*decoded), ctx);
                   if (!result)
                     return fail(result.error());
                   if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
                     return Json(nullptr);
                   } else {
                     return Json(*result);
                   }
                 }};
}

// For commands without arguments.
struct NoArgs {};
inline Expected<NoArgs> no_args(const ArgReader &) { return NoArgs{}; }

class Registry {
public:
  // Adds a command; a second command with the same name replaces nothing and is a bug.
  void add(Command command);

  const Command *find(std::string_view name) const;

  // Runs a command on the calling thread. The one catch-all boundary: unknown names,
  // bad arguments, handler errors and exceptions all become one error string.
  CommandResult call(std::string_view name, const Json &args, Context &ctx) const;

private:
  std::map<std::string, Command, std::less<>> commands_;
};

std::string unknown_command_message(std::string_view name);

} // namespace anvil
