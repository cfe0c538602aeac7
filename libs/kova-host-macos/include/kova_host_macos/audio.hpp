// Audio devices (module `kova_host_macos::audio`): the default input and
// output devices, their default formats, and input and output streams of
// interleaved 32-bit float samples whose callbacks run on the device's own
// thread. The agent records the microphone and plays the viewer's voice
// through it; system audio is a capture stream (capture.hpp) instead.
//
// Linux stand-in: PulseAudio (linux/pulse_audio.hpp): the default source is
// the microphone, the configured voice sink (else the default sink) the
// output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kova_rt/expected.hpp"

namespace kova_host_macos::audio {

struct Device {
  std::string id;
  bool operator==(const Device&) const = default;
};

struct StreamFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool operator==(const StreamFormat&) const = default;
};

// `count` interleaved samples the device recorded.
using InputCallback = std::function<void(const float* samples, std::size_t count)>;
// `count` interleaved samples the device wants, to be written in full.
using OutputCallback = std::function<void(float* samples, std::size_t count)>;
// A device error while the stream runs; the stream is not stopped.
using ErrorCallback = std::function<void(const std::string& error)>;

// One open stream. Dropping it stops it; once the destructor returns no
// callback runs and none is running.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  // Starts the device's callbacks.
  [[nodiscard]] virtual std::expected<void, std::string> play() = 0;
};

// Any thread.
class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  [[nodiscard]] virtual std::optional<Device> default_input_device() = 0;
  [[nodiscard]] virtual std::optional<Device> default_output_device() = 0;
  // The device's own format; an error with the device layer's description.
  [[nodiscard]] virtual std::expected<StreamFormat, std::string> default_input_format(const Device& device) = 0;
  [[nodiscard]] virtual std::expected<StreamFormat, std::string> default_output_format(const Device& device) = 0;
  // A stream in `format`, not yet playing; the callbacks must outlive it.
  [[nodiscard]] virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
      const Device& device, StreamFormat format, InputCallback data, ErrorCallback error) = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
      const Device& device, StreamFormat format, OutputCallback data, ErrorCallback error) = 0;
};

}  // namespace kova_host_macos::audio
