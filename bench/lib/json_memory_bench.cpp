// Memory of one parse of outside text, as a multiple of the text's size: the project's
// parse (depth limit and memory budget enforced while parsing) against an unbounded
// parse of the same text, in the same run. Each parse runs in its own child process and
// its peak resident memory is read from the kernel.
//
//   build/bench/lib/json_memory_bench [MB]      (default 16, the size of each text)
//
// A nested-array reply used to grow about 38 times its size; a deep one with a sibling
// member ended the process.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/json.h"

namespace {

struct Peak {
  bool crashed = false;
  int signal = 0;
  double mb = 0;
};

// Peak resident memory of a child that builds the text and then runs work on it,
// less the peak of a child that only builds the text.
Peak peak_of(const std::function<std::string()> &make, const std::function<void(const std::string &)> &work) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string text = make();
    work(text);
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Peak p;
  p.crashed = WIFSIGNALED(status);
  p.signal = p.crashed ? WTERMSIG(status) : 0;
  p.mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return p;
}

std::string repeat_until(std::string_view open, std::string_view item, std::string_view close, std::size_t bytes) {
  std::string text(open);
  text.reserve(bytes + 64);
  while (text.size() < bytes) {
    if (text.size() > open.size())
      text += ',';
    text += item;
  }
  return text + std::string(close);
}

std::string nest(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

} // namespace

int main(int argc, char **argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const std::size_t bytes = mb << 20;
  struct Shape {
    const char *name;
    std::function<std::string()> make;
  };
  const Shape shapes[] = {
      {"nested arrays (100 deep, repeated)", [&] { return repeat_until("[", nest(100), "]", bytes); }},
      {"empty arrays", [&] { return repeat_until("[", "[]", "]", bytes); }},
      {"deep value then sibling", [&] { return R"({"a":)" + nest(bytes / 2) + R"(,"b":1})"; }},
      {"numbers", [&] { return repeat_until("[", "12345", "]", bytes); }},
      {"one long text", [&] { return "\"" + std::string(bytes, 'x') + "\""; }},
  };
  fmt::print("{:<36} {:>10} {:>14} {:>14}\n", "text (" + std::to_string(mb) + " MB)", "text only", "unbounded",
             "limited");
  for (const auto &shape : shapes) {
    auto base = peak_of(shape.make, [](const std::string &) {});
    auto unbounded = peak_of(shape.make, [](const std::string &t) {
      auto v = anvil::Json::parse(t, nullptr, false);
      (void)v.is_discarded();
    });
    auto limited = peak_of(shape.make, [](const std::string &t) { (void)anvil::parse_json(t); });
    auto show = [&](const Peak &p) {
      if (p.crashed)
        return fmt::format("signal {}", p.signal);
      return fmt::format("{:.1f}x", (p.mb - base.mb) / static_cast<double>(mb));
    };
    fmt::print("{:<36} {:>8.0f}MB {:>14} {:>14}\n", shape.name, base.mb, show(unbounded), show(limited));
  }
  return 0;
}
