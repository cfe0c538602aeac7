// The viewer's input as it reaches the host: INPUT datagrams, each carrying
// one InputBatch, that may be lost, duplicated or reordered. Every event has
// a sequence number within an input epoch; every batch also states what the
// viewer holds down and where its pointer is. `handle_input_batch` turns
// this into an ordered, filtered list for the agent: it buffers events that
// arrive ahead of a gap, delivers them strictly in sequence, drops stale and
// unsafe ones, tracks what the agent holds pressed, releases what the viewer
// no longer holds, and starts a new epoch when a gap cannot be filled.
//
// The batch is decoded (and so validated) once, here. Each event the agent
// gets travels in the viewer's own encoding, taken from the datagram beside
// the decoded event; only the releases the host makes itself are encoded.
//
// One InputState per session, owned by the session's strand; no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "kova/v1/input.kova.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"
#include "kova_session/host/desktop.hpp"

namespace kova_session {

// Events buffered ahead of a gap; a full buffer forces a new epoch.
inline constexpr std::size_t kInputPendingMax = 256;
// A gap still open this long forces a new epoch.
inline constexpr kova_rt::Duration kInputGapLimit = std::chrono::seconds(1);
// Auto-repeat older than this when the viewer sent it is dropped.
inline constexpr std::uint32_t kInputRepeatMaxAgeMs = 150;

// Serial comparison of u32 sequence numbers and epochs.
constexpr bool seq_newer(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

// A pointer state the agent refused, to be sent again.
struct PendingPointer {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t buttons = 0;
  std::uint32_t seq = 0;
  std::uint32_t layout_generation = 0;
  std::uint32_t sent_us = 0;
  friend bool operator==(const PendingPointer&, const PendingPointer&) = default;
};

// An event waiting for its turn: decoded for the checks, and in the
// viewer's encoding for the agent.
struct PendingInput {
  kova::v1::InputEvent event;
  EncodedInputEvent encoded;
};

// A refused delivery puts back what its batch changed (and nothing else).
struct InputState {
  std::uint32_t epoch = 0;
  std::uint32_t last_seq = 0;  // last event delivered in this epoch; 0: none
  std::map<std::uint32_t, PendingInput> pending;
  std::optional<kova_rt::Instant> gap_since;
  std::set<std::uint32_t> held_keys;  // key usages the agent holds down
  std::uint32_t held_buttons = 0;     // bit n: button n held
  bool held_applied = false;
  std::uint32_t held_sent_us = 0;
  bool positional_seen = false;
  std::uint32_t positional_sent_us = 0;
  std::uint32_t last_pointer_seq = 0;
  std::optional<PendingPointer> pending_pointer;
  std::uint32_t layout_generation = 0;
  bool input_allowed = false;
  std::optional<kova_rt::Instant> last_input_at;
  std::optional<kova_rt::Instant> batch_received_at;
  std::uint32_t last_sent_us = 0;
  bool ack_due = false;
  std::optional<kova_rt::Instant> last_ack_at;
  std::uint64_t refusals = 0;
};

// What handling one batch reaches outside the state.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // Hands the result to the agent without waiting (the desktop's
  // try_send_input_batch). Busy is a refusal.
  virtual std::expected<void, HostError> deliver(std::uint32_t epoch, std::vector<EncodedInputEvent> events,
                                                 std::optional<InputPointer> pointer) = 0;
  // Tells the viewer the new epoch after a gap reset.
  virtual void input_reset(std::uint32_t epoch) = 0;
  virtual void count(std::string_view counter) = 0;
  // Session activity at the batch's arrival.
  virtual void touch(kova_rt::Instant now) = 0;
};

// One INPUT datagram's body (after the 4-byte header), arrived at `now`.
void handle_input_batch(InputState& state, std::span<const std::uint8_t> body, kova_rt::Instant now,
                        InputSink& sink);

namespace input {
// One release per held key (ascending), then per held button (ascending);
// empties both sets.
std::vector<kova::v1::InputEvent> release_all_held(InputState& state);
// The `events` (field 3) of an encoded InputBatch, each as the bytes of one
// InputEvent, in order; empty when the body does not parse. Only fields of
// the batch itself are walked.
std::vector<std::span<const std::uint8_t>> batch_event_bytes(std::span<const std::uint8_t> body);
// An event the host makes itself, encoded for the agent.
EncodedInputEvent encode_event(const kova::v1::InputEvent& event);
}  // namespace input

}  // namespace kova_session
