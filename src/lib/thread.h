// Starting a thread, the one way the back end does it outside the task pools. A
// thread that cannot be started (the system is out of threads or memory) is an error
// value, never an exception, and every thread carries a short name that shows in
// `top -H`, gdb and crash reports.
//
// Thread safety: plain functions; callable from any thread.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "result.h"

namespace anvil {

// Starts body on a new thread named name (the system keeps the first 15 bytes).
// Error: "Could not start a thread: " + the system's text.
template <class Body> Expected<std::thread> start_thread(std::string_view name, Body &&body) {
  std::string thread_name(name.substr(0, 15));
  try {
    return std::thread([thread_name = std::move(thread_name), body = std::forward<Body>(body)]() mutable {
      ::pthread_setname_np(::pthread_self(), thread_name.c_str());
      body();
    });
  } catch (const std::system_error &e) {
    return fail(std::string("Could not start a thread: ") + e.code().message());
  }
}

} // namespace anvil
