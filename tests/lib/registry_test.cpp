/*
 * Exercises the command registry. make_command pairs a decoder, which reads named arguments
 * through an ArgReader, with a handler that receives the decoded value and a Context.
 * Registry::call runs such a pair by name and answers either the handler's JSON or one error
 * string. The tests pin the exact messages for wrong, missing and out-of-range arguments. They
 * also check that unknown names and non-object arguments are refused before anything runs, that
 * thrown exceptions become text, and that list_commands describes each decoder. Registry::answer
 * is checked to carry the same message plus a failure kind, which call leaves out.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/all_commands.h"
#include "lib/registry.h"

namespace anvil {
namespace {

// A registry holding one probe command with every argument type the app uses.
Registry probe_registry() {
  // A fresh Registry is not empty: the listing test below shows list_commands already present
  // beside probe.
  Registry registry;
  // One field for each type name the decoding messages use: boolean, u16, u32, string, an optional
  // f32 and a list of u16.
  struct ProbeArgs {
    bool flag;
    uint16_t port;
    uint32_t count;
    std::string text;
    std::optional<float> knob;
    std::vector<uint16_t> ports;
  };
  registry.add(make_command(
      "probe", ThreadClass::Task,
      [](const ArgReader &a) -> Expected<ProbeArgs> {
        // Keys are read in this order, and list_commands reports them in the same order.
        TRY(flag, a.required<bool>("flag"));
        TRY(port, a.required<uint16_t>("port"));
        TRY(count, a.required<uint32_t>("count"));
        TRY(text, a.required<std::string>("text"));
        // optional<float> leaves knob empty when the key is absent or null; an integer value is
        // also accepted here.
        TRY(knob, a.optional<float>("knob"));
        TRY(ports, a.required<std::vector<uint16_t>>("ports"));
        return ProbeArgs{flag, port, count, text, knob, ports};
      },
      [](ProbeArgs a, Context &) -> Expected<Json> {
        // The answer holds only what the tests inspect: the port, the knob or null, and how many
        // ports the list held.
        return Json{{"port", a.port}, {"knob", a.knob ? Json(*a.knob) : Json(nullptr)}, {"n", a.ports.size()}};
      }));
  return registry;
}

// Arguments that all decode. Each bad case replaces or removes exactly one key of this object, so
// any error can only name that key.
Json good_args() {
  return Json{{"flag", true}, {"port", 11434}, {"count", 4000}, {"text", "hi"}, {"ports", Json::array({22, 80})}};
}

struct BadArgsCase {
  const char *name;
  const char *key;
  Json value; // the value put under key; a discarded value removes the key
  const char *expected;
};

class BadArgs : public testing::TestWithParam<BadArgsCase> {};

TEST_P(BadArgs, RejectWithExactMessage) {
  const auto &c = GetParam();
  auto args = good_args();
  // A discarded Json is never a real argument value, so the table uses it to mean "take the key
  // out".
  if (c.value.is_discarded())
    args.erase(c.key);
  else
    args[c.key] = c.value;
  auto registry = probe_registry();
  Context ctx;
  // The whole message is compared, backquotes included, so any change in the decoder's wording
  // fails here.
  auto result = registry.call("probe", args, ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), c.expected);
}

// Both a missing key and a null one give "missing field". Integers outside u16 fail on both sides
// (65536 and -1), and 2^32 fails for u32. A bad element inside a list is reported under the list's
// key, not the element.
INSTANTIATE_TEST_SUITE_P(
    Table, BadArgs,
    testing::Values(
        BadArgsCase{"missing", "port", Json(Json::value_t::discarded),
                    "invalid args `port` for command `probe`: missing field `port`"},
        BadArgsCase{"null_required", "text", Json(nullptr),
                    "invalid args `text` for command `probe`: missing field `text`"},
        BadArgsCase{"string_for_int", "port", Json("11434"),
                    "invalid args `port` for command `probe`: invalid type: string \"11434\", expected u16"},
        BadArgsCase{"above_u16", "port", Json(65536),
                    "invalid args `port` for command `probe`: invalid value: integer `65536`, expected u16"},
        BadArgsCase{"negative_u16", "port", Json(-1),
                    "invalid args `port` for command `probe`: invalid value: integer `-1`, expected u16"},
        BadArgsCase{"float_for_int", "port", Json(80.5),
                    "invalid args `port` for command `probe`: invalid type: floating point `80.5`, expected u16"},
        BadArgsCase{"above_u32", "count", Json(4294967296ULL),
                    "invalid args `count` for command `probe`: invalid value: integer `4294967296`, expected u32"},
        BadArgsCase{"int_for_bool", "flag", Json(1),
                    "invalid args `flag` for command `probe`: invalid type: integer `1`, expected a boolean"},
        BadArgsCase{"string_for_float", "knob", Json("0.5"),
                    "invalid args `knob` for command `probe`: invalid type: string \"0.5\", expected f32"},
        BadArgsCase{"port_in_list_out_of_range", "ports", Json::array({22, 70000}),
                    "invalid args `ports` for command `probe`: invalid value: integer `70000`, expected u16"},
        BadArgsCase{"object_for_list", "ports", Json::object(),
                    "invalid args `ports` for command `probe`: invalid type: a map, expected a sequence"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Registry, OptionalArgumentsMayBeAbsentOrNull) {
  auto registry = probe_registry();
  Context ctx;
  // No knob at all: the handler sees an empty optional and answers null.
  auto absent = registry.call("probe", good_args(), ctx);
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_TRUE((*absent)["knob"].is_null());
  auto args = good_args();
  args["knob"] = nullptr;
  ASSERT_TRUE(registry.call("probe", args, ctx).has_value());
  args["knob"] = 1; // an integer is a number too
  auto one = registry.call("probe", args, ctx);
  ASSERT_TRUE(one.has_value());
  // The integer 1 comes back as 1.0 because the handler stores the knob as a float.
  EXPECT_EQ((*one)["knob"], 1.0);
}

TEST(Registry, UnknownAndWrongCaseNamesAreRefusedWithoutRunning) {
  Registry registry;
  int runs = 0;
  registry.add(
      make_command("default_blocked_ports", ThreadClass::Main, no_args, [&](NoArgs, Context &) -> Expected<Json> {
        ++runs;
        return Json::array();
      }));
  Context ctx;
  // Lookup is exact, so case changes, a trailing space, an unknown name and the empty name are all
  // refused with unknown_command_message.
  for (const char *name : {"Default_Blocked_Ports", "DEFAULT_BLOCKED_PORTS", "default_blocked_ports ", "nope", ""}) {
    auto result = registry.call(name, Json::object(), ctx);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error(), unknown_command_message(name));
  }
  // Zero proves that none of the refused names reached the handler.
  EXPECT_EQ(runs, 0);
}

TEST(Registry, ExceptionsBecomeOneErrorString) {
  Registry registry;
  // The handler throws instead of returning an error; call answers "command <name> failed: "
  // followed by the exception's what() text.
  registry.add(make_command("boom", ThreadClass::Task, no_args,
                            [](NoArgs, Context &) -> Expected<Json> { throw std::runtime_error("kaput"); }));
  Context ctx;
  auto result = registry.call("boom", Json::object(), ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "command boom failed: kaput");
}

// Arguments that are not one JSON object were once read as no arguments at all
// (`cw_start []` started listening); every command refuses them before decoding.
TEST(Registry, NonObjectArgumentsAreRefusedByEveryCommand) {
  struct Case {
    Json args;
    const char *problem;
  };
  // Each non-object shape, paired with the type text its message must name. An array holding an
  // object is still refused as a sequence.
  const std::vector<Case> cases = {
      {Json::array(), "invalid type: a sequence, expected a map"},
      {Json::array({Json::object()}), "invalid type: a sequence, expected a map"},
      {Json("str"), "invalid type: string \"str\", expected a map"},
      {Json(5), "invalid type: integer `5`, expected a map"},
      {Json(-1), "invalid type: integer `-1`, expected a map"},
      {Json(2.5), "invalid type: floating point `2.5`, expected a map"},
      {Json(true), "invalid type: boolean `true`, expected a map"},
  };
  Registry registry;
  // Every application command is registered, so a newly added command is covered without editing
  // this test.
  register_all_commands(registry);
  Context ctx;
  auto listed = registry.list();
  ASSERT_FALSE(listed.empty());
  for (const auto &command : listed) {
    const auto name = command["name"].get<std::string>();
    for (const auto &c : cases) {
      auto result = registry.call(name, c.args, ctx);
      ASSERT_FALSE(result.has_value()) << name << " " << c.args.dump();
      // Unlike a bad single argument, this message names no key, because the arguments are refused
      // as a whole.
      EXPECT_EQ(result.error(), fmt::format("invalid args for command `{}`: {}", name, c.problem));
    }
  }
}

// The listing is the decoder itself, read without arguments: keys in decoding order,
// the decoding messages' type names, and whether each key is required.
TEST(Registry, ListCommandsAnswersEachDecodersArguments) {
  auto registry = probe_registry();
  Context ctx;
  auto listed = registry.call("list_commands", Json::object(), ctx);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // Compared as dumped text, so entry order and key order both count. The optional knob shows
  // required false, and the u16 list shows as u16[].
  EXPECT_EQ(listed->dump(),
            R"([{"name":"list_commands","thread":"main","args":[]},)"
            R"({"name":"probe","thread":"task","args":[{"key":"flag","type":"boolean","required":true},)"
            R"({"key":"port","type":"u16","required":true},{"key":"count","type":"u32","required":true},)"
            R"({"key":"text","type":"string","required":true},{"key":"knob","type":"f32","required":false},)"
            R"({"key":"ports","type":"u16[]","required":true}]}])");
}

// Flattens one listing entry into "thread: key:type key:type?", for example "task:
// events:object[]", so a whole signature compares as one string.
std::string signature(const Json &command) {
  std::string out = command["thread"].get<std::string>() + ":";
  for (const auto &arg : command["args"])
    out += fmt::format(" {}:{}{}", arg["key"].get<std::string>(), arg["type"].get<std::string>(),
                       arg["required"].get<bool>() ? "" : "?");
  return out;
}

TEST(Registry, ListCommandsCoversTheApplicationsCommands) {
  Registry registry;
  register_all_commands(registry);
  // A name missing from the listing reads back from by_name as an empty string, so its expectation
  // fails and prints the name.
  std::map<std::string, std::string> by_name;
  for (const auto &command : registry.list())
    by_name[command["name"].get<std::string>()] = signature(command);
  // Records decoded by their own function are "object"; optional keys end in "?".
  for (const auto &[name, expected] : std::vector<std::pair<std::string, std::string>>{
           {"list_commands", "main:"},
           {"check_egress", "main: url:string customBlocklist:u16[]"},
           {"dispatch_local_request", "task: channel:string port:u16 model:string prompt:string maxTokens:u32? "
                                      "customBlocklist:u16[]? temperature:f32? topP:f32?"},
           {"append_telemetry", "task: events:object[]"},
           {"post_siem_event", "task: url:string event:object"},
           {"read_telemetry", "task: offset:u64 limit:u64 modelFilter:string? category:string?"},
           {"set_toolbar_expanded", "task: expanded:boolean collapsedHeight:f64?"},
       })
    EXPECT_EQ(by_name[name], expected) << name;
}

// make_command reads the decoder when the command is built. A decoder whose own check refuses what
// that reading feeds it therefore throws std::logic_error at build time, quoting the decoder's
// message.
TEST(Registry, ADecoderThatCannotBeListedIsABug) {
  auto make = [] {
    return make_command(
        "picky", ThreadClass::Task,
        [](const ArgReader &a) -> Expected<uint16_t> {
          TRY(port, a.required<uint16_t>("port"));
          // Per the expected text, this is the check the listing's reading trips over, not the
          // required read above it.
          if (port == 0)
            return fail(a.message("port", "must not be 0"));
          return port;
        },
        [](uint16_t, Context &) -> Status { return {}; });
  };
  try {
    make();
    // Reached only if make_command returned normally.
    FAIL() << "no exception";
  } catch (const std::logic_error &e) {
    EXPECT_STREQ(e.what(), "the arguments of command picky cannot be listed: invalid args `port` for command "
                           "`picky`: must not be 0");
  }
}

// Failures the page tells apart keep their text for every caller and carry a kind only
// on the bridge's answer; everything else has none.
TEST(Registry, FailureKindsFromTheCommandsThatMakeThem) {
  Registry registry;
  register_all_commands(registry);
  Context ctx;
  struct Case {
    const char *name;
    Json args;
    const char *message;
    ErrorKind kind;
  };
  // Port Director refusals met inside a command carry ErrorKind::PortBlocked, whether the port is
  // standard, user-blocked through customBlocklist or high-risk. check_egress answers the bare
  // refusal with no kind. Decoding failures and unknown names carry no kind either.
  for (const auto &c : std::vector<Case>{
           {"dispatch_local_request", Json{{"channel", "ollama"}, {"port", 22}, {"model", "m"}, {"prompt", "hi"}},
            "Blocked by Port Director: Port 22 is standard blocked", ErrorKind::PortBlocked},
           {"dispatch_local_request",
            Json{{"channel", "vllm"}, {"port", 9003}, {"model", "m"}, {"prompt", "hi"}, {"customBlocklist", {9003}}},
            "Blocked by Port Director: Port 9003 is user-blocked", ErrorKind::PortBlocked},
           {"unload_local_model", Json{{"channel", "ollama"}, {"port", 4444}, {"model", "m"}},
            "Blocked by Port Director: Port 4444 is high-risk", ErrorKind::PortBlocked},
           // The same refusal asked for directly is the Port Director's own answer, no kind.
           {"check_egress", Json{{"url", "http://localhost:22/"}, {"customBlocklist", Json::array()}},
            "Port 22 is standard blocked", ErrorKind::None},
           {"dispatch_local_request", Json{{"channel", "ollama"}, {"model", "m"}, {"prompt", "hi"}},
            "invalid args `port` for command `dispatch_local_request`: missing field `port`", ErrorKind::None},
           {"nope", Json::object(), "command nope not found", ErrorKind::None},
       }) {
    // answer yields a Failure holding both message and kind, and the comparison checks both.
    auto answer = registry.answer(c.name, c.args, ctx);
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error(), Failure(c.message, c.kind)) << c.name << " " << answer.error().message;
    // call reports the same text without the kind.
    auto plain = registry.call(c.name, c.args, ctx);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error(), c.message);
  }
}

TEST(Registry, DefaultBlockedPortsAnswersTheEightPortsInOrder) {
  Registry registry;
  register_all_commands(registry);
  Context ctx;
  auto result = registry.call("default_blocked_ports", Json::object(), ctx);
  ASSERT_TRUE(result.has_value());
  // Dumped text, so the order of the eight ports is checked along with their values.
  EXPECT_EQ(result->dump(), "[22,23,25,465,587,3389,6667,6697]");
}

TEST(Registry, WindowCommandsWithoutAWindowSaySo) {
  Registry registry;
  register_all_commands(registry);
  Context ctx;
  // With no window in the Context, these commands fail with one fixed text.
  for (const char *name : {"quit_app", "start_resize"}) {
    auto result = registry.call(name, Json::object(), ctx);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "this command needs the application window");
  }
  // This command still reports its missing argument rather than the window text, so its decoding
  // happens before the window is needed.
  auto bad = registry.call("set_toolbar_expanded", Json::object(), ctx);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid args `expanded` for command `set_toolbar_expanded`: missing field `expanded`");
}

} // namespace
} // namespace anvil
