// In-memory stand-ins for the services a session drives: the console user's
// desktop, the host context, the display service, the media flow and
// the display pipeline's stream operations. Each records what it was
// asked, in order, so a test can check both the calls and their sequence.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kova/v1/command.kova.hpp"
#include "kova/v1/display.kova.hpp"
#include "kova/v1/input.kova.hpp"
#include "kova/v1/stats.kova.hpp"
#include "kova_flow/audio_writer.hpp"
#include "kova_flow/datagram.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_session/media/display_capture.hpp"
#include "kova_session/media/display_stream_table.hpp"
#include "kova_flow/media_flow.hpp"
#include "kova_session/host/host_context.hpp"
#include "kova_session/host/desktop.hpp"
#include "kova_session/media/session_media.hpp"
#include "kova_wire/message.hpp"

namespace kova_test {

// A display capture as the agent would run it, driven by the test: it emits
// encoded frames of a given size, flags and capture time, takes the stream
// commands (keeping every one in `commands`), and fails at will.
class ScriptedCapture {
 public:
  // A video stream's frames go to the request's sink, whose cell is the
  // stream's; a screen stream gets a queue and a cell of its own.
  explicit ScriptedCapture(kova_session::DisplayStreamRequest r)
      : request(std::move(r)),
        cell(request.frames ? request.frames->cell() : std::make_shared<kova_session::StreamCell>()) {
    frames_ = std::move(request.frames);
  }

  kova_session::DisplayStreamRequest request;
  std::shared_ptr<kova_session::StreamCell> cell;
  std::vector<kova_session::DisplayStreamCommand> commands;
  std::uint32_t bps = 0;  // from the last SetRate (the request's bit rate before one)
  std::uint32_t fps = 0;
  std::optional<kova_session::PixelSize> encode_size;
  bool stopped = false;
  std::uint32_t next_frame = 0;
  // What the capture reports about its video when it starts.
  kova_session::VideoStreamInfo info{.codec = 1};

  bool tiles() const { return std::holds_alternative<kova_session::ScreenCaptureSource>(request.source); }

  kova_session::DisplayStreamHandle take_handle(bool resizable) {
    bps = request.bitrate;
    fps = request.fps;
    encode_size = request.encode_size;
    auto [ctx, crx] = kova_rt::mpsc::unbounded_channel<kova_session::DisplayStreamCommand>();
    command_rx_.emplace(std::move(crx));
    if (tiles()) {
      auto [tx, rx] = kova_rt::mpsc::channel<kova_session::TileTransaction>(kova_session::kTileQueue);
      tiles_.emplace(std::move(tx));
      return kova_session::DisplayStreamHandle{std::move(rx), std::nullopt, std::move(ctx), cell};
    }
    kova_session::VideoStreamInfo reported = info;
    reported.resizable = resizable;
    return kova_session::DisplayStreamHandle{std::monostate{}, reported, std::move(ctx), cell};
  }

  // Takes the commands sent so far and obeys them: SetRate and Resize
  // change what the capture encodes, Stop ends it.
  void pump() {
    if (!command_rx_) return;
    while (auto c = command_rx_->try_recv()) {
      std::visit(
          [&]<class C>(const C& v) {
            if constexpr (std::is_same_v<C, kova_session::stream_command::SetRate>) {
              if (v.bps != 0) bps = v.bps;
              fps = v.fps;
            } else if constexpr (std::is_same_v<C, kova_session::stream_command::Resize>) {
              encode_size = v.max_size;
            } else if constexpr (std::is_same_v<C, kova_session::stream_command::Stop>) {
              end();
            }
          },
          *c);
      commands.push_back(std::move(*c));
    }
  }

  // The frame that `emit` would send next.
  kova_session::VideoFrameItem frame(std::size_t size, std::uint8_t flags, std::uint64_t capture_us) {
    kova_session::VideoFrameItem f;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(size);
    for (std::size_t i = 0; i < size; ++i) bytes->at(i) = static_cast<std::uint8_t>(next_frame * 31 + i);
    f.payload = std::move(bytes);
    f.frame_number = next_frame++;
    f.epoch = request.epoch;
    f.stream = request.frame_byte;
    f.flags.bits = flags;
    f.capture_us = capture_us;
    f.stamp = static_cast<std::uint32_t>(capture_us / 1000);
    return f;
  }

  // Queues one frame; false when the stream has ended or its queue is full.
  bool emit(std::size_t size, std::uint8_t flags, std::uint64_t capture_us) {
    pump();
    if (!frames_) return false;
    return frames_->try_send(frame(size, flags, capture_us)).has_value();
  }
  // Queues one screen transaction of a tiles stream; false when the stream
  // has ended or its queue is full.
  bool emit_tiles(kova_session::TileTransaction t) {
    pump();
    if (!tiles_) return false;
    return tiles_->try_send(std::move(t)).has_value();
  }
  // Queues one frame, waiting for room.
  boost::asio::awaitable<bool> send(kova_session::VideoFrameItem f) {
    if (!frames_) co_return false;
    co_return co_await frames_->send(std::move(f));
  }

  // The capture stops mid-stream with `reason` (none: it just ends).
  void fail(std::optional<kova_session::HostError> reason) {
    if (reason) cell->set_end_reason(std::move(*reason));
    end();
  }

 private:
  void end() {
    stopped = true;
    frames_.reset();
    tiles_.reset();
  }

  std::optional<kova_rt::mpsc::Receiver<kova_session::DisplayStreamCommand>> command_rx_;
  std::shared_ptr<kova_session::FrameSink> frames_;
  std::optional<kova_rt::mpsc::Sender<kova_session::TileTransaction>> tiles_;
};

class FakeDesktop final : public kova_session::Desktop {
 public:
  FakeDesktop() {
    {
      auto [ctx, crx] = kova_rt::mpsc::unbounded_channel<int>();
      clip_gate_tx_.emplace(std::move(ctx));
      clip_gate_rx_.emplace(std::move(crx));
    }
    auto [tx, rx] = kova_rt::mpsc::unbounded_channel<int>();
    gate_tx_.emplace(std::move(tx));
    gate_rx_.emplace(std::move(rx));
    auto [ctx, crx] = kova_rt::mpsc::unbounded_channel<int>();
    control_gate_tx_.emplace(std::move(ctx));
    control_gate_rx_.emplace(std::move(crx));
  }

  // Every set_system_audio argument, in call order (recorded on entry).
  std::vector<bool> audio_calls;
  // Answers of set_system_audio; success when unset.
  std::optional<kova_session::HostError> audio_error;
  // While set, each set_system_audio waits for one release_audio().
  bool hold_audio = false;
  void release_audio() { (void)gate_tx_->try_send(1); }

  // The stand-in for the host's system-audio capture: with `audio_capture`
  // set, each switch-on hands the session a new queue, which `audio_feed`
  // fills (resetting it ends the capture); without it the host has none.
  bool audio_capture = false;
  std::optional<kova_rt::mpsc::Sender<kova_session::AudioBlock>> audio_feed;
  void publish_audio(std::shared_ptr<const std::vector<float>> samples, std::uint16_t channels,
                     std::uint64_t capture_us) {
    if (audio_feed) (void)audio_feed->try_send(kova_session::AudioBlock{std::move(samples), channels, capture_us});
  }

  // The worker of the session's user; none: the user has no worker.
  std::shared_ptr<kova_session::WorkerLink> worker;

  // Input batches the agent took, in order; `waited` for send_input_batch.
  struct InputBatch {
    std::uint32_t epoch = 0;
    std::vector<kova::v1::InputEvent> events;
    std::optional<kova_session::InputPointer> pointer;
    bool waited = false;
    std::vector<kova_session::EncodedInputEvent> encoded;  // try_send_input_batch's
  };
  std::vector<InputBatch> input_batches;
  // Asked before each try_send_input_batch: an error refuses the batch
  // (Busy) or reports no agent (any other); none takes it.
  std::function<std::optional<kova_session::HostError>()> input_answer;
  std::size_t input_refusals = 0;

  // The events arrive encoded, as the agent gets them; the record keeps
  // them decoded (an event that does not decode is recorded empty) and as
  // they came (`encoded`).
  std::expected<void, kova_session::HostError> try_send_input_batch(
      std::uint32_t epoch, std::vector<kova_session::EncodedInputEvent> events,
      std::optional<kova_session::InputPointer> pointer) override {
    if (input_answer) {
      if (auto e = input_answer()) {
        ++input_refusals;
        return std::unexpected(*e);
      }
    }
    record(epoch, std::move(events), pointer, false);
    return {};
  }
  boost::asio::awaitable<std::expected<void, kova_session::HostError>> send_input_batch(
      std::uint32_t epoch, std::vector<kova_session::EncodedInputEvent> events,
      std::optional<kova_session::InputPointer> pointer) override {
    record(epoch, std::move(events), pointer, true);
    co_return std::expected<void, kova_session::HostError>{};
  }
  void record(std::uint32_t epoch, std::vector<kova_session::EncodedInputEvent> events,
              std::optional<kova_session::InputPointer> pointer, bool waited) {
    InputBatch batch{epoch, {}, pointer, waited, {}};
    for (const auto& bytes : events) {
      auto ev = kova::v1::InputEvent::decode(kova_wire::as_chars(bytes), kova_wire::Profile::Preserving);
      batch.events.push_back(ev ? std::move(*ev) : kova::v1::InputEvent{});
    }
    batch.encoded = std::move(events);
    input_batches.push_back(std::move(batch));
  }

  // Every capture request, in call order (without its frame sink, which
  // only the capture holds: letting go of it ends the stream).
  std::vector<kova_session::DisplayStreamRequest> capture_requests;
  // The outcome of each coming capture start, in order: an error fails that
  // start; none (or an empty script) starts a scripted capture.
  std::deque<std::optional<kova_session::HostError>> start_script;
  // Whether started video streams say they resize in place.
  bool resizable = false;
  // What started video streams report about their encoding.
  kova_session::VideoStreamInfo video_info{.codec = 1};
  // The captures started so far, in start order.
  std::vector<std::shared_ptr<ScriptedCapture>> captures;

  boost::asio::awaitable<std::expected<kova_session::DisplayStreamHandle, kova_session::HostError>>
  start_display_capture(kova_session::DisplayStreamRequest request) override {
    capture_requests.push_back(request);
    capture_requests.back().frames.reset();
    std::optional<kova_session::HostError> outcome;
    if (!start_script.empty()) {
      outcome = std::move(start_script.front());
      start_script.pop_front();
    }
    if (outcome) co_return std::unexpected(*outcome);
    auto capture = std::make_shared<ScriptedCapture>(std::move(request));
    capture->info = video_info;
    captures.push_back(capture);
    co_return capture->take_handle(resizable);
  }

  boost::asio::awaitable<std::expected<std::optional<kova_session::AudioFeed>, kova_session::HostError>>
  set_system_audio(bool on) override {
    audio_calls.push_back(on);
    if (hold_audio) (void)co_await gate_rx_->recv();
    if (audio_error) co_return std::unexpected(*audio_error);
    if (!on || !audio_capture) {
      if (!on) audio_feed.reset();
      co_return std::optional<kova_session::AudioFeed>{};
    }
    auto [tx, rx] = kova_rt::mpsc::channel<kova_session::AudioBlock>(64);
    audio_feed.emplace(std::move(tx));
    co_return std::optional<kova_session::AudioFeed>{std::move(rx)};
  }

  std::shared_ptr<kova_session::WorkerLink> worker_link() override { return worker; }
  // The user's file worker; none: this host serves no files.
  std::shared_ptr<kova_session::FileWorker> files;
  std::shared_ptr<kova_session::FileWorker> file_worker() override { return files; }

  // Host control: every display-mode request and host command, in the order
  // they reached the host ("mode:<display>", "command:<id>"), recorded on
  // entry. The answer of each comes from its script (success when empty).
  // While `hold_control` is set each call waits for one release_control().
  std::vector<std::string> control_calls;
  std::vector<kova::v1::SetDisplayMode> display_modes;
  std::deque<std::optional<kova_session::HostError>> display_mode_script;
  std::deque<std::optional<kova_session::HostError>> command_script;
  // Called with the command as the host sees it, before it answers.
  std::function<void(const kova::v1::HostCommand&)> on_command;
  bool hold_control = false;
  void release_control() { (void)control_gate_tx_->try_send(1); }

  boost::asio::awaitable<std::expected<void, kova_session::HostError>> set_display_mode(
      const kova::v1::SetDisplayMode& request) override {
    control_calls.push_back("mode:" + std::to_string(request.display()));
    display_modes.push_back(request);
    if (hold_control) (void)co_await control_gate_rx_->recv();
    co_return next_answer(display_mode_script);
  }
  boost::asio::awaitable<std::expected<void, kova_session::HostError>> host_command(
      const kova::v1::HostCommand& command) override {
    // Only the id: a command may carry a password.
    control_calls.push_back("command:" + std::to_string(command.id()));
    if (on_command) on_command(command);
    if (hold_control) (void)co_await control_gate_rx_->recv();
    co_return next_answer(command_script);
  }

  // Voice: every voice_capture argument in call order; `microphone` is the
  // feed of the last successful start (the test sends chunks into it).
  std::vector<bool> voice_capture_calls;
  std::optional<kova_session::HostError> voice_capture_error;
  bool no_microphone = false;  // starts succeed without a feed
  std::optional<kova_rt::mpsc::Sender<kova_session::AudioBlock>> microphone;

  boost::asio::awaitable<std::expected<std::optional<kova_session::AudioFeed>, kova_session::HostError>> voice_capture(
      bool on) override {
    voice_capture_calls.push_back(on);
    if (!on) {
      microphone.reset();
      co_return std::optional<kova_session::AudioFeed>{};
    }
    if (voice_capture_error) co_return std::unexpected(*voice_capture_error);
    if (no_microphone) co_return std::optional<kova_session::AudioFeed>{};
    auto [tx, rx] = kova_rt::mpsc::channel<kova_session::AudioBlock>(64);
    microphone.emplace(std::move(tx));
    co_return std::optional<kova_session::AudioFeed>(std::move(rx));
  }

  // Every voice block the host took (empty ones included) with the instant
  // of `clock` it came at; thread-safe. `playback_answer` refuses blocks.
  struct PlayedBlock {
    std::vector<float> samples;
    kova_rt::Instant at{};
  };
  kova_rt::Clock* clock = nullptr;
  std::function<std::optional<kova_session::HostError>()> playback_answer;
  std::vector<PlayedBlock> played() const {
    std::lock_guard lock(voice_mutex_);
    return played_;
  }
  std::size_t played_count() const {
    std::lock_guard lock(voice_mutex_);
    return played_.size();
  }

  std::expected<void, kova_session::HostError> voice_playback(std::span<const float> block) override {
    std::lock_guard lock(voice_mutex_);
    if (playback_answer) {
      if (auto e = playback_answer()) return std::unexpected(*e);
    }
    played_.push_back({std::vector<float>(block.begin(), block.end()), clock ? clock->now() : kova_rt::Instant{}});
    return {};
  }

  // Clipboard and screenshots: what the host clipboard holds per type (a
  // type missing reads as NotFound), each write in order (a write also
  // replaces what the clipboard holds), and the screenshot answer.
  std::map<std::string, std::vector<std::uint8_t>> clipboard;
  std::vector<std::vector<kova_session::ClipboardEntry>> clipboard_writes;
  std::optional<kova_session::HostError> write_clipboard_error;
  std::vector<std::string> clipboard_reads;
  std::expected<std::vector<std::uint8_t>, kova_session::HostError> screenshot =
      std::unexpected(kova_session::HostError(kova_session::HostError::Kind::NotImplemented));
  // While set, a clipboard write waits for release_clipboard_write.
  bool hold_clipboard_write = false;
  void release_clipboard_write() { (void)clip_gate_tx_->try_send(1); }

  boost::asio::awaitable<std::expected<kova_session::SharedBytes, kova_session::HostError>> read_clipboard(
      std::vector<std::uint8_t> format) override {
    std::string type(format.begin(), format.end());
    clipboard_reads.push_back(type);
    auto it = clipboard.find(type);
    if (it == clipboard.end()) co_return std::unexpected(kova_session::HostError(kova_session::HostError::Kind::NotFound));
    co_return std::make_shared<const std::vector<std::uint8_t>>(it->second);
  }
  boost::asio::awaitable<std::expected<void, kova_session::HostError>> write_clipboard(
      std::vector<kova_session::ClipboardEntry> entries) override {
    clipboard_writes.push_back(entries);
    if (hold_clipboard_write) (void)co_await clip_gate_rx_->recv();
    if (write_clipboard_error) co_return std::unexpected(*write_clipboard_error);
    co_return std::expected<void, kova_session::HostError>{};
  }
  boost::asio::awaitable<std::expected<kova_session::SharedBytes, kova_session::HostError>> take_screenshot(
      std::uint32_t) override {
    if (!screenshot) co_return std::unexpected(screenshot.error());
    co_return std::make_shared<const std::vector<std::uint8_t>>(*screenshot);
  }

 private:
  std::optional<kova_rt::mpsc::Sender<int>> clip_gate_tx_;
  std::optional<kova_rt::mpsc::Receiver<int>> clip_gate_rx_;
  static std::expected<void, kova_session::HostError> next_answer(
      std::deque<std::optional<kova_session::HostError>>& script) {
    if (script.empty()) return {};
    auto a = std::move(script.front());
    script.pop_front();
    if (a) return std::unexpected(*a);
    return {};
  }

  std::optional<kova_rt::mpsc::Sender<int>> gate_tx_;
  std::optional<kova_rt::mpsc::Receiver<int>> gate_rx_;
  std::optional<kova_rt::mpsc::Sender<int>> control_gate_tx_;
  std::optional<kova_rt::mpsc::Receiver<int>> control_gate_rx_;
  mutable std::mutex voice_mutex_;
  std::vector<PlayedBlock> played_;
};

// A desktop each session owns that forwards to one the test keeps, so the
// test can read what every session asked of it.
class SharedDesktop final : public kova_session::Desktop {
 public:
  explicit SharedDesktop(std::shared_ptr<kova_session::Desktop> to) : to_(std::move(to)) {}

  boost::asio::awaitable<std::expected<kova_session::DisplayStreamHandle, kova_session::HostError>>
  start_display_capture(kova_session::DisplayStreamRequest request) override {
    return to_->start_display_capture(std::move(request));
  }
  std::expected<void, kova_session::HostError> try_send_input_batch(
      std::uint32_t epoch, std::vector<kova_session::EncodedInputEvent> events,
      std::optional<kova_session::InputPointer> pointer) override {
    return to_->try_send_input_batch(epoch, std::move(events), pointer);
  }
  boost::asio::awaitable<std::expected<void, kova_session::HostError>> send_input_batch(
      std::uint32_t epoch, std::vector<kova_session::EncodedInputEvent> events,
      std::optional<kova_session::InputPointer> pointer) override {
    return to_->send_input_batch(epoch, std::move(events), pointer);
  }
  boost::asio::awaitable<std::expected<kova_session::SharedBytes, kova_session::HostError>> read_clipboard(
      std::vector<std::uint8_t> format) override {
    return to_->read_clipboard(std::move(format));
  }
  boost::asio::awaitable<std::expected<void, kova_session::HostError>> write_clipboard(
      std::vector<kova_session::ClipboardEntry> entries) override {
    return to_->write_clipboard(std::move(entries));
  }
  boost::asio::awaitable<std::expected<kova_session::SharedBytes, kova_session::HostError>> take_screenshot(
      std::uint32_t display) override {
    return to_->take_screenshot(display);
  }
  boost::asio::awaitable<std::expected<void, kova_session::HostError>> host_command(
      const kova::v1::HostCommand& command) override {
    return to_->host_command(command);
  }
  boost::asio::awaitable<std::expected<void, kova_session::HostError>> set_display_mode(
      const kova::v1::SetDisplayMode& request) override {
    return to_->set_display_mode(request);
  }
  boost::asio::awaitable<std::expected<std::optional<kova_session::AudioFeed>, kova_session::HostError>>
  set_system_audio(bool on) override {
    return to_->set_system_audio(on);
  }
  boost::asio::awaitable<std::expected<std::optional<kova_session::AudioFeed>, kova_session::HostError>> voice_capture(
      bool on) override {
    return to_->voice_capture(on);
  }
  std::expected<void, kova_session::HostError> voice_playback(std::span<const float> block) override {
    return to_->voice_playback(block);
  }
  std::shared_ptr<kova_session::WorkerLink> worker_link() override { return to_->worker_link(); }
  std::shared_ptr<kova_session::FileWorker> file_worker() override { return to_->file_worker(); }

 private:
  std::shared_ptr<kova_session::Desktop> to_;
};

// A session's own desktop over the one the test keeps.
inline std::unique_ptr<kova_session::SessionDesktop> session_desktop(std::shared_ptr<kova_session::Desktop> to) {
  return std::make_unique<kova_session::SessionDesktop>(std::make_unique<SharedDesktop>(std::move(to)));
}

class FakeHostContext final : public kova_session::HostContext {
 public:
  // What each session's desktop forwards to; null: no console user.
  std::shared_ptr<kova_session::Desktop> services;
  kova::v1::DisplayLayout layout;
  kova_session::HostEventSender events = kova_rt::broadcast::channel<kova_session::HostEvent>(256).first;
  std::optional<kova::v1::HostResources> figures;
  std::optional<kova::v1::HostVideoPipeline> pipeline;

  std::unique_ptr<kova_session::Desktop> open_desktop() override {
    if (!services) return nullptr;
    return std::make_unique<SharedDesktop>(services);
  }
  kova::v1::DisplayLayout display_layout() override { return layout; }
  kova_session::HostEventReceiver subscribe() override { return events.subscribe(); }
  std::optional<kova::v1::HostResources> resources() override { return figures; }
  std::optional<kova::v1::HostVideoPipeline> video_pipeline() override { return pipeline; }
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

// A media flow whose queued datagrams all fall due at `due` (none: at once),
// and which records what the session fed it. Without `counter` it keeps no
// sequence of its own; with one it stamps what it hands out from it, as a
// flow sender does. With `paces` it queues the session's own datagrams
// instead of handing them back.
class FakeMediaFlow final : public kova_flow::MediaFlow {
 public:
  std::vector<std::uint32_t> frame_rate_caps;
  std::vector<bool> low_latency;
  std::vector<std::size_t> max_datagram_sizes;
  std::deque<std::vector<std::uint8_t>> queued;
  std::optional<kova_rt::Instant> due;
  std::vector<std::vector<std::uint8_t>> direct;
  std::vector<std::vector<std::uint8_t>> feedback;
  std::deque<kova_flow::FlowEvent> encoder_events;
  std::size_t ticks = 0;
  std::vector<std::uint64_t> acked;
  std::optional<double> spare;
  std::optional<kova_flow::PathPressure> pressure;  // what path_pressure() gives
  std::optional<kova_flow::RateSnapshot> snapshot_value;
  std::optional<kova_flow::RateSummary> summary;
  std::vector<kova_flow::EncodedFrame> video_frames;
  std::vector<kova_rt::Instant> frame_deadlines;
  std::vector<kova_flow::FrameSample> frame_samples;
  // Each set_rate_limits call: (maximum, demand).
  std::vector<std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>> rate_limits;
  kova_flow::SequenceCounter counter;
  bool paces = false;

  void send_video_frame(kova_flow::EncodedFrame frame, kova_rt::Instant deadline) override {
    video_frames.push_back(std::move(frame));
    frame_deadlines.push_back(deadline);
  }
  void record_frame(kova_flow::FrameSample sample, kova_rt::Instant, kova_rt::Instant) override {
    frame_samples.push_back(sample);
  }
  void send_audio_frame(const kova_flow::AudioFrame&, kova_rt::Instant) override {}
  void on_datagram(std::span<const std::uint8_t> d, kova_rt::Instant) override {
    feedback.emplace_back(d.begin(), d.end());
  }
  std::optional<kova_flow::OutDatagram> poll_transmit(kova_rt::Instant now, std::uint64_t) override {
    if (queued.empty() || (due && now < *due)) return std::nullopt;
    auto d = std::move(queued.front());
    queued.pop_front();
    if (counter) kova_flow::stamp_sequence(d, *counter, kova_flow::StampPath::Flow);
    return d;
  }
  std::optional<kova_flow::FlowEvent> poll_event() override {
    if (encoder_events.empty()) return std::nullopt;
    auto e = encoder_events.front();
    encoder_events.pop_front();
    return e;
  }
  void set_datagram_limit(std::size_t bytes) override { max_datagram_sizes.push_back(bytes); }
  void set_frame_rate(std::uint32_t fps) override { frame_rate_caps.push_back(fps); }
  void set_priority_mode(bool on) override { low_latency.push_back(on); }
  void set_rate_limits(bool first_present, std::uint32_t first, bool second_present, std::uint32_t second) override {
    rate_limits.emplace_back(first_present ? std::optional(first) : std::nullopt,
                             second_present ? std::optional(second) : std::nullopt);
  }
  void account_sent(std::uint64_t bytes, kova_rt::Instant) override { acked.push_back(bytes); }
  std::optional<double> spare_capacity() const override { return spare; }
  std::optional<kova_flow::RateSnapshot> snapshot() const override { return snapshot_value; }
  // Audio joins the queue as its datagram.
  void send_audio_frame_with(const kova_flow::AudioRecord& record, kova_rt::Instant) override {
    if (auto d = kova_flow::write_audio_datagram(record, 1'200)) queued.push_back(std::move(*d));
  }
  kova_flow::SequenceCounter sequence_counter() const override { return counter; }
  // Datagrams of the session's own (acknowledgements, pongs, cursors),
  // handed back at once unless the flow paces them.
  std::optional<kova_flow::OutDatagram> queue_datagram(kova_flow::OutDatagram d, kova_rt::Instant) override {
    direct.push_back(d);
    if (!paces) return d;
    queued.push_back(std::move(d));
    return std::nullopt;
  }
  void on_path_stats(kova_flow::RouteKind, const kova_flow::PathStats& stats, std::size_t,
                     kova_rt::Instant) override {
    ++ticks;
    path = stats;
  }
  std::optional<kova_flow::PathStats> path;  // the last the flow was given
  std::optional<kova_rt::Instant> next_wakeup() const override {
    if (queued.empty()) return std::nullopt;
    return due ? due : std::optional(kova_rt::Instant{});
  }
  std::optional<kova_flow::RateSummary> rate_summary() const override { return summary; }
  std::optional<kova_flow::Duration> snapshot_delay() const override { return std::nullopt; }
  std::optional<kova_flow::PathPressure> path_pressure() const override { return pressure; }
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
  void stop_companion(kova_session::SessionMedia&, std::uint32_t display, std::uint8_t stream) override {
    calls.push_back("companion " + std::to_string(display) + " " + std::to_string(stream));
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
