/*
 * Holds the input state of one session and connects the batch logic to the desktop. A batch goes
 * through the free handle_input_batch, which calls back into this object as its sink to deliver
 * events, count failures and report resets or activity. A pointer position that the desktop was
 * too busy to take stays in the state until retry_pointer sends it, a later batch supersedes it,
 * or a change of permission or layout discards it.
 */
#include "kova_session/input/input_path.hpp"

#include <utility>

#include "kova_session/host/desktop_records.hpp"

namespace kova_session {

SessionInputPath::SessionInputPath(std::uint32_t epoch, Hooks hooks) : hooks_(std::move(hooks)) {
  state_.epoch = epoch;
}

void SessionInputPath::handle_input_batch(std::span<const std::uint8_t> body, InputAckState& ack,
                                          kova_rt::Instant now) {
  // The sink calls run inside this call, before the acknowledgement below is filled in.
  kova_session::handle_input_batch(state_, body, now, *this);
  // The acknowledgement always names the current epoch and position; a
  // refused batch restored the state and is not acknowledged by itself.
  ack.pending = ack.pending || state_.ack_due;
  // The flag moves from the state into ack.pending, which this method only ever raises, so an
  // acknowledgement still waiting from an earlier batch is not lost.
  state_.ack_due = false;
  ack.epoch = state_.epoch;
  ack.first = state_.last_seq;
  ack.second = state_.last_sent_us;
  ack.arrival = state_.batch_received_at;
}

void SessionInputPath::set_allowed(bool allowed) {
  // A position left over from before input was disallowed must not be sent once it is allowed
  // again.
  if (!allowed) state_.pending_pointer.reset();
  state_.input_allowed = allowed;
}

void SessionInputPath::set_layout_generation(std::uint32_t generation) {
  // An unchanged generation must return early, or it would discard a pending position that is
  // still valid.
  if (generation == state_.layout_generation) return;
  state_.layout_generation = generation;
  state_.pending_pointer.reset();
}

// Clears the held state and returns the encoded releases without delivering them, so the caller
// has to send them. A second call gives an empty list.
std::vector<EncodedInputEvent> SessionInputPath::take_held_releases() {
  std::vector<EncodedInputEvent> out;
  for (const auto& release : input::release_all_held(state_)) out.push_back(input::encode_event(release));
  return out;
}

void SessionInputPath::retry_pointer() {
  auto& st = state_;
  if (!st.pending_pointer) return;
  // Copied, because p is still needed after pending_pointer is reset.
  const PendingPointer p = *st.pending_pointer;
  if (!st.input_allowed || p.layout_generation != st.layout_generation) {
    st.pending_pointer.reset();
    return;
  }
  // Sends the stored position with the buttons held now, not those held when it was refused.
  auto r = deliver(st.epoch, {}, InputPointer{p.x, p.y, st.held_buttons, p.seq});
  // Busy keeps the position for another try; any other failure is counted and the position is
  // given up.
  if (!r && r.error().kind() == HostError::Kind::Busy) {
    ++st.refusals;
    count("kova.session.input_refused");
    return;
  }
  if (!r) count("kova.session.input_unavailable");
  st.pending_pointer.reset();
  if (st.last_pointer_seq == 0 || seq_newer(p.seq, st.last_pointer_seq)) st.last_pointer_seq = p.seq;
}

std::expected<void, HostError> SessionInputPath::deliver(std::uint32_t epoch, std::vector<EncodedInputEvent> events,
                                                         std::optional<InputPointer> pointer) {
  const auto use = hooks_.host.acquire();
  // This is not a Busy error, so callers count it as unavailable and do not keep the input for a
  // retry.
  if (!use) return std::unexpected(HostError(HostError::Kind::NoConsoleUser));
  return use->desktop().try_send_input_batch(epoch, std::move(events), pointer);
}

void SessionInputPath::input_reset(std::uint32_t epoch) {
  // An empty hook is skipped, here and in the two methods below.
  if (hooks_.input_reset) hooks_.input_reset(epoch);
}

void SessionInputPath::count(std::string_view counter) {
  if (hooks_.count) hooks_.count(counter);
}

void SessionInputPath::touch(kova_rt::Instant now) {
  if (hooks_.touch) hooks_.touch(now);
}

}  // namespace kova_session
