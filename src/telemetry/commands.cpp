/*
 * Registers the five telemetry ledger commands with the registry. Each command pairs an argument
 * parser, which turns the `ArgReader` into a small argument struct, with a handler that calls one
 * ledger function. A parser's first `TRY` failure ends the call before its handler runs.
 * `read_telemetry` is the only command that reshapes its result, through `page_json`; the others
 * pass a `Status` or a path through unchanged.
 */
#include "telemetry/commands.h"

#include "telemetry/event.h"
#include "telemetry/ledger.h"

namespace anvil::telemetry {

namespace {

struct AppendArgs {
  std::vector<TelemetryEvent> events;
};

struct ReadArgs {
  uint64_t offset;
  uint64_t limit;
  std::optional<std::string> model_filter;
  std::optional<std::string> category;
};

struct DeleteArgs {
  std::string id;
};

// `total` counts every matching record in the ledger, not just the rows on this page, so the
// caller can page through them; rows keep the order `read_page` gives them.
Json page_json(const TelemetryPage &page) {
  Json rows = Json::array();
  for (const auto &e : page.rows)
    rows.push_back(to_json(e));
  Json out = Json::object();
  out["rows"] = std::move(rows);
  out["total"] = page.total;
  return out;
}

} // namespace

void register_commands(Registry &registry) {
  // Every ledger command is a task: each reads or writes the whole file, and the
  // ledger lock serialises them (see ledger.h).
  registry.add(make_command(
      "append_telemetry", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<AppendArgs> {
        TRY(events, a.required_with("events", decode_events));
        return AppendArgs{std::move(events)};
      },
      [](AppendArgs args, Context &) -> Status { return append(args.events); }));

  registry.add(make_command(
      "read_telemetry", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<ReadArgs> {
        // Both are unsigned, so negative or fractional values fail here. An offset at or past the
        // match count gives an empty `rows` that still carries `total`.
        TRY(offset, a.required<uint64_t>("offset"));
        TRY(limit, a.required<uint64_t>("limit"));
        TRY(model_filter, a.optional<std::string>("modelFilter"));
        // `category_from` maps an absent or unrecognised name to `Category::All`, so a bad
        // category widens the query rather than failing it.
        TRY(category, a.optional<std::string>("category"));
        return ReadArgs{offset, limit, std::move(model_filter), std::move(category)};
      },
      [](ReadArgs args, Context &) -> Expected<Json> {
        PageQuery query{args.offset, args.limit, std::move(args.model_filter), category_from(args.category)};
        TRY(page, read_page(query));
        return page_json(page);
      }));

  registry.add(make_command(
      "delete_telemetry_event", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<DeleteArgs> {
        TRY(id, a.required<std::string>("id"));
        return DeleteArgs{std::move(id)};
      },
      [](DeleteArgs args, Context &) -> Status { return delete_event(args.id); }));

  registry.add(
      make_command("clear_telemetry", ThreadClass::Task, no_args, [](NoArgs, Context &) -> Status { return clear(); }));

  registry.add(make_command("telemetry_file_path", ThreadClass::Task, no_args, [](NoArgs, Context &) -> Expected<Json> {
    TRY(path, file_path_text());
    // The text comes from `file_path_text`, which converts the native path to UTF-8 lossily.
    return Json(path);
  }));
}

} // namespace anvil::telemetry
