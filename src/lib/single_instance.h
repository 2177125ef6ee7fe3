// One window per data directory. The first start holds an advisory lock on
// `instance.lock` there and listens on `instance.sock`; a later start finds the lock
// taken, asks the running one to show its window, and ends. Two windows on one
// ledger and one set of ports is never what the operator meant.
//
// Thread safety: one object per process, used from one thread.
#pragma once

#include <chrono>
#include <filesystem>

#include "lib/result.h"
#include "lib/unique_fd.h"

namespace anvil {

class SingleInstance {
public:
  // Takes the lock when it is free (then this is the first instance and listens);
  // otherwise answers an object for asking the first one.
  static Expected<SingleInstance> claim(const std::filesystem::path &dir);

  bool is_first() const { return lock_.get() >= 0; }

  // First instance: readable when a later start is waiting to be answered; -1 when
  // the socket could not be set up (later starts then report that one is running).
  int listen_fd() const { return listener_.get(); }

  // First instance: answers every waiting start of the same user; true when at least
  // one asked for the window.
  bool take_requests();

  // Later start: asks the first instance to show its window and waits up to
  // time_limit for its answer.
  Status ask_to_show(std::chrono::milliseconds time_limit = std::chrono::seconds(3)) const;

private:
  SingleInstance(std::filesystem::path socket_path, UniqueFd lock, UniqueFd listener)
      : socket_path_(std::move(socket_path)), lock_(std::move(lock)), listener_(std::move(listener)) {}
  std::filesystem::path socket_path_;
  UniqueFd lock_;
  UniqueFd listener_;
};

} // namespace anvil
