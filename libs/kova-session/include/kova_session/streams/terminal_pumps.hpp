// The two pumps that attach a viewer's terminal stream to a kept terminal:
// the input pump feeds the viewer's keystrokes to the terminal, one chunk at
// a time under the terminal's input lock (so two viewers typing into one
// terminal never mix their chunks); the output pump sends the terminal's
// recent output, then each chunk of its live output.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/mpsc.hpp"
#include "kova_session/control/control_reader.hpp"
#include "kova_session/kept/kept_registry.hpp"
#include "kova_session/link/session_link.hpp"

namespace kova_session {

// Reads the viewer's stream in chunks of up to 16 KiB and hands each whole to
// the terminal under its input lock. Ends at the end of the stream, a read
// error, or a terminal that takes no more input; never closes the terminal.
boost::asio::awaitable<void> run_terminal_input_pump(std::unique_ptr<ControlRecv> viewer,
                                                     std::shared_ptr<TerminalInput> input);

// Writes `replay` (no flush), then every chunk of `output`, each flushed.
// Once the queue is closed and empty the viewer's stream is finished; a
// write error ends the pump without finishing it.
boost::asio::awaitable<void> run_terminal_output_pump(std::unique_ptr<ControlSend> viewer, Bytes replay,
                                                      kova_rt::mpsc::Receiver<TerminalChunk> output);

}  // namespace kova_session
