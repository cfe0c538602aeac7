// The agent program from its entry to the hand-over to the service link:
// the Screen Recording probe, the runtime, logging, the command line, the
// launch capability, the platform, and the exit status.
#pragma once

#include <span>
#include <string_view>

namespace kova_agent {

// The process's standard streams open (each closed one on /dev/null) and
// SIGPIPE ignored, before anything else runs.
void prepare_process();

// The program; returns the exit status: 0 when the link ended, the service
// said so or Screen Recording was just granted; 1 when connecting or the
// handshake failed; 2 on a command-line error.
int main(int argc, char** argv);

}  // namespace kova_agent
