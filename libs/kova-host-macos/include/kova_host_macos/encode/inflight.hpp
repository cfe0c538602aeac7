// One frame in flight between the submitting thread and the session's
// output callback, for a session that completes on a thread of its own (a
// session that encodes on the caller's thread hands its output straight
// back, see `EncoderSession::encode_inline`).
//
// The submitter takes a sequence number, submits, and waits at most 250 ms
// for the output carrying that number. The callback, on the backend's
// thread, stores an output only when someone still waits for exactly its
// number; anything else (a late output, an output for a frame given up on)
// is discarded, so a late output never reaches a later frame. The record is
// shared by reference count between the session and the callback.
#pragma once

#include <chrono>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kova_host_macos/encode/backend.hpp"

namespace kova_host_macos::encode::inflight {

inline constexpr std::chrono::milliseconds kOutputWait{250};
inline constexpr std::size_t kMaxParameterSets = 16;

struct CodedFrame {
  bool key = false;
  std::optional<std::uint64_t> ltr_token;
  std::vector<std::uint8_t> data;  // Annex B; parameter sets first on key frames
  std::optional<std::string> colour_primaries;
  std::optional<std::string> transfer_function;
  std::optional<std::string> ycbcr_matrix;
};
struct Dropped {};
// A codec error; `detail` is the text after the codec prefix.
struct OutputError {
  std::string detail;
};
using FrameOutput = std::variant<CodedFrame, Dropped, OutputError>;

// Turns what the session handed out into a frame output: status, drop,
// then the Annex B bytes (at most 16 parameter sets before a key frame). A
// sample already in Annex B is taken as it is (moved, when no parameter
// sets go before it); a length-prefixed one is converted once.
[[nodiscard]] FrameOutput make_frame_output(BackendOutput out);

class InFlight {
 public:
  // Takes the next sequence number (1 upwards, never 0) and starts waiting
  // for it with an empty slot.
  std::uint64_t begin();
  // Gives up on `sequence` after a refused submission.
  void abandon(std::uint64_t sequence);
  // From the callback: stores the output when `sequence` is awaited and the
  // slot empty, and wakes the waiter. False when the output was discarded.
  bool deliver(std::uint64_t sequence, FrameOutput output);
  // Waits until the slot is filled or `limit` has passed since the call,
  // stops waiting, and takes the slot; none means timed out.
  [[nodiscard]] std::optional<FrameOutput> wait(std::chrono::steady_clock::duration limit = kOutputWait);

  // For tests: the number begin() hands out next.
  void set_next_sequence(std::uint64_t next);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  std::uint64_t expected_ = 0;
  std::optional<FrameOutput> slot_;
  std::uint64_t next_ = 1;
};

// The session's output callback: converts each output and hands it to the
// record, which keeps it only if its frame is still awaited.
[[nodiscard]] OutputCallback output_callback(std::shared_ptr<InFlight> record);

// What submit_and_wait() gives back besides an output.
struct TimedOut {};
struct SubmitError {
  std::string detail;  // codec error text
};
using Completion = std::variant<FrameOutput, TimedOut, SubmitError>;

// Submits one picture under a fresh sequence number and waits for its
// output: the output, "timed out", or the refused submission.
[[nodiscard]] Completion submit_and_wait(InFlight& record, EncoderSession& session, const BgraPicture& picture,
                                         SubmitOptions options,
                                         std::chrono::steady_clock::duration limit = kOutputWait);

}  // namespace kova_host_macos::encode::inflight
