// A kova-worker stand-in on a real Unix socket, served by a thread of its
// own with blocking calls (so it shares no code path with the daemon's
// asynchronous client). It checks each WorkerOpen's tag with its key, answers
// with one reply and serves the request: files requests, file reads and
// writes (relative paths under `root`), an echoing terminal that ends with
// Exit (or a shell on a pseudo-terminal, `shell_terminals`), and tunnels to
// loopback. Faults are scripted per connection.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kova_wire/compact/worker.hpp"

namespace kova_test {

class FakeWorker {
 public:
  enum class Fault : std::uint8_t {
    None,
    CloseBeforeReply,  // reads the WorkerOpen, then closes
    Silence,           // reads the WorkerOpen and never answers
    OversizeReply,     // a reply frame of `reply_size` bytes (garbage payload)
    ReplyWithData,     // Ready and `extra` in the same write (reads and tunnels)
    Refuse,            // Refused with the flags and message below
    WriteFails,        // takes the bytes of a write and resets the link
  };
  struct Script {
    Fault fault = Fault::None;
    std::uint32_t reply_size = 0;
    std::vector<std::uint8_t> extra;
    bool permission_denied = false;
    bool not_found = false;
    std::string message;
  };

  // Listens on `path` (a fresh path); files are served under `root`.
  FakeWorker(std::string path, std::array<std::uint8_t, 32> key, std::string root);
  ~FakeWorker();

  // The script for the next connections, in order; unscripted ones are served normally.
  void push(Script s);
  // Every request whose tag verified, in arrival order.
  std::vector<kova_wire::compact::worker::WorkerRequest> requests();
  // Links refused for a bad tag.
  int bad_tags() const { return bad_tags_.load(); }
  // Terminal frames received from the daemon, in order.
  std::vector<kova_wire::compact::worker::TerminalFrame> terminal_frames();
  // Waits until every connection accepted so far has been served to its end,
  // its descriptors closed; false when `limit` passed first. The worker runs
  // in the test's process, so a test that counts the process's descriptors
  // waits for this first.
  bool wait_idle(std::chrono::milliseconds limit);
  // Lets the next terminal see one Close without answering Exit (it then closes).
  std::atomic<bool> terminal_closes_without_exit{false};
  // Terminals run the asked shell (an absolute path, else /bin/sh) on a
  // pseudo-terminal, as the real worker does, instead of echoing.
  std::atomic<bool> shell_terminals{false};

  const std::string& path() const { return path_; }

 private:
  void serve();
  void handle(int fd);

  std::string path_;
  std::array<std::uint8_t, 32> key_;
  std::string root_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> bad_tags_{0};
  std::mutex m_;
  std::condition_variable idle_;
  int serving_ = 0;  // connections accepted and not yet served to their end
  std::deque<Script> scripts_;
  std::vector<kova_wire::compact::worker::WorkerRequest> requests_;
  std::vector<kova_wire::compact::worker::TerminalFrame> frames_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// The worker's answer (an encoded FilesResponse) to an encoded FilesRequest:
// listings (hidden names on request), accepted upload plans, download plans
// (folders expanded), mkdir, remove and rename that never replaces. Relative
// paths are under `root`, absolute ones stand; an empty path is `root`.
std::vector<std::uint8_t> files_answer(std::span<const std::uint8_t> request, const std::string& root);

// Serves one terminal link with a shell on a pseudo-terminal: `ready` (the
// framed reply) once the shell runs, `refused` when it cannot start; then
// TerminalData both ways, resizes, Close as a hang-up, and TerminalExit with
// the shell's status. Closes `fd`.
void serve_shell_terminal(int fd, const kova_wire::compact::worker::TerminalRequest& request,
                          const std::vector<std::uint8_t>& ready, const std::vector<std::uint8_t>& refused);

// Writes one frame (4-byte big-endian length, payload) to a blocking socket.
bool write_frame(int fd, const std::vector<std::uint8_t>& payload);
// Reads one frame of at most `limit` bytes; nothing at end of input or on error.
std::optional<std::vector<std::uint8_t>> read_frame(int fd, std::uint32_t limit = 1'048'576);

}  // namespace kova_test
