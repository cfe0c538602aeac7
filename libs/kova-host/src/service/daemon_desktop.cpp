/*
 * Serves one session's desktop by passing its operations to the agent that holds the console.
 * bound() decides whether this desktop may use the current holder, and the other calls build on
 * it: requests with an answer go through ask_holder, while input and voice playback are put
 * straight into the agent's queue without a step on the hub. System audio and the microphone
 * remember the lease they were switched on under, so that switching off reaches the same agent
 * after the console has changed hands. The constructor registers the desktop with the hub, and the
 * destructor releases what is still on.
 */
#include "kova_host/service/daemon_desktop.hpp"

#include <cmath>

#include <fmt/format.h>

#include "kova/v1/command.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/input.kova.hpp"
#include "kova_host/service/agents.hpp"
#include "kova_host/service/audio.hpp"
#include "kova_host/service/console.hpp"
#include "kova_host/service/displays.hpp"
#include "kova_host/service/voice.hpp"
#include "kova_host/worker/client.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/task.hpp"

namespace kova_host::service {

namespace {

using kova_session::HostError;
const kova_rt::log::Logger kDesktopLog("kova_host::service::daemon_desktop");

kova_wire::compact::Bytes bytes_of(const std::string& s) { return kova_wire::compact::Bytes(s.begin(), s.end()); }

kova_session::SharedBytes shared(kova_wire::compact::Bytes bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Any refused try_send becomes Busy; the cause is not told apart.
std::expected<void, HostError> queued(bool sent) {
  if (!sent) return std::unexpected(HostError(HostError::Kind::Busy));
  return {};
}

using AudioResult = std::expected<std::optional<kova_session::AudioFeed>, HostError>;

}  // namespace

// Refuses with NoConsoleUser when there is no holder, or when the holder's session is not the one
// this desktop was made for and the hub does not follow the console. A desktop made for user 501
// thus stops working once user 502 takes over, unless following is on. The returned pointer keeps
// the route alive for the caller, even if the binding moves on meanwhile.
std::expected<std::shared_ptr<const HolderRoute>, HostError> DaemonDesktop::bound() const {
  auto route = binding_->route();
  if (!route) return std::unexpected(HostError(HostError::Kind::NoConsoleUser));
  if (!(route->holder.session == snapshot_) && !hub_->console_follow()) {
    return std::unexpected(HostError(HostError::Kind::NoConsoleUser));
  }
  return route;
}

// Gives the two ids as they are now. The console can change hands before they are used, which is
// why AgentHub::start_stream compares them with the holder again on the strand.
std::expected<console::HolderAgent, HostError> DaemonDesktop::holder() const {
  const auto route = bound();
  if (!route) return std::unexpected(route.error());
  return console::HolderAgent{(*route)->holder.agent_id, (*route)->holder.lease_id};
}

boost::asio::awaitable<std::expected<kova_wire::compact::Bytes, HostError>> DaemonDesktop::ask_holder(
    msg::AgentRequest request, kova_rt::Duration limit) {
  auto serving = holder();
  if (!serving) co_return std::unexpected(serving.error());
  co_return co_await agents::request_for_holder(hub_, *serving, limit, std::move(request));
}

// Queues what `make` builds from the holder's lease id for the agent this
// desktop is bound to, without waiting and without a step on the hub.
template <class Make>
std::expected<void, HostError> DaemonDesktop::queue_for_holder(Make make) {
  const auto route = bound();
  if (!route) return std::unexpected(route.error());
  auto& queue = (*route)->queue;  // mutable: its try_send is safe on the shared route
  if (!queue) return std::unexpected(HostError(HostError::Kind::Busy));
  // `make` runs after the checks above, so a desktop without a route or queue does no conversion
  // work. When try_send itself refuses, the message is already built and is lost; there is no
  // retry here.
  return queued(queue->try_send(msg::ServiceMessage(make((*route)->holder.lease_id))).has_value());
}

// Builds a fresh command from the id and the accepted operation instead of passing on the caller's
// message, so the agent receives just what was chosen here. Refusals are Unsupported with a text
// that gives the reason.
std::expected<kova_wire::compact::Bytes, HostError> encode_host_command(const kova::v1::HostCommand& command) {
  using Case = kova::v1::HostCommand::OpCase;
  auto refuse = [](std::string text) { return std::unexpected(HostError(HostError::Kind::Unsupported, std::move(text))); };
  kova::v1::HostCommand served;
  served.set_id(command.id());
  switch (command.op_case()) {
    case Case::kNotSet: return refuse("empty command");
    case Case::kPower:
      if (command.power() == kova::v1::PowerAction::POWER_ACTION_SECURE_ATTENTION) {
        return refuse("Ctrl+Alt+Del is Windows-only");
      }
      served.set_power(command.power());
      break;
    case Case::kPrivacyMode:
    case Case::kBlockInput: return refuse("privacy curtain not offered until its probe passes (host.md §8)");
    case Case::kTypeOsPassword: served.set_type_os_password(command.type_os_password()); break;
    case Case::kElevate: return refuse("no elevation on macOS");
    case Case::kSwitchUserSession: return refuse("v1 hosts serve the console only");
  }
  return bytes_of(served.encode(kova_wire::Profile::Strict));
}

// Scales to 16 bits, cutting toward zero: 0.5 gives 16383.5 and so 16383, 2.0 is held to 1.0 and
// gives 32767, and -1.0 gives -32767, so -32768 does not occur. NaN is taken out first because it
// passes through std::clamp unchanged, and converting it to an integer is undefined.
std::int16_t voice_sample(float sample) {
  if (std::isnan(sample)) return 0;
  const float clamped = std::clamp(sample, -1.0f, 1.0f);
  return static_cast<std::int16_t>(std::trunc(clamped * 32767.0f));
}

DaemonDesktop::DaemonDesktop(std::shared_ptr<AgentHub> hub, GuiSession snapshot,
                                       std::uint64_t services_id)
    : hub_(std::move(hub)),
      snapshot_(std::move(snapshot)),
      services_id_(services_id) {
  // Binding from the hub's current route lets calls made right after construction work before the
  // posted open_desktop has run. The hub is given a weak pointer, so it does not keep the binding
  // alive after the desktop.
  binding_->bind(hub_->holder_route());
  hub_->post([id = binding_id_, binding = std::weak_ptr<DesktopBinding>(binding_)](AgentHub& hub) mutable {
    hub.open_desktop(id, std::move(binding));
  });
}

DaemonDesktop::~DaemonDesktop() {
  // The step may run after this object is gone, so it captures copies of the binding id and the
  // microphone lease and not `this`.
  hub_->post([id = binding_id_, microphone = microphone_](AgentHub& hub) {
    hub.close_desktop(id);
    if (microphone) (void)hub.update_microphone_users(microphone->agent_id, microphone->lease_id, false);
  });
  // Leaving the audio lease may have to wait for the agent, which a destructor cannot do, so a
  // detached task takes over with its own copies. set_system_audio stores runtime_ before it sets
  // audio_, so an executor is at hand whenever there is audio to clean up.
  if (audio_) {
    if (!runtime_) {
      kDesktopLog.warn("audio cleanup requires the host runtime: no runtime is running on this thread");
      return;
    }
    kova_rt::spawn(*runtime_, audio::cleanup_subscription(hub_, audio_->agent_id, audio_->lease_id, services_id_),
                   "audio-cleanup")
        .detach();
  }
}

boost::asio::awaitable<std::expected<kova_session::DisplayStreamHandle, HostError>>
DaemonDesktop::start_display_capture(kova_session::DisplayStreamRequest request) {
  auto serving = holder();
  if (!serving) co_return std::unexpected(serving.error());
  co_return co_await displays::start_display_capture(hub_, snapshot_, *serving, std::move(request));
}

// The viewer's events go to the agent as the viewer encoded them (the
// session decoded and checked them once): nothing is decoded or encoded
// again on the way.
std::expected<void, HostError> DaemonDesktop::try_send_input_batch(
    std::uint32_t, std::vector<kova_session::EncodedInputEvent> events,
    std::optional<kova_session::InputPointer> pointer) {
  std::optional<msg::PointerPosition> position;
  if (pointer) position = msg::PointerPosition{pointer->x, pointer->y, pointer->buttons};
  return queue_for_holder([&](std::uint64_t lease) {
    return msg::InputBatch{lease, std::move(events), position};
  });
}

// Unlike try_send_input_batch, this waits for room in the agent's queue instead of answering Busy.
// The pointer position is not used: the batch goes out without one.
boost::asio::awaitable<std::expected<void, HostError>> DaemonDesktop::send_input_batch(
    std::uint32_t, std::vector<kova_session::EncodedInputEvent> events, std::optional<kova_session::InputPointer>) {
  const auto route = bound();
  if (!route) co_return std::unexpected(route.error());
  if (!(*route)->queue) co_return std::unexpected(HostError(HostError::Kind::NoConsoleUser));
  auto queue = *(*route)->queue;
  // Named first: a temporary in a co_await argument is destroyed twice by this compiler.
  msg::ServiceMessage batch = msg::InputBatch{(*route)->holder.lease_id, std::move(events), std::nullopt};
  auto sent = co_await queue.send(std::move(batch));
  // A full queue makes the send wait, so a failure here means that the receiving end is gone; the
  // caller sees it as a lost console user.
  if (!sent) co_return std::unexpected(HostError(HostError::Kind::NoConsoleUser));
  co_return std::expected<void, HostError>{};
}

boost::asio::awaitable<std::expected<kova_session::SharedBytes, HostError>> DaemonDesktop::read_clipboard(
    std::vector<std::uint8_t> format) {
  msg::AgentRequest request = msg::ReadClipboard{std::string(format.begin(), format.end())};
  auto r = co_await ask_holder(std::move(request), kClipboardTimeout);
  if (!r) co_return std::unexpected(r.error());
  co_return shared(std::move(*r));
}

boost::asio::awaitable<std::expected<void, HostError>> DaemonDesktop::write_clipboard(
    std::vector<kova_session::ClipboardEntry> entries) {
  msg::WriteClipboard request;
  for (auto& e : entries) {
    // An entry without data is sent as an empty item, not dropped. The data is copied because the
    // entry holds it through a pointer that others may share.
    request.items.push_back(
        msg::ClipboardItem{std::move(e.format), e.data ? kova_wire::compact::Bytes(*e.data) : kova_wire::compact::Bytes{}});
  }
  msg::AgentRequest wrapped = std::move(request);
  auto r = co_await ask_holder(std::move(wrapped), kClipboardTimeout);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, HostError>{};
}

boost::asio::awaitable<std::expected<void, HostError>> DaemonDesktop::host_command(
    const kova::v1::HostCommand& command) {
  // Checked before the holder is looked up, so an unsupported command is reported as such even
  // when nobody holds the console.
  auto encoded = encode_host_command(command);
  if (!encoded) co_return std::unexpected(encoded.error());
  msg::AgentRequest request = msg::HostCommand{std::move(*encoded)};
  auto r = co_await ask_holder(std::move(request), kAgentRequestTimeout);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, HostError>{};
}

boost::asio::awaitable<std::expected<kova_session::SharedBytes, HostError>> DaemonDesktop::take_screenshot(
    std::uint32_t display) {
  msg::AgentRequest request = msg::Screenshot{display};
  auto r = co_await ask_holder(std::move(request), kAgentRequestTimeout);
  if (!r) co_return std::unexpected(r.error());
  co_return shared(std::move(*r));
}

boost::asio::awaitable<std::expected<void, HostError>> DaemonDesktop::set_display_mode(
    const kova::v1::SetDisplayMode& mode) {
  msg::AgentRequest request = msg::SetDisplayMode{bytes_of(mode.encode(kova_wire::Profile::Strict))};
  auto r = co_await ask_holder(std::move(request), kAgentRequestTimeout);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, HostError>{};
}

// The lock keeps calls from overlapping, since audio_ is read and written around several awaits.
// audio_ is cleared after a successful leave and set after a successful join; a failed leave keeps
// the old lease on record for another attempt. Switching on again under the same lease finds the
// membership in place and just yields a new feed.
boost::asio::awaitable<AudioResult> DaemonDesktop::set_system_audio(bool on) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto guard = co_await audio_m_.lock();
  runtime_ = ex;
  if (!on) {
    if (!audio_) co_return AudioResult{std::nullopt};
    auto off = co_await audio::run_lease(hub_, audio_->agent_id, audio_->lease_id, services_id_, false);
    if (!off) co_return std::unexpected(off.error());
    audio_.reset();
    co_return AudioResult{std::nullopt};
  }
  const auto serving = holder();
  if (!serving) co_return std::unexpected(serving.error());
  const AgentLease wanted{serving->agent_id, serving->lease_id};
  // The console has moved since audio was switched on, say from agent 4 to agent 5. The old lease
  // is left first, because audio_ can remember one lease and the destructor would not clean up the
  // other.
  if (audio_ && *audio_ != wanted) {
    auto off = co_await audio::run_lease(hub_, audio_->agent_id, audio_->lease_id, services_id_, false);
    if (!off) co_return std::unexpected(off.error());
    audio_.reset();
  }
  // Subscribed before capture starts, so that no block of it is missed.
  auto blocks = hub_->subscribe_system_audio();
  // Taken before the start as well: a capture that fails before the forwarder runs is still
  // reported to it.
  auto failures = hub_->subscribe_audio_failures();
  auto joined = co_await audio::run_lease(hub_, wanted.agent_id, wanted.lease_id, services_id_, true);
  if (!joined) co_return std::unexpected(joined.error());
  audio_ = wanted;
  auto [tx, rx] = kova_rt::mpsc::channel<kova_session::AudioBlock>(kSessionAudioQueue);
  // Nothing keeps a handle to this task. It ends by itself once the session drops `rx`, at the
  // next block or failure it sees.
  kova_rt::spawn(ex, audio::forward_audio(std::move(blocks), std::move(failures), std::move(tx), wanted.agent_id),
                 "audio-forward")
      .detach();
  co_return AudioResult{std::move(rx)};
}

boost::asio::awaitable<std::expected<std::optional<kova_session::AudioFeed>, HostError>>
DaemonDesktop::voice_capture(bool on) {
  using VoiceResult = std::expected<std::optional<kova_session::AudioFeed>, HostError>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto guard = co_await microphone_m_.lock();
  if (!on) {
    // The record is emptied before the await, so neither a second switch-off nor the destructor
    // releases the same use again.
    if (auto use = std::exchange(microphone_, std::nullopt)) {
      auto off = [use = *use](AgentHub& hub) { (void)hub.update_microphone_users(use.agent_id, use.lease_id, false); };
      co_await hub_->call(std::move(off));
    }
    co_return VoiceResult{std::nullopt};
  }
  const auto serving = holder();
  if (!serving) co_return std::unexpected(serving.error());
  auto [tx, rx] = kova_rt::mpsc::channel<kova_session::AudioBlock>(kSessionMicrophoneQueue);
  kova_rt::spawn(ex, voice::relay_microphone(hub_->subscribe_microphone(), tx), "microphone-relay").detach();
  // A desktop counts as one microphone user however often it is switched on: a repeated call adds
  // a relay and a feed but no second use, and a single switch-off balances it.
  if (!microphone_) {
    const AgentLease use{serving->agent_id, serving->lease_id};
    auto switch_on = [use](AgentHub& hub) { return hub.update_microphone_users(use.agent_id, use.lease_id, true); };
    if (!co_await hub_->call(std::move(switch_on))) {
      // The relay was started before the switch, so it already has this channel; closing it shows
      // the relay that nobody will read.
      rx.close();
      co_return std::unexpected(HostError(HostError::Kind::Busy));
    }
    microphone_ = use;
  }
  co_return VoiceResult{std::move(rx)};
}

std::expected<void, HostError> DaemonDesktop::voice_playback(std::span<const float> samples) {
  // The samples are converted into the message during the call, so the caller's span need not
  // outlive it.
  return queue_for_holder([&](std::uint64_t lease) {
    msg::VoiceOut out{lease, {}};
    out.samples.reserve(samples.size());
    for (float s : samples) out.samples.push_back(voice_sample(s));
    return out;
  });
}

namespace {

// The client of `uid`'s worker as the hub last published it; null when that
// user has none.
std::shared_ptr<worker::WorkerClient> user_worker(const AgentHub& hub, std::uint32_t uid) {
  // `links` must stay in scope while `it` is read, as the iterator points into the map it holds.
  const auto links = hub.worker_links();
  auto it = links->find(uid);
  if (it == links->end()) return nullptr;
  return std::make_shared<worker::WorkerClient>(it->second.endpoint, it->second.link_key);
}

}  // namespace

// Goes by the session the desktop was made for, not by the current holder, also when the hub
// follows the console.
std::shared_ptr<worker::WorkerClient> DaemonDesktop::worker_client() { return user_worker(*hub_, snapshot_.uid); }

std::shared_ptr<kova_session::FileWorker> DaemonDesktop::file_worker() {
  // The lookup is passed as a function, so a worker that appears or is replaced later can be
  // found. It captures the hub and the uid by value and so does not depend on this desktop's
  // lifetime.
  return worker::session_file_worker([hub = hub_, uid = snapshot_.uid] { return user_worker(*hub, uid); });
}

std::shared_ptr<kova_session::WorkerLink> DaemonDesktop::worker_link() {
  // Resolved once, unlike in file_worker: without a worker at this moment the caller gets null.
  auto worker = worker_client();
  if (!worker) return nullptr;
  return worker::session_worker_link(std::move(worker));
}

// Gives null when nobody holds the console. The fresh id from the hub becomes the desktop's
// services id, which tells its audio subscription from those of other desktops on the same lease.
std::unique_ptr<DaemonDesktop> make_desktop(const std::shared_ptr<AgentHub>& hub) {
  const auto holder = console_holder(*hub);
  if (!holder) return nullptr;
  return std::make_unique<DaemonDesktop>(hub, holder->session, hub->next_id());
}

}  // namespace kova_host::service
