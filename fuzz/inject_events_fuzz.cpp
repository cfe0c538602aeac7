// Arbitrary viewer input events into one injector state: every
// event posted stays in range, failing posts never fail the loop, text is
// split into chunks of at most 20 units with pairs kept whole, the UTF-8
// reader agrees with kova_rt's validator, and a release leaves nothing held.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kova/v1/input.kova.hpp"
#include "kova_host_macos/inject.hpp"
#include "kova_rt/utf8.hpp"

namespace {

namespace inject = kova_host_macos::inject;

// Checks each event as it is posted; fails the posts the input asks for.
class CheckingPoster final : public inject::EventPoster {
 public:
  bool fail_next = false;

  bool open_source(std::uint64_t) override { return true; }
  std::optional<inject::GlobalPoint> pointer_location() override { return inject::GlobalPoint{0, 0}; }
  bool post(const inject::Event& event) override {
    if (const auto* k = std::get_if<inject::KeyEvent>(&event)) {
      if (k->text.size() > 20) __builtin_trap();
      if (!k->text.empty()) {
        const char16_t last = k->text.back();
        if (last >= 0xD800 && last <= 0xDBFF) __builtin_trap();  // a pair was cut
      }
    } else if (const auto* m = std::get_if<inject::MouseEvent>(&event)) {
      if (m->button > 4 || m->click_state < 0 || m->click_state > 3) __builtin_trap();
    } else if (const auto* s = std::get_if<inject::ScrollEvent>(&event)) {
      if (std::abs(s->vertical) > 10000 || std::abs(s->horizontal) > 10000) __builtin_trap();
    }
    return !std::exchange(fail_next, false);
  }
};

class StepClock final : public kova_rt::Clock {
 public:
  kova_rt::Instant now_ = kova_rt::Instant{};
  kova_rt::Instant now() const override { return now_; }
  kova_rt::WallTime wall_now() const override { return {}; }
  TimerId schedule(kova_rt::Instant, std::function<void()>) override { return 0; }
  void cancel(TimerId) override {}
  std::unique_ptr<kova_rt::ClockTimer> make_timer(std::function<void()>) override { return nullptr; }
};

}  // namespace

// Each record: a control byte (bit 0 fails the next post, bits 1-7 advance
// time in 10 ms steps), a length byte, then that many bytes of an encoded
// InputEvent. Some displays make the pixel mapping non-trivial.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckingPoster poster;
  StepClock clock;
  std::vector<kova_host_macos::display::ActiveDisplay> displays(2);
  displays[0].width = 1512, displays[0].height = 982, displays[0].pixel_width = 3024, displays[0].pixel_height = 1964;
  displays[0].scale = 2.0, displays[0].main = true;
  displays[1].origin_x = 1512, displays[1].width = 1920, displays[1].height = 1080, displays[1].pixel_x = 3024;
  displays[1].pixel_width = 1920, displays[1].pixel_height = 1080;
  inject::InjectState state(poster, clock, displays, inject::GlobalPoint{0, 0});
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    const std::uint8_t control = in[0];
    const std::size_t len = std::min<std::size_t>(in[1], in.size() - 2);
    poster.fail_next = control & 1;
    clock.now_ += std::chrono::milliseconds(10 * (control >> 1));
    const std::string_view bytes(reinterpret_cast<const char*>(in.data() + 2), len);
    // The UTF-8 reader and the shared validator agree on every byte string.
    if (inject::utf8_to_utf16(bytes).has_value() != kova_rt::valid_utf8(bytes)) __builtin_trap();
    if (auto ev = kova::v1::InputEvent::decode(bytes, kova_wire::Profile::Preserving)) (void)state.apply(*ev);
    if (state.held_buttons > 0x1F) __builtin_trap();
    if (!std::isfinite(state.scroll_remainder[0]) || !std::isfinite(state.scroll_remainder[1])) __builtin_trap();
    in = in.subspan(2 + len);
  }
  poster.fail_next = false;
  if (!state.sync_held({}, 0)) __builtin_trap();
  if (!state.held_keys.empty() || state.held_buttons != 0) __builtin_trap();
  return 0;
}
