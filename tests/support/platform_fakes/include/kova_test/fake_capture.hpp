// A capture backend whose answers the test scripts; the test plays samples
// and stops into the last stream's output itself.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kova_host_macos/capture/backend.hpp"
#include "kova_host_macos/capture/output.hpp"

namespace kova_test {

// The default script lets everything succeed: access is granted, the content is empty, outputs are
// added and the start completes without error.
struct FakeCaptureScript {
  bool access = true;
  // No value: the completion never comes.
  std::optional<std::expected<kova_host_macos::capture::ShareableContent, std::string>> content =
      kova_host_macos::capture::ShareableContent{};
  std::optional<std::string> screen_output_error;
  std::optional<std::string> audio_output_error;
  // The outer optional says whether the completion comes at all, the inner one carries its error.
  // The default is a present outer value with an empty inner one, which means a successful start.
  std::optional<std::optional<std::string>> start_result = std::optional<std::string>{};
};

class FakeCaptureBackend final : public kova_host_macos::capture::CaptureBackend {
 public:
  using Script = FakeCaptureScript;

  // Keeps what the code under test passed in, for the test to inspect. It reads the script through
  // its owner at each call, so a script changed after creation still counts.
  struct Stream final : kova_host_macos::capture::BackendStream {
    explicit Stream(FakeCaptureBackend& owner) : owner(owner) {}
    std::optional<std::string> add_output(kova_host_macos::capture::OutputType type) override {
      std::lock_guard lock(owner.mu_);
      // The type is recorded even when the script then returns an error for it.
      outputs.push_back(type);
      return type == kova_host_macos::capture::OutputType::Audio ? owner.script_.audio_output_error
                                                                 : owner.script_.screen_output_error;
    }
    void start(kova_host_macos::capture::Completion done) override {
      std::optional<std::optional<std::string>> result;
      {
        std::lock_guard lock(owner.mu_);
        result = owner.script_.start_result;
      }
      // Runs on the caller's thread before start() returns, with the lock released so that the
      // completion may call back into the stream or the backend.
      if (result) done(*result);
    }
    // Always succeeds and counts repeated stops. The completion runs while the lock is held, so it
    // must not call anything here that takes the lock.
    void stop(kova_host_macos::capture::Completion done) override {
      std::lock_guard lock(owner.mu_);
      ++stops;
      done(std::nullopt);
    }
    // How often the stream was stopped, read under the lock the stopping
    // thread writes it under (a test that polls while a stop runs).
    int stop_count() const {
      std::lock_guard lock(owner.mu_);
      return stops;
    }
    void update_configuration(const kova_host_macos::capture::BackendConfig& config) override {
      std::lock_guard lock(owner.mu_);
      // Appended in order; config keeps the configuration from creation.
      updates.push_back(config);
    }

    // A plain reference, so the backend must outlive any use of the stream.
    FakeCaptureBackend& owner;
    std::uint32_t display = 0;
    std::vector<std::uint64_t> excluded;
    kova_host_macos::capture::BackendConfig config;
    std::shared_ptr<kova_host_macos::capture::output::StreamOutput> output;
    std::vector<kova_host_macos::capture::OutputType> outputs;
    std::vector<kova_host_macos::capture::BackendConfig> updates;
    int stops = 0;
  };

  FakeCaptureBackend() = default;
  explicit FakeCaptureBackend(Script script) : script_(std::move(script)) {}

  void set_script(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  // Null until the first stream is created. The backend shares ownership, so the test can still
  // inspect a stream its user has dropped, until the next one replaces it.
  std::shared_ptr<Stream> last_stream() const {
    std::lock_guard lock(mu_);
    return last_;
  }

  bool screen_capture_access() override {
    std::lock_guard lock(mu_);
    return script_.access;
  }
  void shareable_content(
      std::function<void(std::expected<kova_host_macos::capture::ShareableContent, std::string>)> done) override {
    std::optional<std::expected<kova_host_macos::capture::ShareableContent, std::string>> content;
    {
      std::lock_guard lock(mu_);
      content = script_.content;
    }
    // Answers at once and outside the lock, or not at all when the script has no content, as a
    // system that never replies would.
    if (content) done(*content);
  }
  std::shared_ptr<kova_host_macos::capture::BackendStream> create_stream(
      std::uint32_t display, const std::vector<std::uint64_t>& excluded,
      const kova_host_macos::capture::BackendConfig& config,
      std::shared_ptr<kova_host_macos::capture::output::StreamOutput> output) override {
    auto s = std::make_shared<Stream>(*this);
    s->display = display;
    s->excluded = excluded;
    s->config = config;
    s->output = std::move(output);
    std::lock_guard lock(mu_);
    // Published only after its fields are filled, so last_stream() does not hand out a half-built
    // stream.
    last_ = s;
    return s;
  }

 private:
  mutable std::mutex mu_;
  Script script_;
  std::shared_ptr<Stream> last_;
};

}  // namespace kova_test
