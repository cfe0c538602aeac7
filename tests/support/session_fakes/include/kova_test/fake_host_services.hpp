// In-memory stand-ins for the services a session drives: the console user's
// host services, the host context, the display service, the flow controller
// and the display pipeline's stream operations. Each records what it was
// asked, in order, so a test can check both the calls and their sequence.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kova_rt/mpsc.hpp"
#include "kova_session/media/display_capture.hpp"
#include "kova_session/media/display_service.hpp"
#include "kova_session/media/flow_controller.hpp"
#include "kova_session/host/host_context.hpp"
#include "kova_session/host/host_services.hpp"
#include "kova_session/media/session_media.hpp"

namespace kova_test {

class FakeHostServices final : public kova_session::HostServices {
 public:
  FakeHostServices() {
    auto [tx, rx] = kova_rt::mpsc::unbounded_channel<int>();
    gate_tx_.emplace(std::move(tx));
    gate_rx_.emplace(std::move(rx));
  }

  // Every set_audio_capture argument, in call order (recorded on entry).
  std::vector<bool> audio_calls;
  // Answers of set_audio_capture; success when unset.
  std::optional<kova_session::HostError> audio_error;
  // While set, each set_audio_capture waits for one release_audio().
  bool hold_audio = false;
  void release_audio() { (void)gate_tx_->try_send(1); }

  // The stand-in for the host's system-audio capture: a test publishes
  // blocks here; none means the host has no capture.
  std::optional<kova_rt::broadcast::Sender<kova_session::SystemAudioBlock>> audio_feed;

  std::vector<std::pair<std::uint32_t, std::vector<kova::v1::InputEvent>>> inputs;
  std::optional<kova_session::InputError> input_error;
  std::map<std::string, std::shared_ptr<kova_session::TerminalService>> terminals;

  boost::asio::awaitable<std::expected<void, kova_session::InputError>> send_input(
      std::uint32_t lease, std::vector<kova::v1::InputEvent> events) override {
    inputs.emplace_back(lease, std::move(events));
    if (input_error) co_return std::unexpected(*input_error);
    co_return std::expected<void, kova_session::InputError>{};
  }

  // Every capture request, in call order; no capture starts here.
  std::vector<kova_session::DisplayStreamRequest> capture_requests;

  boost::asio::awaitable<std::expected<kova_session::DisplayStreamHandle, kova_session::HostError>>
  start_display_capture(kova_session::DisplayStreamRequest request) override {
    capture_requests.push_back(std::move(request));
    co_return std::unexpected(kova_session::HostError(kova_session::HostError::Kind::NotImplemented));
  }

  boost::asio::awaitable<std::expected<void, kova_session::HostError>> set_audio_capture(bool on) override {
    audio_calls.push_back(on);
    if (hold_audio) (void)co_await gate_rx_->recv();
    if (audio_error) co_return std::unexpected(*audio_error);
    co_return std::expected<void, kova_session::HostError>{};
  }

  std::optional<kova_rt::broadcast::Receiver<kova_session::SystemAudioBlock>> system_audio() override {
    if (!audio_feed) return std::nullopt;
    return audio_feed->subscribe();
  }

  std::shared_ptr<kova_session::TerminalService> terminal_service(const std::string& user) override {
    auto it = terminals.find(user);
    return it == terminals.end() ? nullptr : it->second;
  }

 private:
  std::optional<kova_rt::mpsc::Sender<int>> gate_tx_;
  std::optional<kova_rt::mpsc::Receiver<int>> gate_rx_;
};

class FakeHostContext final : public kova_session::HostContext {
 public:
  std::shared_ptr<kova_session::HostServices> services;  // null: no console user
  std::shared_ptr<kova_session::HostServices> host_services() override { return services; }
};

class FakeDisplayService final : public kova_session::DisplayService {
 public:
  kova_session::HostDisplayLayout layout;
  int layout_requests = 0;
  kova_session::HostDisplayLayout current_layout() override {
    ++layout_requests;
    return layout;
  }
  kova_session::DisplayPipelineStats pipeline;
  kova_session::DisplayPipelineStats pipeline_stats() override { return pipeline; }
};

// A flow controller whose queued datagrams all fall due at `due` (none:
// at once), and which records what the session fed it.
class FakeFlowController final : public kova_session::FlowController {
 public:
  std::vector<std::uint32_t> frame_rate_caps;
  std::vector<bool> low_latency;
  std::vector<std::size_t> max_datagram_sizes;
  std::deque<std::vector<std::uint8_t>> queued;
  std::optional<kova_rt::Instant> due;
  std::vector<std::vector<std::uint8_t>> acks;
  std::vector<kova_session::FlowEncoderEvent> encoder_events;
  std::size_t ticks = 0;
  std::vector<std::uint64_t> acked;
  std::optional<std::uint64_t> rate;
  kova_session::FlowStats figures;

  void set_frame_rate_cap(std::uint32_t fps) override { frame_rate_caps.push_back(fps); }
  void set_low_latency(bool on) override { low_latency.push_back(on); }
  void set_max_datagram_size(std::size_t bytes) override { max_datagram_sizes.push_back(bytes); }
  std::optional<kova_rt::Instant> next_deadline() override {
    if (queued.empty()) return std::nullopt;
    return due ? due : std::optional(kova_rt::Instant{});
  }
  std::optional<std::vector<std::uint8_t>> next_datagram(kova_rt::Instant now) override {
    if (queued.empty() || (due && now < *due)) return std::nullopt;
    auto d = std::move(queued.front());
    queued.pop_front();
    return d;
  }
  std::vector<std::uint8_t> on_input_ack(std::vector<std::uint8_t> ack, kova_rt::Instant) override {
    acks.push_back(ack);
    return ack;
  }
  std::vector<kova_session::FlowEncoderEvent> take_encoder_events() override { return std::exchange(encoder_events, {}); }
  void on_tick(const kova_session::LinkRoute&, const kova_session::LinkStats&, std::size_t, kova_rt::Instant) override {
    ++ticks;
  }
  void on_acked(std::uint64_t bytes, kova_rt::Instant) override { acked.push_back(bytes); }
  std::optional<std::uint64_t> send_rate() override { return rate; }
  kova_session::FlowStats stats() override { return figures; }
};

// The display pipeline's operations, acting on the session's table the way
// the real ones do where a caller can see it (stops take entries out, starts
// become pending) and logging each call as a short line:
// "load", "target", "stop 7", "run 7", "mode 7 tiles", "mode 7 video",
// "sync".
class FakeDisplayStreams final : public kova_session::DisplayStreams {
 public:
  std::vector<std::string> calls;
  std::function<bool(std::uint32_t w, std::uint32_t h)> fits = [](std::uint32_t, std::uint32_t) { return false; };
  std::function<bool(std::uint32_t w, std::uint32_t h)> picks_tiles = [](std::uint32_t, std::uint32_t) {
    return false;
  };
  // The sizes tiles_fit was asked about.
  std::vector<kova_session::PixelSize> sizes;

  void update_video_load(kova_session::SessionMedia&) override { calls.emplace_back("load"); }
  void update_video_target(kova_session::SessionMedia&) override { calls.emplace_back("target"); }
  bool tiles_fit(kova_session::SessionMedia&, std::uint32_t w, std::uint32_t h) override {
    sizes.push_back({w, h});
    return fits(w, h);
  }
  kova_session::ModeChoice choose_mode(kova_session::SessionMedia&, std::uint32_t w, std::uint32_t h) override {
    return {picks_tiles(w, h), std::nullopt};
  }
  void set_mode(kova_session::SessionMedia& s, std::uint32_t display, std::uint8_t, bool tiles,
                const kova_session::HostDisplayLayout&) override {
    calls.push_back("mode " + std::to_string(display) + (tiles ? " tiles" : " video"));
    if (auto* e = s.streams.find(display)) e->change_pending = true;
  }
  void stop_stream(kova_session::SessionMedia& s, std::uint32_t display) override {
    calls.push_back("stop " + std::to_string(display));
    std::erase_if(s.streams.pending_starts, [&](const auto& p) { return p.display == display; });
    std::erase_if(s.streams.entries, [&](const auto& e) { return e.display == display; });
  }
  void run_display_stream(kova_session::SessionMedia& s, std::uint32_t display, const kova_session::HostDisplayLayout&,
                          std::optional<bool>) override {
    calls.push_back("run " + std::to_string(display));
    kova_session::PendingDisplayStart p;
    p.display = display;
    s.streams.pending_starts.push_back(p);
  }
  void sync_streams(kova_session::SessionMedia&, const kova_session::HostDisplayLayout&) override {
    calls.emplace_back("sync");
  }
  void on_displays_changed(kova_session::SessionMedia&, const kova_session::HostDisplayLayout& layout) override {
    calls.push_back("layout " + std::to_string(layout.generation));
  }
  void reset_streams(kova_session::SessionMedia& s) override {
    calls.emplace_back("reset");
    s.streams.entries.clear();
    s.streams.pending_starts.clear();
  }
  void schedule_capture_restart(kova_session::SessionMedia&, std::uint32_t display) override {
    calls.push_back("restart " + std::to_string(display));
  }
  // Whether a failed start is retried.
  bool retries = false;
  bool retry_start(kova_session::SessionMedia&, std::uint32_t display, const kova_session::HostError&) override {
    calls.push_back("retry " + std::to_string(display));
    return retries;
  }
  void apply_encode_size(kova_session::SessionMedia&, kova_rt::Instant) override { ++encode_size_calls; }
  std::size_t encode_size_calls = 0;
  void restart_with_chroma(kova_session::SessionMedia&, bool on) override {
    calls.push_back(on ? "chroma 444" : "chroma 420");
  }
  std::uint64_t pixels = 1920 * 1080;
  std::uint64_t video_pixels(kova_session::SessionMedia&) override { return pixels; }
  bool start_finished(kova_session::SessionMedia& s, kova_session::DisplayStartOutcome& r) override {
    calls.push_back("started " + std::to_string(r.display));
    std::erase_if(s.streams.pending_starts, [&](const auto& p) { return p.display == r.display; });
    return r.outcome.has_value();
  }
};

}  // namespace kova_test
