/*
 * Turns a window's pointer, button, scroll and key input into INPUT datagrams for the host and
 * repeats events until they are acknowledged. The window's calls only record under a mutex; poll()
 * numbers what was recorded, puts the oldest unacknowledged events into one batch with the latest
 * pointer position and the held keys and buttons, and returns the bytes for the caller to send.
 * Acknowledgements handed to on_datagram() shorten the queue again. Layouts and stream starts from
 * the host decide which display a window position maps to, and a new epoch restarts the numbering.
 */
#include "kova_view/live_input.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include "kova/v1/display.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/input.kova.hpp"
#include "kova/v1/video.kova.hpp"
#include "kova_flow/datagram.hpp"
#include "kova_wire/wire.hpp"

namespace kova_view {

namespace {

using std::chrono::milliseconds;

// Unacknowledged events go out again this often, for this long.
constexpr auto kResendInterval = milliseconds(40);
constexpr auto kResendFor = milliseconds(2000);
// The events of one batch: the oldest unacknowledged ones.
constexpr std::size_t kEventsPerBatch = 32;

// A position as shares of the shown picture, 0 to 1 on each axis. Values outside that range are
// accepted here and clamped in place().
struct Fraction {
  double x = 0;
  double y = 0;
};

// `at` is copied when the button changes, so pointer moves before the next poll() do not shift the
// click.
struct ButtonAction {
  std::uint32_t button;
  bool down;
  Fraction at;
};
struct ScrollAction {
  float dx, dy;
  ScrollUnit unit;
  Fraction at;
};
struct KeyAction {
  std::uint32_t usage;
  bool down, repeat;
};
// Carries no keys: take_actions() expands it into one release for each key held at that point in
// the queue.
struct ReleaseKeys {};

struct Action {
  std::variant<ButtonAction, ScrollAction, KeyAction, ReleaseKeys> what;
  LiveInput::Clock::time_point at;
};

struct Rect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// Wrapping 32-bit order: a is later than b.
bool later(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

std::uint32_t age_ms(LiveInput::Clock::time_point at, LiveInput::Clock::time_point now) {
  const auto ms = std::chrono::duration_cast<milliseconds>(now - at).count();
  return ms <= 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(ms, 0xFFFF'FFFF));
}

}  // namespace

// `m` guards every field but the atomic `finished`. The helper methods take no lock themselves, so
// their callers must hold it.
struct LiveInput::State {
  mutable std::mutex m;
  std::atomic<bool> finished{false};

  // Collected by the window, taken by poll().
  std::vector<Action> actions;
  // Kept after it was sent, since later clicks, scrolls and repeated batches use it too.
  std::optional<Fraction> pointer;
  bool pointer_moved = false;
  std::optional<std::uint8_t> shown_stream;

  // The session's view of the host.
  std::uint32_t generation = 0;
  std::map<std::uint32_t, Rect> displays;  // by display id
  std::optional<std::uint32_t> first_display;
  // Entries outlive a layout change, so shown() checks that the display still exists.
  std::map<std::uint8_t, std::uint32_t> stream_display;

  // The epoch and its numbering.
  std::uint32_t epoch = 0;
  std::uint32_t next_seq = 1;
  // `first` is when the event was numbered, not when it was last sent; kResendFor counts from it.
  struct Sent {
    kova::v1::InputEvent event;
    LiveInput::Clock::time_point first;
  };
  // In the order of numbering, oldest first; acknowledging and expiring both rely on that and only
  // pop the front.
  std::deque<Sent> unacked;
  std::set<std::uint32_t> held_keys;
  std::uint32_t held_buttons = 0;
  std::uint32_t pointer_seq = 0;
  std::optional<LiveInput::Clock::time_point> last_sent;
  std::uint16_t datagram_seq = 0;
  Counts counts;

  // The shown display's rectangle in the layout.
  std::optional<Rect> shown() const {
    std::optional<std::uint32_t> id;
    if (shown_stream) {
      if (const auto it = stream_display.find(*shown_stream); it != stream_display.end()) id = it->second;
    }
    // Falls back when no stream is chosen, its start has not come, or its display left the layout.
    // on_layout() sets first_display together with its entry in `displays`, so the lookup below
    // finds it.
    if (!id || !displays.contains(*id)) id = first_display;
    if (!id) return std::nullopt;
    return displays.at(*id);
  }

  // Maps a fraction to a layout pixel. With origin 1920 and size 1920, 0.5 gives 2880, and 1.0
  // gives 3839, because the offset stops at size - 1 and so stays on the display.
  std::pair<std::int32_t, std::int32_t> place(Fraction f, const Rect& r) const {
    const auto along = [](double frac, std::int32_t origin, std::uint32_t size) {
      if (size == 0) return origin;
      const double clamped = std::clamp(frac, 0.0, 1.0);
      const auto offset = static_cast<std::int64_t>(std::floor(clamped * size));
      return static_cast<std::int32_t>(origin + std::min<std::int64_t>(offset, std::int64_t{size} - 1));
    };
    return {along(f.x, r.x, r.width), along(f.y, r.y, r.height)};
  }

  void number(kova::v1::InputEvent e, LiveInput::Clock::time_point at, LiveInput::Clock::time_point now) {
    e.set_seq(next_seq++);
    if (next_seq == 0) next_seq = 1;  // 0 is never a number
    // Fixed here once: a resent event carries the same age as its first sending.
    e.set_age_ms(age_ms(at, now));
    unacked.push_back(Sent{std::move(e), now});
    ++counts.events;
  }

  // Turns the window's actions into numbered events; false when there were none.
  bool take_actions(LiveInput::Clock::time_point now) {
    if (actions.empty()) return false;
    const auto area = shown();
    for (Action& a : actions) {
      if (auto* b = std::get_if<ButtonAction>(&a.what)) {
        kova::v1::InputEvent e;
        auto* button = e.mutable_button();
        button->set_button(b->button);
        button->set_down(b->down);
        if (area) {
          const auto [x, y] = place(b->at, *area);
          button->set_x(x);
          button->set_y(y);
        }
        // A shift by 32 or more would be undefined, so such a button is sent as an event but not
        // tracked as held. Button 1 sets bit value 2 when pressed and clears it when released.
        if (b->button < 32) {
          const std::uint32_t bit = 1u << b->button;
          held_buttons = b->down ? (held_buttons | bit) : (held_buttons & ~bit);
        }
        number(std::move(e), a.at, now);
      } else if (auto* s = std::get_if<ScrollAction>(&a.what)) {
        kova::v1::InputEvent e;
        auto* scroll = e.mutable_scroll();
        scroll->set_dx(s->dx);
        scroll->set_dy(s->dy);
        scroll->set_unit(s->unit == ScrollUnit::Line ? kova::v1::ScrollUnit::SCROLL_UNIT_LINE
                                                     : kova::v1::ScrollUnit::SCROLL_UNIT_PIXEL);
        if (area) {
          const auto [x, y] = place(s->at, *area);
          scroll->set_x(x);
          scroll->set_y(y);
        }
        number(std::move(e), a.at, now);
      } else if (auto* k = std::get_if<KeyAction>(&a.what)) {
        kova::v1::InputEvent e;
        auto* key = e.mutable_key();
        key->set_usage(k->usage);
        key->set_down(k->down);
        key->set_repeat(k->repeat);
        // Updated in queue order, so a ReleaseKeys behind a press in the same poll() releases that
        // key too.
        if (k->down) {
          held_keys.insert(k->usage);
        } else {
          held_keys.erase(k->usage);
        }
        number(std::move(e), a.at, now);
      } else {
        for (const std::uint32_t usage : held_keys) {
          kova::v1::InputEvent e;
          e.mutable_key()->set_usage(usage);
          number(std::move(e), a.at, now);
        }
        held_keys.clear();
      }
    }
    actions.clear();
    // True even if a ReleaseKeys found no key held; poll() then still sends a batch with the held
    // state.
    return true;
  }
};

LiveInput::LiveInput() : s_(std::make_unique<State>()) {}
// Defined here, where State is complete, as the unique_ptr needs to delete it.
LiveInput::~LiveInput() = default;

// Only the latest position is kept: ten moves between two polls become one position in the batch.
void LiveInput::pointer(double fx, double fy) {
  std::lock_guard lock(s_->m);
  s_->pointer = Fraction{fx, fy};
  s_->pointer_moved = true;
}

void LiveInput::button(std::uint32_t button, bool down) {
  std::lock_guard lock(s_->m);
  // Before the first pointer() call the position is 0,0, the top left corner of the display.
  s_->actions.push_back(Action{ButtonAction{button, down, s_->pointer.value_or(Fraction{})}, Clock::now()});
}

void LiveInput::scroll(float dx, float dy, ScrollUnit unit) {
  std::lock_guard lock(s_->m);
  s_->actions.push_back(Action{ScrollAction{dx, dy, unit, s_->pointer.value_or(Fraction{})}, Clock::now()});
}

void LiveInput::key(std::uint32_t usage, bool down, bool repeat) {
  if (usage == 0) return;
  std::lock_guard lock(s_->m);
  s_->actions.push_back(Action{KeyAction{usage, down, repeat}, Clock::now()});
}

void LiveInput::release_keys() {
  std::lock_guard lock(s_->m);
  s_->actions.push_back(Action{ReleaseKeys{}, Clock::now()});
}

void LiveInput::show_stream(std::uint8_t stream) {
  std::lock_guard lock(s_->m);
  s_->shown_stream = stream;
}

void LiveInput::finish() { s_->finished.store(true); }
bool LiveInput::finished() const { return s_->finished.load(); }

void LiveInput::on_layout(const kova::v1::DisplayLayout& layout) {
  std::lock_guard lock(s_->m);
  // The host takes a position only in its current layout: one sent under
  // the old one goes again under the new.
  if (layout.generation() != s_->generation && s_->pointer) s_->pointer_moved = true;
  s_->generation = layout.generation();
  s_->displays.clear();
  s_->first_display.reset();
  for (const auto& d : layout.displays()) {
    const auto& f = d.frame();
    s_->displays[d.id()] = Rect{f.x(), f.y(), f.width(), f.height()};
    // The first display listed stands in until a primary one comes: with 3, 5 (primary), 7 the
    // result is 5.
    if (!s_->first_display || d.primary()) s_->first_display = d.id();
  }
}

void LiveInput::on_stream_start(const kova::v1::VideoStreamStart& start) {
  std::lock_guard lock(s_->m);
  s_->stream_display[static_cast<std::uint8_t>(start.stream())] = start.display();
}

void LiveInput::on_epoch(std::uint32_t epoch) {
  std::lock_guard lock(s_->m);
  // Hearing the current epoch again must not restart the numbering or drop events still waiting
  // for their acknowledgement.
  if (epoch == s_->epoch && s_->next_seq != 1) return;
  s_->epoch = epoch;
  s_->next_seq = 1;
  s_->unacked.clear();
}

void LiveInput::on_datagram(std::span<const std::uint8_t> datagram) {
  if (datagram.empty() || datagram[0] != static_cast<std::uint8_t>(kova_flow::DatagramKind::INPUT_ACK)) return;
  const auto parsed = kova_flow::parse_datagram(datagram);
  if (!parsed) return;
  const auto* ack = std::get_if<kova_flow::InputAck>(&*parsed);
  if (ack == nullptr) return;
  std::lock_guard lock(s_->m);
  // Numbers restart at 1 with each epoch, so an acknowledgement of another epoch would remove the
  // wrong events.
  if (ack->input_epoch != s_->epoch || ack->last_seq == 0) return;
  // One acknowledgement covers everything up to its number: with 5, 6, 7 waiting, last_seq 6
  // removes 5 and 6. later() keeps this right across the 32-bit wrap.
  while (!s_->unacked.empty() && !later(s_->unacked.front().event.seq(), ack->last_seq)) {
    s_->unacked.pop_front();
    ++s_->counts.acknowledged;
  }
}

std::optional<LiveInput::Bytes> LiveInput::poll(LiveInput::Clock::time_point now) {
  State& s = *s_;
  std::lock_guard lock(s.m);
  const bool fresh = s.take_actions(now);
  while (!s.unacked.empty() && now - s.unacked.front().first > kResendFor) s.unacked.pop_front();
  // Any batch resets this timer, since each one carries the oldest waiting events anyway.
  const bool resend = !s.unacked.empty() && (!s.last_sent || now - *s.last_sent >= kResendInterval);
  if (!fresh && !s.pointer_moved && !resend) return std::nullopt;

  kova::v1::InputBatch batch;
  batch.set_layout_generation(s.generation);
  batch.set_input_epoch(s.epoch);
  const auto area = s.shown();
  if (s.pointer && area) {
    // Counts new positions only; a batch sent just to repeat events carries the old position under
    // its old number.
    if (s.pointer_moved) ++s.pointer_seq;
    const auto [x, y] = s.place(*s.pointer, *area);
    auto* p = batch.mutable_pointer();
    p->set_x(x);
    p->set_y(y);
    p->set_buttons(s.held_buttons);
    p->set_seq(s.pointer_seq);
  }
  s.pointer_moved = false;
  // With 40 events waiting, the first 32 go out; the other 8 get their turn as the front is
  // acknowledged or expires.
  for (std::size_t i = 0; i < s.unacked.size() && i < kEventsPerBatch; ++i) batch.add_events(s.unacked[i].event);
  auto* held = batch.mutable_held();
  for (const std::uint32_t usage : s.held_keys) held->add_keys(usage);
  held->set_buttons(s.held_buttons);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Keeps the low 32 bits of the microseconds, so the value wraps about every 71.6 minutes.
  batch.set_sent_us(static_cast<std::uint32_t>(us));

  const std::string body = batch.encode(kova_wire::Profile::Preserving);
  const std::uint16_t seq = s.datagram_seq++;
  // Four bytes precede the encoded batch: the kind, a zero, and the datagram number with its high
  // byte first, so 258 becomes 1, 2.
  Bytes d{static_cast<std::uint8_t>(kova_flow::DatagramKind::INPUT), 0, static_cast<std::uint8_t>(seq >> 8),
          static_cast<std::uint8_t>(seq & 0xFF)};
  d.insert(d.end(), body.begin(), body.end());
  s.last_sent = now;
  ++s.counts.datagrams;
  return d;
}

LiveInput::Counts LiveInput::counts() const {
  std::lock_guard lock(s_->m);
  return s_->counts;
}

}  // namespace kova_view
