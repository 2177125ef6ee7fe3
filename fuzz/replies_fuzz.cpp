// What a local model server answers, read two ways that must agree: the readers of
// each wire shape (dispatch/reply.h, one pass over the bytes) against the one generic
// parse (parse_json) with the field rules applied to the whole document. Any process
// listening on a well-known port can send these bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/dispatch.h"
#include "dispatch/reply.h"
#include "lib/json.h"
#include "lib/utf8.h"

namespace {

using namespace anvil;

void must(bool condition) {
  if (!condition)
    std::abort();
}

// The model-list rule on a whole document: the `name`s of a `models` array, else the
// `id`s of a `data` array; non-string entries skipped.
std::vector<std::string> model_list(const Json &reply) {
  std::vector<std::string> out;
  if (!reply.is_object())
    return out;
  auto strings_at = [&](const Json &list, const char *key) {
    for (const auto &element : list)
      if (element.is_object())
        if (auto it = element.find(key); it != element.end() && it->is_string())
          out.push_back(it->get<std::string>());
  };
  if (auto models = reply.find("models"); models != reply.end() && models->is_array())
    strings_at(*models, "name");
  else if (auto data = reply.find("data"); data != reply.end() && data->is_array())
    strings_at(*data, "id");
  return out;
}

void same_reply(const Expected<dispatch::ChatReply> &read, const dispatch::DispatchResult &reference) {
  must(read.has_value());
  must(read->prompt_tokens == reference.prompt_tokens);
  must(read->completion_tokens == reference.completion_tokens);
  must(read->text == reference.text);
}

// parse_json also refuses what would cost too much to hold as a document; the
// readers build no document, so they may read such text.
bool is_holding_limit(std::string_view error) {
  return error.find("too large to hold in memory") != std::string_view::npos ||
         error.find("members in one object") != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view body(reinterpret_cast<const char *>(data), size);
  auto ollama = dispatch::read_ollama_chat_reply(body);
  auto openai = dispatch::read_openai_chat_reply(body);
  auto models = dispatch::read_model_list(body);
  auto parsed = parse_json(body);

  if (parsed) {
    same_reply(ollama, dispatch::read_reply(dispatch::Dialect::Ollama, *parsed, "", ""));
    same_reply(openai, dispatch::read_reply(dispatch::Dialect::OpenAi, *parsed, "", ""));
    must(models.has_value() && *models == model_list(*parsed));
    return 0;
  }
  if (is_holding_limit(parsed.error()))
    return 0;
  // Text that is not one JSON document within the depth limit is refused by every
  // reader, with the parser's own words.
  must(is_valid_utf8(parsed.error()) && parsed.error().size() < 300);
  must(!ollama && ollama.error() == parsed.error());
  must(!openai && openai.error() == parsed.error());
  must(!models && models.error() == parsed.error());
  return 0;
}
