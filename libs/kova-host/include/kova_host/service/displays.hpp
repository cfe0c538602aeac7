// The display service: display captures started at the holder's agent for a
// session, the stream control task that forwards the session's commands, and
// the session's view of the host's displays.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kova_host/service/console.hpp"
#include "kova_host/service/hub.hpp"

namespace kova_host::service {

// The session's view of a kept layout.
kova_session::HostDisplayLayout to_host_layout(const kova::v1::DisplayLayout& layout);

}  // namespace kova_host::service

namespace kova_host::service::displays {

inline constexpr std::uint64_t kDefaultStartWaitMs = 15'000;
inline constexpr std::uint32_t kMaxFrameRate = 240;
inline constexpr std::uint32_t kMinBitrate = 100'000;
// Pipeline statistics older than this are not reported.

// The wait for a start-up report from KOVA_HOST_START_WAIT_MS's value
// (null: unset): a decimal count of milliseconds with an optional leading
// "+"; anything else, or a value beyond 64 bits, gives the default.
std::uint64_t start_wait_ms(const char* value);
// now + wait; a sum beyond the clock gives now + 30 years.
kova_rt::Instant start_deadline(kova_rt::Instant now, std::uint64_t wait_ms);

// The limits of a lossless screen stream from the viewer's screen caps.
msg::ScreenLimits screen_limits(const kova::v1::ScreenCaps& caps, std::uint8_t frame_byte);
// The StartStream body of `request` as stream `id` at `epoch`.
msg::StreamConfig build_start_stream(const kova_session::DisplayStreamRequest& request, std::uint8_t id,
                                     std::uint32_t epoch);

// Starts a capture at `holder` for a session made while `snapshot` held the
// console.
boost::asio::awaitable<std::expected<kova_session::DisplayStreamHandle, kova_session::HostError>>
start_display_capture(std::shared_ptr<AgentHub> hub, GuiSession snapshot, console::HolderAgent holder,
                      kova_session::DisplayStreamRequest request);

// Forwards a running stream's commands to whichever agent holds the console;
// ends the stream when the commands end or a stop comes.
boost::asio::awaitable<void> stream_control(std::shared_ptr<AgentHub> hub,
                                            kova_rt::mpsc::Receiver<kova_session::DisplayStreamCommand> commands,
                                            std::uint8_t id);

// The kept layout and the freshest pipeline statistics.
class HubDisplayService final : public kova_session::DisplayService {
 public:
  explicit HubDisplayService(std::shared_ptr<AgentHub> hub) : hub_(std::move(hub)) {}
  kova_session::HostDisplayLayout current_layout() override;
  kova_session::DisplayPipelineStats pipeline_stats() override;

 private:
  std::shared_ptr<AgentHub> hub_;
};

}  // namespace kova_host::service::displays
