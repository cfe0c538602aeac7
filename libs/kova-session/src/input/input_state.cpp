/*
 * Turns input batches from a viewer into ordered events for the desktop while tracking which keys
 * and buttons are down. Numbered events wait in a pending map until their turn, so loss and
 * reordering between batches do not change their order. If a gap lasts too long or the map fills
 * up, everything held is released and a new epoch begins. The held snapshot and the pointer are
 * handled after the events, and the whole result goes to the sink in one call. If the sink answers
 * Busy, BatchUndo puts the state back so that the same events can be accepted again.
 */
#include "kova_session/input/input_state.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "kova_wire/message.hpp"
#include "kova_wire/wire.hpp"

namespace kova_session {

namespace {

using Case = kova::v1::InputEvent::EvCase;

// Events tied to a place on the screen; they depend on the layout generation, and the pointer is
// ordered against them.
bool positional(const kova::v1::InputEvent& e) {
  const Case c = e.ev_case();
  return c == Case::kButton || c == Case::kScroll || c == Case::kTouch || c == Case::kPen;
}

// down is left unset, which reads as false and so means a release; button_release works the same
// way.
kova::v1::InputEvent key_release(std::uint32_t usage) {
  kova::v1::KeyInput k;
  k.set_usage(usage);
  kova::v1::InputEvent e;
  e.set_key(std::move(k));
  return e;
}

kova::v1::InputEvent button_release(std::uint32_t button) {
  kova::v1::ButtonInput b;
  b.set_button(button);
  kova::v1::InputEvent e;
  e.set_button(std::move(b));
  return e;
}

// Whether a delivered event goes to the agent under this batch.
bool kept(const InputState& st, const kova::v1::InputEvent& e, std::uint32_t batch_generation) {
  if (e.ev_case() == Case::kNotSet || !st.input_allowed) return false;
  // A key repeat that arrives too late is dropped; first presses and releases pass whatever their
  // age.
  if (e.has_key() && e.key().repeat() && e.age_ms() > kInputRepeatMaxAgeMs) return false;
  // Coordinates from another layout would land in the wrong place. A button release still passes,
  // since dropping it would leave the button down on the host.
  if (batch_generation != st.layout_generation && positional(e)) {
    const bool button_release = e.has_button() && !e.button().down();
    if (!button_release) return false;
  }
  return true;
}

void apply_held(InputState& st, const kova::v1::InputEvent& e, std::uint32_t sent_us) {
  if (e.has_key()) {
    if (e.key().down()) {
      st.held_keys.insert(e.key().usage());
    } else {
      st.held_keys.erase(e.key().usage());
    }
  } else if (e.has_button() && e.button().button() < 32) {
    // The mask has 32 bits and a larger shift would be undefined, hence the check above. Button 2
    // is bit 4.
    const std::uint32_t bit = 1u << e.button().button();
    st.held_buttons = e.button().down() ? (st.held_buttons | bit) : (st.held_buttons & ~bit);
  }
  // Remembers when the latest positional event was sent, so that an older pointer position cannot
  // move the cursor back afterwards.
  if (positional(e)) {
    st.positional_seen = true;
    st.positional_sent_us = sent_us;
  }
}

// Releases what the host holds and the viewer's snapshot does not; never
// presses what only the viewer holds.
void apply_snapshot(InputState& st, const kova::v1::HeldInput& held, std::uint32_t sent_us,
                    std::vector<EncodedInputEvent>& out) {
  st.held_applied = true;
  st.held_sent_us = sent_us;
  // Sorted copy, because binary_search needs order and the viewer may list its keys in any.
  std::vector<std::uint32_t> viewer(held.keys().begin(), held.keys().end());
  std::sort(viewer.begin(), viewer.end());
  for (auto it = st.held_keys.begin(); it != st.held_keys.end();) {
    if (std::binary_search(viewer.begin(), viewer.end(), *it)) {
      ++it;
      continue;
    }
    out.push_back(input::encode_event(key_release(*it)));
    it = st.held_keys.erase(it);
  }
  // With 0b101 held here and 0b011 in the snapshot, released is 0b100, so only button 2 is let go.
  // The mask then becomes 0b001: button 1, held only by the viewer, is not added.
  const std::uint32_t released = st.held_buttons & ~held.buttons();
  for (std::uint32_t n = 0; n < 32; ++n) {
    if (released & (1u << n)) out.push_back(input::encode_event(button_release(n)));
  }
  st.held_buttons &= held.buttons();
}

// What one batch changed, to put back when the agent refuses the batch:
// the plain fields as they were, the held keys before the batch first
// changed them, the pending events it added, took or cleared. Most batches
// touch only a few of these, so little is copied (a copy of the whole state
// would copy every pending event and held key on every batch).
class BatchUndo {
 public:
  explicit BatchUndo(const InputState& st)
      : epoch_(st.epoch),
        last_seq_(st.last_seq),
        gap_since_(st.gap_since),
        held_buttons_(st.held_buttons),
        held_applied_(st.held_applied),
        held_sent_us_(st.held_sent_us),
        positional_seen_(st.positional_seen),
        positional_sent_us_(st.positional_sent_us),
        last_pointer_seq_(st.last_pointer_seq),
        pending_pointer_(st.pending_pointer),
        batch_received_at_(st.batch_received_at),
        last_sent_us_(st.last_sent_us),
        ack_due_(st.ack_due),
        last_ack_at_(st.last_ack_at) {}

  // Before the held keys change for the first time in this batch.
  void save_held(const InputState& st) {
    // Only the first call in a batch copies; a later one would save keys the batch has already
    // changed.
    if (!held_keys_) held_keys_ = st.held_keys;
  }
  void added(std::uint32_t seq) { added_.push_back(seq); }
  // An event taken out of the pending list: kept, its bytes go out as a copy.
  const EncodedInputEvent& took(PendingInput p) { return taken_.emplace_back(std::move(p)).encoded; }
  // The pending list as the gap reset empties it.
  void clear_pending(InputState& st) {
    // A moved-from map has no guaranteed contents, so the clear that follows makes it empty for
    // certain.
    cleared_ = std::move(st.pending);
    st.pending.clear();
  }

  // Puts the batch's changes back (the refusal count and the input time are
  // not the batch's to restore).
  void restore(InputState& st) && {
    st.epoch = epoch_;
    st.last_seq = last_seq_;
    st.gap_since = gap_since_;
    st.held_buttons = held_buttons_;
    st.held_applied = held_applied_;
    st.held_sent_us = held_sent_us_;
    st.positional_seen = positional_seen_;
    st.positional_sent_us = positional_sent_us_;
    st.last_pointer_seq = last_pointer_seq_;
    st.pending_pointer = pending_pointer_;
    st.batch_received_at = batch_received_at_;
    st.last_sent_us = last_sent_us_;
    st.ack_due = ack_due_;
    st.last_ack_at = last_ack_at_;
    // Empty when the batch never touched the held keys, which are then still right as they are.
    if (held_keys_) st.held_keys = std::move(*held_keys_);
    if (cleared_) st.pending = std::move(*cleared_);
    // The order matters. The cleared list is put back first, then the taken events, and last the
    // events this batch added are erased. One that was both added and taken is therefore gone
    // again, while one that was waiting from an earlier batch stays.
    for (PendingInput& p : taken_) {
      const std::uint32_t seq = p.event.seq();
      st.pending.insert_or_assign(seq, std::move(p));
    }
    for (const std::uint32_t seq : added_) st.pending.erase(seq);
  }

 private:
  std::uint32_t epoch_;
  std::uint32_t last_seq_;
  std::optional<kova_rt::Instant> gap_since_;
  std::uint32_t held_buttons_;
  bool held_applied_;
  std::uint32_t held_sent_us_;
  bool positional_seen_;
  std::uint32_t positional_sent_us_;
  std::uint32_t last_pointer_seq_;
  std::optional<PendingPointer> pending_pointer_;
  std::optional<kova_rt::Instant> batch_received_at_;
  std::uint32_t last_sent_us_;
  bool ack_due_;
  std::optional<kova_rt::Instant> last_ack_at_;
  std::optional<std::set<std::uint32_t>> held_keys_;
  std::vector<std::uint32_t> added_;
  std::vector<PendingInput> taken_;
  std::optional<std::map<std::uint32_t, PendingInput>> cleared_;
};

}  // namespace

namespace input {

// Builds releases for the held keys, then the buttons from bit 0 up, and forgets them all. The
// caller must deliver the result, since the state no longer knows they are down.
std::vector<kova::v1::InputEvent> release_all_held(InputState& st) {
  std::vector<kova::v1::InputEvent> out;
  out.reserve(st.held_keys.size() + static_cast<std::size_t>(__builtin_popcount(st.held_buttons)));
  for (std::uint32_t usage : st.held_keys) out.push_back(key_release(usage));
  for (std::uint32_t n = 0; n < 32; ++n) {
    if (st.held_buttons & (1u << n)) out.push_back(button_release(n));
  }
  st.held_keys.clear();
  st.held_buttons = 0;
  return out;
}

// Walks the top level of the message and returns a view of each event's bytes, in order. The views
// point into body and are valid only as long as it is. Malformed input gives an empty list, not a
// partial one.
std::vector<std::span<const std::uint8_t>> batch_event_bytes(std::span<const std::uint8_t> body) {
  constexpr std::uint32_t kEventsTag = (3u << 3) | 2u;  // field 3, length-delimited
  std::vector<std::span<const std::uint8_t>> out;
  kova_wire::Decoder d(body.data(), kova_wire::Profile::Strict);
  const std::uint8_t* end = body.data() + body.size();
  while (d.p < end) {
    std::uint32_t tag = 0;
    if (!d.tag(end, tag)) return {};
    if (tag != kEventsTag) {
      if (!d.skip(end, tag)) return {};
      continue;
    }
    std::size_t n = 0;
    if (!d.length(end, n)) return {};
    out.emplace_back(d.p, n);
    d.p += n;
  }
  return out;
}

EncodedInputEvent encode_event(const kova::v1::InputEvent& event) {
  const std::string bytes = event.encode(kova_wire::Profile::Strict);
  return EncodedInputEvent(bytes.begin(), bytes.end());
}

}  // namespace input

// Runs one batch from decoding to delivery. A batch that does not decode changes nothing and does
// not reach the sink.
void handle_input_batch(InputState& st, std::span<const std::uint8_t> body, kova_rt::Instant now,
                        InputSink& sink) {
  auto decoded = kova::v1::InputBatch::decode(kova_wire::as_chars(body), kova_wire::Profile::Strict);
  if (!decoded) return;
  kova::v1::InputBatch& batch = *decoded;
  // The events as the viewer encoded them, beside the decoded ones: what the
  // agent gets is taken from here, not encoded again.
  const auto raw = input::batch_event_bytes(body);
  // The two lists are paired by index below, so they must have the same length.
  if (raw.size() != batch.events().size()) return;
  // Sequence numbers restart with each epoch, so events from another one cannot be placed. The
  // batch counts as activity but is not marked for acknowledgement.
  if (batch.input_epoch() != st.epoch) {
    sink.touch(now);
    return;
  }
  // Must be taken before the first change to the state, or a refusal would restore values from
  // this batch.
  BatchUndo undo(st);

  st.last_input_at = now;
  st.batch_received_at = now;
  st.ack_due = true;
  st.last_sent_us = batch.sent_us();

  std::uint32_t max_seq = 0;
  bool any_seq = false;
  auto& decoded_events = *batch.mutable_events();
  for (std::size_t i = 0; i < decoded_events.size(); ++i) {
    auto& e = decoded_events[i];
    max_seq = std::max(max_seq, e.seq());
    // Zero means unnumbered, and such an event is never queued.
    if (e.seq() == 0) continue;
    any_seq = true;
    // Repeated events are skipped here, whether already consumed or still waiting, so resending is
    // harmless. The size limit bounds what a viewer can make the host store.
    if (st.pending.size() < kInputPendingMax && seq_newer(e.seq(), st.last_seq) && !st.pending.contains(e.seq())) {
      st.pending.emplace(e.seq(), PendingInput{std::move(e), EncodedInputEvent(raw[i].begin(), raw[i].end())});
      undo.added(e.seq());
    }
  }

  std::vector<EncodedInputEvent> events;
  std::optional<std::uint32_t> reset_epoch;
  const std::uint32_t generation = batch.layout_generation();
  // Takes events as long as the next number is there. With last_seq 4 and 5, 6 and 8 pending, 5
  // and 6 are taken and 8 waits for 7.
  for (auto it = st.pending.find(st.last_seq + 1); it != st.pending.end(); it = st.pending.find(st.last_seq + 1)) {
    PendingInput p = std::move(it->second);
    st.pending.erase(it);
    st.last_seq = p.event.seq();
    // An event that is not kept still advances last_seq, or the ones after it would wait forever.
    // It goes to undo as well, so that a refusal can bring it back.
    if (!kept(st, p.event, generation)) {
      (void)undo.took(std::move(p));
      continue;
    }
    if (p.event.has_key()) undo.save_held(st);
    apply_held(st, p.event, batch.sent_us());
    // took returns a reference into a growing vector, so the bytes are copied at once, before the
    // next call can move them.
    events.push_back(undo.took(std::move(p)));
  }

  if (!st.pending.empty()) {
    // The time is set once and cleared only when nothing is pending, so filling one gap while
    // another remains does not restart the limit.
    if (!st.gap_since) st.gap_since = now;
    if (st.pending.size() >= kInputPendingMax || now - *st.gap_since >= kInputGapLimit) {
      // The lost events may have been releases, so everything is let go before numbering starts
      // again in the next epoch.
      undo.save_held(st);
      for (const auto& release : input::release_all_held(st)) events.push_back(input::encode_event(release));
      st.epoch += 1;
      st.last_seq = 0;
      undo.clear_pending(st);
      st.gap_since.reset();
      reset_epoch = st.epoch;
    }
  } else {
    st.gap_since.reset();
  }

  // The snapshot counts only once the batch's own numbered events have been consumed. With
  // last_seq 10 and a batch carrying 12, it is skipped because 11 is still missing. The send time
  // keeps an older snapshot from undoing a newer one.
  if (batch.has_held() && (!any_seq || !seq_newer(max_seq, st.last_seq)) &&
      (!st.held_applied || seq_newer(batch.sent_us(), st.held_sent_us))) {
    undo.save_held(st);
    apply_snapshot(st, batch.held(), batch.sent_us(), events);
  }

  std::optional<InputPointer> pointer;
  // The signed difference survives wraparound of the 32-bit time: 5 minus 0xFFFFFFFB gives 10, so
  // the pointer counts as later. Equal times pass, which lets a pointer travel with a click from
  // its own batch.
  if (batch.has_pointer() && st.input_allowed && generation == st.layout_generation &&
      (st.last_pointer_seq == 0 || seq_newer(batch.pointer().seq(), st.last_pointer_seq)) &&
      (!st.positional_seen || static_cast<std::int32_t>(batch.sent_us() - st.positional_sent_us) >= 0)) {
    const auto& p = batch.pointer();
    std::optional<PendingPointer> refused = std::exchange(st.pending_pointer, std::nullopt);
    InputPointer chosen{p.x(), p.y(), st.held_buttons, p.seq()};
    // Batches can arrive out of order, so the position refused earlier may be the newer one. It
    // then wins, but with the buttons held now.
    if (refused && seq_newer(refused->seq, p.seq())) {
      chosen.x = refused->x;
      chosen.y = refused->y;
      chosen.seq = refused->seq;
    }
    st.last_pointer_seq = chosen.seq;
    pointer = chosen;
  }

  bool refused = false;
  if (!events.empty() || pointer) {
    // After a gap reset, st.epoch is already the new epoch here.
    auto r = sink.deliver(st.epoch, std::move(events), pointer);
    if (!r && r.error().kind() == HostError::Kind::Busy) {
      refused = true;
      // pointer was copied out beforehand and survives the restore, so the position can still be
      // kept for retry_pointer.
      std::move(undo).restore(st);
      st.refusals += 1;
      // When the refused pointer is the one that was already pending, restore has put it back and
      // it stays as it was.
      if (pointer && !(st.pending_pointer && st.pending_pointer->seq == pointer->seq)) {
        st.pending_pointer = PendingPointer{pointer->x,           pointer->y, pointer->buttons, pointer->seq,
                                            st.layout_generation, batch.sent_us()};
      }
      sink.count("kova.session.input_refused");
    } else if (!r) {
      // Unlike Busy, this leaves the batch applied and due for acknowledgement, so its events are
      // not kept for another try.
      sink.count("kova.session.input_unavailable");
    }
  }
  // After a refusal the old epoch is back in force, so announcing the new one would be wrong.
  if (reset_epoch && !refused) sink.input_reset(*reset_epoch);
  sink.touch(now);
}

}  // namespace kova_session
