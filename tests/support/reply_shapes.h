// Large outside text of a known shape, for the tests and the benchmark that show
// parsing stays linear: repeated items, deep nesting, and Ollama chat replies whose
// useful fields come first and whose bulk is the shape.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace anvil::test_support {

// Text of about `bytes` bytes: open, then items separated by commas, then close.
inline std::string repeated(std::string_view open, const std::function<std::string(std::size_t)> &item,
                            std::string_view close, std::size_t bytes) {
  std::string text(open);
  text.reserve(bytes + 256);
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (i > 0)
      text += ',';
    text += item(i);
  }
  return text + std::string(close);
}

inline std::string repeated(std::string_view open, std::string_view item, std::string_view close, std::size_t bytes) {
  return repeated(
      open, [item](std::size_t) { return std::string(item); }, close, bytes);
}

inline std::string nest(std::size_t depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

struct ReplyShape {
  const char *name;
  std::function<std::string(std::size_t bytes)> make;
};

// Each reads as the reply "ok" with 7 completion tokens.
inline const ReplyShape reply_shapes[] = {
    {"many_keys",
     [](std::size_t bytes) {
       return repeated(R"({"message":{"content":"ok"},"eval_count":7,)",
                       [](std::size_t i) { return fmt::format(R"("k{}":{})", i, i); }, "}", bytes);
     }},
    {"many_elements",
     [](std::size_t bytes) {
       return repeated(R"({"message":{"content":"ok"},"eval_count":7,"pad":[)", "0", "]}", bytes);
     }},
    {"long_string",
     [](std::size_t bytes) {
       return R"({"eval_count":7,"message":{"content":"ok"},"pad":")" + std::string(bytes, 'x') + "\"}";
     }},
    // 127 levels inside the reply object: the deepest a reply may go.
    {"deep_within_the_limit",
     [](std::size_t bytes) {
       return repeated(R"({"message":{"content":"ok"},"eval_count":7,"pad":[)", nest(126, "0"), "]}", bytes);
     }},
    {"many_small_objects",
     [](std::size_t bytes) {
       return repeated(R"({"message":{"content":"ok"},"eval_count":7,"pad":[)",
                       [](std::size_t i) { return fmt::format(R"({{"a":{},"b":"c"}})", i); }, "]}", bytes);
     }},
};

} // namespace anvil::test_support
