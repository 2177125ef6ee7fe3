// bastion-anvil-speech: the window's speech child. It answers only
// `bastion-anvil-speech transcribe MODEL [options]` (app/transcribe.h) and links only
// the speech library, so starting one per transcription costs little.
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "app/transcribe.h"
#include "lib/config.h"

int main(int argc, char **argv) {
  // Before any thread starts: should the speech library abort, it must not start a
  // debugger to print a backtrace on the user's machine.
  ::setenv("GGML_NO_BACKTRACE", "1", 0);
  if (argc >= 2 && std::strcmp(argv[1], "transcribe") == 0)
    return anvil::app::transcribe_command(argc, argv);
  fmt::print(stderr, "usage: {} transcribe MODEL [--cpu-seconds N] [--address-space-mb N]\n",
             anvil::config::speech_executable_name);
  return 2;
}
