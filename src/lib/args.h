// Typed decoding of a command's named JSON arguments.
//
// Every failure reads "invalid args `KEY` for command `NAME`: PROBLEM"; the handler
// never runs on a failed decode. A decoder is also the command's published argument
// list: run on a listing reader, it notes each key with its type instead of decoding,
// so what `list_commands` answers is what the decoder reads.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "json.h"
#include "result.h"

namespace anvil {

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type { using inner = T; };
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type { using inner = T; };

template <class T> constexpr const char *type_name() {
  if constexpr (std::is_same_v<T, bool>)
    return "a boolean";
  else if constexpr (std::is_same_v<T, std::string>)
    return "a string";
  else if constexpr (std::is_same_v<T, uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, float>)
    return "f32";
  else if constexpr (std::is_same_v<T, double>)
    return "f64";
  else
    return "a value";
}

std::string describe(const Json &value);
} // namespace detail

// The type of an argument as `list_commands` names it: "boolean", "string", "u16",
// "f32", ... as in the decoding messages; "any" for raw JSON, "object" for a record
// decoded by its own function, and a list as its element type followed by "[]".
template <class T> std::string arg_type_name() {
  if constexpr (detail::is_vector<T>::value) {
    return arg_type_name<typename detail::is_vector<T>::inner>() + "[]";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Json>) {
    return "any";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return detail::type_name<T>();
  } else {
    return "object";
  }
}

// One argument as a decoder reads it.
struct ArgSpec {
  std::string key;
  std::string type;
  bool required = true;
  bool operator==(const ArgSpec &) const = default;
};

// Decodes one JSON value into T. Supported: bool, std::string, fixed-width integers
// (checked against their width), float, double, Json (any value), std::vector<T>.
template <class T> Expected<T> decode_value(const Json &v) {
  using detail::describe;
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean())
      return fail(fmt::format("invalid type: {}, expected a boolean", describe(v)));
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string())
      return fail(fmt::format("invalid type: {}, expected a string", describe(v)));
    return v.get<std::string>();
  } else if constexpr (std::is_integral_v<T>) {
    constexpr const char *want = detail::type_name<T>();
    if (v.is_number_unsigned()) {
      auto n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return fail(fmt::format("invalid value: integer `{}`, expected {}", n, want));
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return fail(fmt::format("invalid value: integer `{}`, expected {}", n, want));
      return static_cast<T>(n);
    }
    return fail(fmt::format("invalid type: {}, expected {}", describe(v), want));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number())
      return fail(fmt::format("invalid type: {}, expected {}", describe(v), detail::type_name<T>()));
    return static_cast<T>(v.get<double>());
  } else if constexpr (detail::is_vector<T>::value) {
    using Inner = typename detail::is_vector<T>::inner;
    if (!v.is_array())
      return fail(fmt::format("invalid type: {}, expected a sequence", describe(v)));
    T out;
    out.reserve(v.size());
    for (const auto &item : v) {
      auto decoded = decode_value<Inner>(item);
      if (!decoded)
        return std::unexpected(decoded.error());
      out.push_back(std::move(*decoded));
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "no decoder for this type");
  }
}

// Reads named arguments out of the call's argument object.
class ArgReader {
public:
  ArgReader(const Json &args, std::string_view command) : args_(args), command_(command) {}

  // A listing reader: every read succeeds with an empty value and appends its key, type
  // and whether it is required to `listing`.
  ArgReader(std::vector<ArgSpec> &listing, std::string_view command)
      : args_(empty_args()), command_(command), listing_(&listing) {}

  // The arguments must be one JSON object, or null for none; anything else ([], "text",
  // 5) is refused rather than read as no arguments.
  Status check_object() const {
    if (listing_ || args_.is_object() || args_.is_null())
      return {};
    return fail(fmt::format("invalid args for command `{}`: invalid type: {}, expected a map", command_,
                            detail::describe(args_)));
  }

  // A required argument: missing or null is an error.
  template <class T> Expected<T> required(std::string_view key) const {
    if (listing_) {
      note(key, arg_type_name<T>(), true);
      return T{};
    }
    const Json *v = find(key);
    if (!v || v->is_null())
      return fail(message(key, fmt::format("missing field `{}`", key)));
    auto decoded = decode_value<T>(*v);
    if (!decoded)
      return fail(message(key, decoded.error()));
    return decoded;
  }

  // An optional argument: missing or null gives std::nullopt.
  template <class T> Expected<std::optional<T>> optional(std::string_view key) const {
    if (listing_) {
      note(key, arg_type_name<T>(), false);
      return std::optional<T>{};
    }
    const Json *v = find(key);
    if (!v || v->is_null())
      return std::optional<T>{};
    auto decoded = decode_value<T>(*v);
    if (!decoded)
      return fail(message(key, decoded.error()));
    return std::optional<T>{std::move(*decoded)};
  }

  // A required argument decoded by a caller-supplied function (records such as
  // telemetry events); the function's error becomes the problem text.
  template <class Fn>
  auto required_with(std::string_view key, Fn &&decode) const -> decltype(decode(std::declval<const Json &>())) {
    using Value = typename decltype(decode(std::declval<const Json &>()))::value_type;
    if (listing_) {
      note(key, arg_type_name<Value>(), true);
      return Value{};
    }
    const Json *v = find(key);
    if (!v || v->is_null())
      return fail(message(key, fmt::format("missing field `{}`", key)));
    auto decoded = decode(*v);
    if (!decoded)
      return fail(message(key, decoded.error()));
    return decoded;
  }

  std::string message(std::string_view key, std::string_view problem) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, problem);
  }

private:
  static const Json &empty_args() {
    static const Json empty = Json::object();
    return empty;
  }
  void note(std::string_view key, std::string type, bool required) const {
    listing_->push_back(ArgSpec{std::string(key), std::move(type), required});
  }

  const Json *find(std::string_view key) const {
    if (!args_.is_object())
      return nullptr;
    auto it = args_.find(std::string(key));
    return it == args_.end() ? nullptr : &*it;
  }

  const Json &args_;
  std::string_view command_;
  std::vector<ArgSpec> *listing_ = nullptr;
};

} // namespace anvil
