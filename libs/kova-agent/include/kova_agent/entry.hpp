// The agent program from its entry to the hand-over to the service link:
// the Screen Recording probe, the runtime, logging, the command line, the
// launch capability, the platform, and the exit status.
#pragma once

#include <span>
#include <string_view>

namespace kova_agent {

// The process's standard streams open (each closed one on /dev/null),
// SIGPIPE ignored and the allocator set up for frames, before anything else
// runs.
void prepare_process();

// Keeps freed memory for reuse instead of handing it back to the system at
// every free: the writer frees each encoded frame once it is on the link, and
// a burst of frames would otherwise be unmapped when its last one goes out
// and faulted in again for the next. Blocks up to 16 MiB come from the heap;
// up to 32 MiB of free heap stays mapped; the threads share two arenas, so
// that what they kept can be handed back once the streams are over
// (release_freed_memory).
void keep_frame_memory();

// The program; returns the exit status: 0 when the link ended, the service
// said so or Screen Recording was just granted; 1 when connecting or the
// handshake failed; 2 on a command-line error.
int main(int argc, char** argv);

}  // namespace kova_agent
