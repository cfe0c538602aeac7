// Audio devices whose answers the test scripts. The test plays input into
// the live input stream (`feed`), pulls what the live output stream plays
// (`pull`), and raises device errors; streams are counted while they live.
// `hold_input_format` parks the next format query until `release`, for the
// start time limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kova_host_macos/audio.hpp"
#include "kova_rt/expected.hpp"

namespace kova_test {

struct FakeAudioScript {
  std::optional<kova_host_macos::audio::Device> input = kova_host_macos::audio::Device{"fake-mic"};
  std::expected<kova_host_macos::audio::StreamFormat, std::string> input_format =
      kova_host_macos::audio::StreamFormat{2, 48000};
  std::optional<kova_host_macos::audio::Device> output = kova_host_macos::audio::Device{"fake-speaker"};
  std::expected<kova_host_macos::audio::StreamFormat, std::string> output_format =
      kova_host_macos::audio::StreamFormat{2, 48000};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
};

class FakeAudioDevices final : public kova_host_macos::audio::AudioDevices {
 public:
  using Script = FakeAudioScript;

  FakeAudioDevices() = default;
  explicit FakeAudioDevices(Script script) : script_(std::move(script)) {}

  void set_script(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }

  // The next input format query waits until release().
  void hold_input_format() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  // Hands `samples` to the live playing input stream as one device buffer;
  // false when there is none.
  bool feed(const std::vector<float>& samples) {
    std::lock_guard lock(stream_mu_);
    Stream* s = live(true);
    if (s == nullptr) return false;
    s->in(samples.data(), samples.size());
    return true;
  }
  // Asks the live playing output stream for `count` samples; none when there
  // is no such stream.
  std::optional<std::vector<float>> pull(std::size_t count) {
    std::lock_guard lock(stream_mu_);
    Stream* s = live(false);
    if (s == nullptr) return std::nullopt;
    std::vector<float> out(count, -7.0f);
    s->out(out.data(), out.size());
    return out;
  }
  // A device error on every live stream.
  void device_error(const std::string& text) {
    std::lock_guard lock(stream_mu_);
    for (Stream* s : streams_) s->error(text);
  }

  // Streams alive now (built and not yet dropped), by direction.
  std::size_t live_streams(bool input) {
    std::lock_guard lock(stream_mu_);
    std::size_t n = 0;
    for (Stream* s : streams_) n += s->input == input;
    return n;
  }
  // Waits until `n` streams of that direction live; false after `wait`.
  bool wait_live(bool input, std::size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (live_streams(input) != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  int builds() {
    std::lock_guard lock(mu_);
    return builds_;
  }
  // The format of the last stream built.
  kova_host_macos::audio::StreamFormat last_format() {
    std::lock_guard lock(mu_);
    return last_format_;
  }

  // AudioDevices
  std::optional<kova_host_macos::audio::Device> default_input_device() override {
    std::lock_guard lock(mu_);
    return script_.input;
  }
  std::optional<kova_host_macos::audio::Device> default_output_device() override {
    std::lock_guard lock(mu_);
    return script_.output;
  }
  std::expected<kova_host_macos::audio::StreamFormat, std::string> default_input_format(
      const kova_host_macos::audio::Device&) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !hold_; });
    return script_.input_format;
  }
  std::expected<kova_host_macos::audio::StreamFormat, std::string> default_output_format(
      const kova_host_macos::audio::Device&) override {
    std::lock_guard lock(mu_);
    return script_.output_format;
  }
  std::expected<std::unique_ptr<kova_host_macos::audio::AudioStream>, std::string> build_input_stream(
      const kova_host_macos::audio::Device&, kova_host_macos::audio::StreamFormat format,
      kova_host_macos::audio::InputCallback data, kova_host_macos::audio::ErrorCallback error) override {
    return build(true, format, std::move(data), {}, std::move(error));
  }
  std::expected<std::unique_ptr<kova_host_macos::audio::AudioStream>, std::string> build_output_stream(
      const kova_host_macos::audio::Device&, kova_host_macos::audio::StreamFormat format,
      kova_host_macos::audio::OutputCallback data, kova_host_macos::audio::ErrorCallback error) override {
    return build(false, format, {}, std::move(data), std::move(error));
  }

 private:
  struct Stream final : kova_host_macos::audio::AudioStream {
    Stream(FakeAudioDevices& owner, bool input) : owner(owner), input(input) {}
    ~Stream() override {
      std::lock_guard lock(owner.stream_mu_);
      std::erase(owner.streams_, this);
    }
    std::expected<void, std::string> play() override {
      std::optional<std::string> e;
      {
        std::lock_guard lock(owner.mu_);
        e = owner.script_.play_error;
      }
      if (e) return std::unexpected(*e);
      std::lock_guard lock(owner.stream_mu_);
      playing = true;
      return {};
    }
    FakeAudioDevices& owner;
    bool input;
    bool playing = false;
    kova_host_macos::audio::InputCallback in;
    kova_host_macos::audio::OutputCallback out;
    kova_host_macos::audio::ErrorCallback error;
  };

  Stream* live(bool input) {
    for (Stream* s : streams_)
      if (s->input == input && s->playing) return s;
    return nullptr;
  }

  std::expected<std::unique_ptr<kova_host_macos::audio::AudioStream>, std::string> build(
      bool input, kova_host_macos::audio::StreamFormat format, kova_host_macos::audio::InputCallback in,
      kova_host_macos::audio::OutputCallback out, kova_host_macos::audio::ErrorCallback error) {
    {
      std::lock_guard lock(mu_);
      ++builds_;
      last_format_ = format;
      if (script_.build_error) return std::unexpected(*script_.build_error);
    }
    auto s = std::make_unique<Stream>(*this, input);
    s->in = std::move(in);
    s->out = std::move(out);
    s->error = std::move(error);
    std::lock_guard lock(stream_mu_);
    streams_.push_back(s.get());
    return s;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Script script_;
  bool hold_ = false;
  int builds_ = 0;
  kova_host_macos::audio::StreamFormat last_format_;

  std::mutex stream_mu_;  // the live streams; callbacks run under it
  std::vector<Stream*> streams_;
};

}  // namespace kova_test
