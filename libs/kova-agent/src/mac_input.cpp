// MacPlatform: input injection over the injector of the
// platform layer. Lock order: the layout watch (only to record a pointer
// position, released at once), then the injector slot, then its state.
#include "kova/v1/input.kova.hpp"
#include "kova_agent/mac_platform.hpp"

namespace kova_agent {
namespace {

namespace inject = kova_host_macos::inject;

// Steady time for click counting when the platform was given no clock. Only
// now() is read; it arms no timers.
class SteadyNow final : public kova_rt::Clock {
 public:
  kova_rt::Instant now() const override { return std::chrono::steady_clock::now(); }
  kova_rt::WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  TimerId schedule(kova_rt::Instant, std::function<void()>) override { return 0; }
  void cancel(TimerId) override {}
  std::unique_ptr<kova_rt::ClockTimer> make_timer(std::function<void()>) override { return nullptr; }
};

}  // namespace

// The fallback is static because the injector is created with this reference and may use it later.
// It is built on first use, which the language makes thread-safe.
const kova_rt::Clock& MacPlatform::input_clock() const {
  static SteadyNow steady;
  return ports_.clock ? *ports_.clock : steady;
}

// Creates the injector on first need; the caller must hold injector_mu_. A failure leaves the slot
// empty, so the next call tries again. Without a display port the injector starts with an empty
// display list.
std::optional<kova_host_macos::AgentError> MacPlatform::ensure_injector() {
  if (injector_) return std::nullopt;
  if (!ports_.poster) return kova_host_macos::AgentError::not_implemented();
  std::vector<kova_host_macos::display::ActiveDisplay> displays;
  if (display_port_) displays = kova_host_macos::display::active_displays(*display_port_);
  auto made = inject::Injector::create(ports_.poster, std::move(displays), input_clock());
  if (!made) return made.error();
  injector_ = std::move(*made);
  return std::nullopt;
}

// The slot stays locked while f runs, so input from several threads is applied one call at a time.
// f must not come back here or call release_held_keys, which take the same lock.
std::expected<void, kova_host_macos::AgentError> MacPlatform::use_injector(
    const std::function<inject::InjectResult(inject::InjectState&)>& f) {
  std::lock_guard slot(injector_mu_);
  if (auto error = ensure_injector()) return std::unexpected(std::move(*error));
  return injector_->with_state([&](inject::InjectState& state) { return f(state); });
}

std::expected<void, AgentError> MacPlatform::inject_input(const kova::v1::InputEvent& event) {
  if (event.has_button()) {
    // The position is noted even if the injection is refused below. This lock ends with the block,
    // before the injector slot is locked.
    std::lock_guard watch(layout_mu_);
    layout_.record_pointer(inject::PixelPoint{event.button().x(), event.button().y()});
  }
  // Asked for each event, so a permission changed while the agent runs takes effect with the next
  // one.
  if (!accessibility_trusted()) return std::unexpected(AgentError::failed(std::string(kAccessibilityOff)));
  auto done = use_injector([&](inject::InjectState& state) { return state.apply(event); });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<void, AgentError> MacPlatform::inject_pointer(std::int32_t x, std::int32_t y, std::uint32_t) {
  {
    std::lock_guard watch(layout_mu_);
    layout_.record_pointer(inject::PixelPoint{x, y});
  }
  if (!accessibility_trusted()) return std::unexpected(AgentError::failed(std::string(kAccessibilityOff)));
  auto done = use_injector([&](inject::InjectState& state) { return state.pointer(x, y); });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// Takes the complete wanted state, not a change. Keys missing from the list are therefore handed
// over as no longer held, and an empty list with buttons 0 asks for nothing to be held.
void MacPlatform::sync_held_keys(std::vector<std::uint32_t> keys, std::uint32_t buttons) {
  if (!accessibility_trusted()) return;
  std::vector<std::uint16_t> wanted;
  wanted.reserve(keys.size());
  for (const std::uint32_t usage : keys) {
    // A usage without a key code is left out, and the other keys are still synchronised.
    if (auto code = inject::key_code_for_usage(usage)) wanted.push_back(*code);
  }
  // Errors are dropped: the next sync or release tries again.
  (void)use_injector([&](inject::InjectState& state) { return state.sync_held(wanted, buttons); });
}

// Does not create an injector: without one, this object has pressed nothing that needs releasing.
// Unlike sync_held_keys it skips the accessibility check and tries in any case.
void MacPlatform::release_held_keys() {
  std::lock_guard slot(injector_mu_);
  if (!injector_) return;
  (void)injector_->with_state([](inject::InjectState& state) { return state.sync_held({}, 0); });
}

// Fills only hooks that are unset and whose port exists. Existing hooks are kept, and a hook
// without its port stays empty, so callers have to check. The lambdas hold this and must not be
// called after the platform is destroyed.
void MacPlatform::default_host_hooks() {
  HostCommandHooks& host = ports_.host;
  if (!host.lock_shortcut && ports_.poster) {
    host.lock_shortcut = [this] {
      return use_injector([](inject::InjectState& state) { return state.lock_shortcut(); });
    };
  }
  if (!host.post_text && ports_.poster) {
    host.post_text = [this](const std::string& text) -> std::expected<void, AgentError> {
      // Converted before the injector is locked, so invalid text posts nothing, not even its valid
      // beginning.
      const auto units = inject::utf8_to_utf16(text);
      if (!units) return std::unexpected(AgentError::failed("the text is not valid UTF-8"));
      return use_injector([&](inject::InjectState& state) { return state.post_text(*units); });
    };
  }
  if (!host.power_action && ports_.commands) {
    host.power_action = [this](std::int32_t action, std::uint32_t) { return power(action); };
  }
  if (!host.screen_locked && ports_.session) {
    host.screen_locked = [this] { return current_session().screen_locked; };
  }
}

}  // namespace kova_agent
