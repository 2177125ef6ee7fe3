// The desktop window's executable, started by bastion-anvil (see main.cpp); the only
// executable that links GTK and WebKit.
#include "shell/shell.h"

int main(int argc, char **argv) { return anvil::shell::run(argc, argv); }
