// write_speech_model PATH: writes the small generated speech model (for window tests).
#include <cstdio>
#include <exception>

#include "support/speech_model.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_speech_model PATH\n");
    return 2;
  }
  try {
    anvil::test_support::write_speech_model(argv[1]);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
