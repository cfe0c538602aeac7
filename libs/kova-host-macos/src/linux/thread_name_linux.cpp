// Linux stand-in of the main thread's name. On Linux the main thread's name
// is the process's name, which ps, top and pgrep show: naming it "main" would
// rename the daemon and the agent to "main". The main thread keeps the
// program's name; the threads the programs start carry names of their own.
#include "kova_host_macos/platform.hpp"

namespace kova_host_macos {

void name_main_thread() {}

}  // namespace kova_host_macos
