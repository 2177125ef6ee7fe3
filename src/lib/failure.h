// A failure that carries a kind beside its text, for the few failures the page must
// tell apart (a Port Director refusal, a missing speech model, a device already in
// use). The text is the same plain message as everywhere else; the kind travels next
// to it across the bridge, so the page never has to read the text to decide.
//
// Only the functions that produce such a failure return Kinded<T>; everything else
// keeps Expected<T>. A plain string error converts into a Failure without a kind, so
// `return fail("...")` and TRY over an Expected work unchanged in a Kinded function.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "result.h"

namespace anvil {

enum class ErrorKind { None, PortBlocked, ModelMissing, DeviceBusy };

// The kind's name on the wire ("port_blocked", ...); "" for None.
constexpr std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::PortBlocked:
    return "port_blocked";
  case ErrorKind::ModelMissing:
    return "model_missing";
  case ErrorKind::DeviceBusy:
    return "device_busy";
  case ErrorKind::None:
    break;
  }
  return "";
}

struct Failure {
  std::string message;
  ErrorKind kind = ErrorKind::None;

  // Implicit on purpose: a plain error string is a failure without a kind.
  Failure(std::string text, ErrorKind k = ErrorKind::None) : message(std::move(text)), kind(k) {}
  Failure(const char *text) : message(text) {}

  bool operator==(const Failure &) const = default;
};

template <class T> using Kinded = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string message, ErrorKind kind) {
  return std::unexpected(Failure(std::move(message), kind));
}

} // namespace anvil
