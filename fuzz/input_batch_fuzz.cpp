// Arbitrary INPUT bodies into one InputState, with the agent refusing some
// deliveries and time moving between batches: the state stays bounded and
// the host's held sets follow what the agent took.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>

#include "kova_session/input/input_state.hpp"
#include "kova_wire/message.hpp"

namespace {

struct Sink final : kova_session::InputSink {
  bool busy = false;
  std::set<std::uint32_t> keys;
  std::uint32_t buttons = 0;
  std::expected<void, kova_session::HostError> deliver(std::uint32_t, std::vector<kova_session::EncodedInputEvent> events,
                                                       std::optional<kova_session::InputPointer>) override {
    if (busy) return std::unexpected(kova_session::HostError(kova_session::HostError::Kind::Busy));
    for (const auto& bytes : events) {
      // The events go to the agent as the viewer encoded them: each must
      // still decode on its own.
      auto decoded = kova::v1::InputEvent::decode(kova_wire::as_chars(bytes), kova_wire::Profile::Strict);
      if (!decoded) __builtin_trap();
      const auto& e = *decoded;
      if (e.has_key()) e.key().down() ? (void)keys.insert(e.key().usage()) : (void)keys.erase(e.key().usage());
      if (e.has_button() && e.button().button() < 32) {
        const std::uint32_t bit = 1u << e.button().button();
        buttons = e.button().down() ? (buttons | bit) : (buttons & ~bit);
      }
    }
    return {};
  }
  void input_reset(std::uint32_t) override {}
  void count(std::string_view) override {}
  void touch(kova_rt::Instant) override {}
};

}  // namespace

// Each record: a control byte (bit 0 refuses the delivery, bit 1 toggles
// whether input is allowed, bits 2-7 advance time in 50 ms steps), a length
// byte, then that many bytes of body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kova_session::InputState st;
  st.input_allowed = true;
  Sink sink;
  kova_rt::Instant now{};
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    const std::uint8_t control = in[0];
    const std::size_t len = std::min<std::size_t>(in[1], in.size() - 2);
    sink.busy = control & 1;
    if (control & 2) st.input_allowed = !st.input_allowed;
    now += std::chrono::milliseconds(50 * (control >> 2));
    kova_session::handle_input_batch(st, in.subspan(2, len), now, sink);
    if (st.pending.size() > kova_session::kInputPendingMax) __builtin_trap();
    if (st.held_keys != sink.keys || st.held_buttons != sink.buttons) __builtin_trap();
    in = in.subspan(2 + len);
  }
  return 0;
}
