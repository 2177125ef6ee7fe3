// The command registry: the one place where the page's named commands meet their
// handlers. Each command has an exact, case-sensitive name, a thread class, a typed
// argument decoder and a handler; the registry is usable without any window.
//
// The registry publishes its own contract: `list_commands` answers every command's
// name, thread class and arguments (key, type, required) as its decoder reads them,
// and the page's command table is checked against that answer.
//
// Thread safety: commands are added at start-up; after that the registry is read-only
// and may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "args.h"
#include "failure.h"
#include "host.h"
#include "json.h"
#include "result.h"

namespace anvil {

// Main commands answer on the window thread before the next window event;
// task commands run concurrently on the task pool.
enum class ThreadClass { Main, Task };

// A command's answer as the shell's callers see it: the value or the error text.
using CommandResult = Expected<Json>;
// The same with the failure's kind, for the bridge (see failure.h).
using CommandAnswer = Kinded<Json>;

struct Command {
  std::string name;
  ThreadClass thread = ThreadClass::Task;
  // Decodes the arguments and runs the handler; the registry catches whatever escapes.
  std::function<CommandAnswer(const Json &args, Context &ctx)> run;
  // The arguments in the order the decoder reads them.
  std::vector<ArgSpec> args;
};

// Builds a command from a typed decoder and a handler taking the decoded arguments.
//   decode: Expected<Args>(const ArgReader&)
//   handle: Expected<R>(Args, Context&) where R converts to Json, or Status (answered as
//           null); Kinded<R> or Kinded<void> for a handler whose failures carry a kind
// The decoder is run once here on a listing reader to learn its arguments; a decoder
// that fails there (it checks a value it was not given) cannot be listed and is a bug.
template <class Decode, class Handle>
Command make_command(std::string name, ThreadClass thread, Decode decode, Handle handle) {
  std::vector<ArgSpec> listed;
  if (auto probe = decode(ArgReader(listed, name)); !probe)
    throw std::logic_error("the arguments of command " + name + " cannot be listed: " + probe.error());
  std::string command_name = name;
  return Command{std::move(name), thread,
                 [command_name, decode = std::move(decode), handle = std::move(handle)](const Json &args,
                                                                                        Context &ctx) -> CommandAnswer {
                   ArgReader reader(args, command_name);
                   if (auto ok = reader.check_object(); !ok)
                     return std::unexpected(Failure(std::move(ok.error())));
                   auto decoded = decode(reader);
                   if (!decoded)
                     return std::unexpected(Failure(std::move(decoded.error())));
                   auto result = handle(std::move(*decoded), ctx);
                   if (!result)
                     return std::unexpected(Failure(std::move(result.error())));
                   if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
                     return Json(nullptr);
                   } else {
                     return Json(*result);
                   }
                 },
                 std::move(listed)};
}

// For commands without arguments.
struct NoArgs {};
inline Expected<NoArgs> no_args(const ArgReader &) { return NoArgs{}; }

inline constexpr std::string_view list_commands_name = "list_commands";

class Registry {
public:
  // Holds `list_commands` from the start.
  Registry();

  // Adds a command; a second command with the same name replaces nothing and is a bug.
  void add(Command command);

  const Command *find(std::string_view name) const;

  // Runs a command on the calling thread. The one catch-all boundary: unknown names,
  // bad arguments, handler errors and exceptions all become one failure.
  CommandAnswer answer(std::string_view name, const Json &args, Context &ctx) const;

  // The same, the failure as its plain text (the headless runner, the tests).
  CommandResult call(std::string_view name, const Json &args, Context &ctx) const;

  // The answer of `list_commands`: [{name, thread: "main"|"task", args: [{key, type,
  // required}]}], commands by name, arguments in decoding order.
  Json list() const;

private:
  std::map<std::string, Command, std::less<>> commands_;
};

std::string unknown_command_message(std::string_view name);

} // namespace anvil
