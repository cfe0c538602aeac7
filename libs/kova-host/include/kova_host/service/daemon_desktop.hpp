// The desktop of one viewer session in the daemon: every operation
// goes to the agent of the login session that holds the console.
//
// The hub keeps each open desktop and binds it to the holder's agent at
// every console change; each operation first checks that the holder it is
// bound to still serves this session (the holder it was made with, or any
// holder while the console follow setting is on). Input and voice are queued without waiting
// (Busy when the agent's queue is full); the agent requests wait for the
// agent's answer within their own time limits; audio and microphone hand the
// session queues of their own. Dropping the object ends what it still holds:
// its microphone use at once, its audio lease through a clean-up task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "kova_host/service/console.hpp"
#include "kova_host/service/hub.hpp"
#include "kova_rt/mutex.hpp"
#include "kova_session/host/desktop.hpp"

namespace kova_host::worker {
class WorkerClient;
}

namespace kova_host::service {

// Time limits of the agent requests.
inline constexpr kova_rt::Duration kClipboardTimeout = std::chrono::seconds(5);
inline constexpr kova_rt::Duration kAgentRequestTimeout = std::chrono::seconds(10);
// Room of a session's system audio queue and of its microphone queue.
inline constexpr std::size_t kSessionAudioQueue = 64;
inline constexpr std::size_t kSessionMicrophoneQueue = 32;

// An agent and the console lease a session is counted under.
struct AgentLease {
  std::uint64_t agent_id = 0;
  std::uint64_t lease_id = 0;
  bool operator==(const AgentLease&) const = default;
};

class DaemonDesktop final : public kova_session::Desktop {
 public:
  // `snapshot`: the holder's login session when the session was made. The
  // desktop is bound to the holder the hub last published, and registered
  // with the hub, which binds it again at each console change until it is
  // destroyed.
  DaemonDesktop(std::shared_ptr<AgentHub> hub, GuiSession snapshot, std::uint64_t services_id);
  ~DaemonDesktop() override;

  boost::asio::awaitable<std::expected<kova_session::DisplayStreamHandle, kova_session::HostError>>
  start_display_capture(kova_session::DisplayStreamRequest request) override;

  // The epoch and the pointer's seq stay with the session: the agent is
  // addressed by the holder's lease.
  std::expected<void, kova_session::HostError> try_send_input_batch(
      std::uint32_t epoch, std::vector<kova_session::EncodedInputEvent> events,
      std::optional<kova_session::InputPointer> pointer) override;
  // Waits for room in the agent's queue; the pointer state is not sent.
  boost::asio::awaitable<std::expected<void, kova_session::HostError>> send_input_batch(
      std::uint32_t epoch, std::vector<kova_session::EncodedInputEvent> events,
      std::optional<kova_session::InputPointer> pointer) override;

  boost::asio::awaitable<std::expected<kova_session::SharedBytes, kova_session::HostError>> read_clipboard(
      std::vector<std::uint8_t> format) override;
  boost::asio::awaitable<std::expected<void, kova_session::HostError>> write_clipboard(
      std::vector<kova_session::ClipboardEntry> entries) override;
  // `command` is read, not kept.
  boost::asio::awaitable<std::expected<void, kova_session::HostError>> host_command(
      const kova::v1::HostCommand& command) override;
  boost::asio::awaitable<std::expected<kova_session::SharedBytes, kova_session::HostError>> take_screenshot(
      std::uint32_t display) override;
  boost::asio::awaitable<std::expected<void, kova_session::HostError>> set_display_mode(
      const kova::v1::SetDisplayMode& mode) override;

  boost::asio::awaitable<std::expected<std::optional<kova_session::AudioFeed>, kova_session::HostError>>
  set_system_audio(bool on) override;
  // The microphone's chunks as a feed of this session's own (chunks the
  // session does not take in time are lost); the session is counted as a
  // microphone user until off or until these services are dropped.
  boost::asio::awaitable<std::expected<std::optional<kova_session::AudioFeed>, kova_session::HostError>> voice_capture(
      bool on) override;
  std::expected<void, kova_session::HostError> voice_playback(std::span<const float> block) override;

  // The worker of the snapshot's user as the session uses it (terminals),
  // or null when that user has none.
  std::shared_ptr<kova_session::WorkerLink> worker_link() override;
  // The files stream's view of that worker, named afresh at each operation.
  std::shared_ptr<kova_session::FileWorker> file_worker() override;
  // The same worker's client, with every operation.
  std::shared_ptr<worker::WorkerClient> worker_client();

 private:
  // The holder this desktop is bound to, when it serves this session.
  std::expected<std::shared_ptr<const HolderRoute>, kova_session::HostError> bound() const;
  std::expected<console::HolderAgent, kova_session::HostError> holder() const;
  // Asks the holder's agent and waits up to `limit` for its answer.
  boost::asio::awaitable<std::expected<kova_wire::compact::Bytes, kova_session::HostError>> ask_holder(
      msg::AgentRequest request, kova_rt::Duration limit);
  template <class Make>
  std::expected<void, kova_session::HostError> queue_for_holder(Make make);

  std::shared_ptr<AgentHub> hub_;
  GuiSession snapshot_;
  std::uint64_t services_id_;
  std::shared_ptr<DesktopBinding> binding_ = std::make_shared<DesktopBinding>();
  const std::uint64_t binding_id_ = hub_->next_id();  // the hub's key of it, never reused
  // The audio lease this session is counted in, and the runtime its
  // clean-up runs on.
  kova_rt::Mutex audio_m_;
  std::optional<AgentLease> audio_;
  std::optional<boost::asio::any_io_executor> runtime_;
  // The agent and lease this session is counted under as a microphone user.
  kova_rt::Mutex microphone_m_;
  std::optional<AgentLease> microphone_;
};

// The desktop of a session that starts now: none when no login session
// holds the console.
std::unique_ptr<DaemonDesktop> make_desktop(const std::shared_ptr<AgentHub>& hub);

// The served host command encoded again for the agent, or Unsupported with
// the reason this host refuses it.
std::expected<kova_wire::compact::Bytes, kova_session::HostError> encode_host_command(
    const kova::v1::HostCommand& command);

// A voice sample as the agent plays it: clamped to -1..1, scaled by 32767,
// truncated toward zero; NaN is silence.
std::int16_t voice_sample(float sample);

}  // namespace kova_host::service
