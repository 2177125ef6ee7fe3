// `bastion-anvil transcribe MODEL [--cpu-seconds N] [--address-space-mb N]`: the
// child process in which the window transcribes (talkback/speech.h), also usable by
// hand. Reads 16 kHz mono samples as 32-bit floats on standard input, limits itself,
// loads the model and writes one line on standard output: the transcript (exit 0) or
// the error text (exit 1). Usage errors go to standard error (exit 2).
#pragma once

namespace anvil::app {

int transcribe_command(int argc, char **argv);

} // namespace anvil::app
