// The desktop shell: the GTK window, the WebKit view and its bridge, the app's URI
// schemes and the tray. The only code of the program that touches GTK or WebKit.
#pragma once

namespace anvil::shell {

// Runs the application until it quits; answers the process exit code.
int run(int argc, char **argv);

} // namespace anvil::shell
