// The viewer's input as the session's data plane hands it on, and the real
// path that applies it (`SessionInputPath`, over an InputState).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kova/v1/input.kova.fwd.hpp"
#include "kova_rt/clock.hpp"
#include "kova_session/host/desktop.hpp"
#include "kova_session/input/input_state.hpp"

namespace kova_session {


// What the input path keeps for the acknowledgement of the viewer's input
// (an INPUT_ACK: epoch, last delivered seq, the last batch's sent_us and how
// long ago it arrived).
struct InputAckState {
  bool pending = false;
  std::uint32_t epoch = 0;
  std::uint32_t first = 0;   // last_seq
  std::uint32_t second = 0;  // sent_us of the last batch
  std::optional<kova_rt::Instant> arrival;    // of the acknowledged batch
  std::optional<kova_rt::Instant> last_sent;  // of the last acknowledgement
};

inline constexpr kova_rt::Duration kAckInterval = std::chrono::milliseconds(5);

class InputPath {
 public:
  virtual ~InputPath() = default;
  // The body of one INPUT datagram (after its 4-byte header), arrived at
  // `now`; records in `ack` what is to be acknowledged.
  virtual void handle_input_batch(std::span<const std::uint8_t> body, InputAckState& ack, kova_rt::Instant now) = 0;
  // Input is taken only while allowed (the `control` permission).
  virtual void set_allowed(bool allowed) = 0;
  // The generation of the display layout the viewer's coordinates refer to.
  virtual void set_layout_generation(std::uint32_t) {}
  // When the viewer last sent input; none before the first.
  virtual std::optional<kova_rt::Instant> last_input() const = 0;
  // The events that release every key and button still held, emptying the
  // held set; none when nothing is held.
  virtual std::vector<EncodedInputEvent> take_held_releases() = 0;
  // The input epoch under which releases reach the host services.
  virtual std::uint32_t lease() const = 0;
  // From the periodic tick: sends again a pointer state the agent refused.
  virtual void retry_pointer() {}
};

// The session's input path: InputState, delivery through the host services
// without waiting, InputReset to the viewer, counters and activity.
class SessionInputPath final : public InputPath, private InputSink {
 public:
  struct Hooks {
    DesktopUser host;
    std::function<void(std::uint32_t epoch)> input_reset;  // queues InputReset
    std::function<void(std::string_view counter)> count;
    std::function<void(kova_rt::Instant now)> touch;
  };

  SessionInputPath(std::uint32_t epoch, Hooks hooks);

  void handle_input_batch(std::span<const std::uint8_t> body, InputAckState& ack, kova_rt::Instant now) override;
  void set_allowed(bool allowed) override;
  void set_layout_generation(std::uint32_t generation) override;
  std::optional<kova_rt::Instant> last_input() const override { return state_.last_input_at; }
  std::vector<EncodedInputEvent> take_held_releases() override;
  std::uint32_t lease() const override { return state_.epoch; }
  void retry_pointer() override;

  const InputState& state() const { return state_; }

 private:
  std::expected<void, HostError> deliver(std::uint32_t epoch, std::vector<EncodedInputEvent> events,
                                         std::optional<InputPointer> pointer) override;
  void input_reset(std::uint32_t epoch) override;
  void count(std::string_view counter) override;
  void touch(kova_rt::Instant now) override;

  InputState state_;
  Hooks hooks_;
};

}  // namespace kova_session
