/*
 * Presents two software encoders as one backend: it owns an x264 and an x265 backend for its whole
 * life and forwards each call to the one that handles the requested codec, keeping no state of its
 * own about the sessions it creates.
 */
#include "kova_host_macos/encode/software_backend.hpp"

#include "kova_host_macos/encode/x264_backend.hpp"
#include "kova_host_macos/encode/x265_backend.hpp"

namespace kova_host_macos::encode {

namespace {

class SoftwareBackend final : public EncoderBackend {
 public:
  std::vector<std::string> profiles(BackendCodec codec) const override { return pick(codec).profiles(codec); }

  std::expected<std::unique_ptr<EncoderSession>, std::int32_t> create(const SessionSpec& spec,
                                                                      OutputCallback on_output) override {
    return pick(spec.codec).create(spec, std::move(on_output));
  }

 private:
  // Every codec other than Hevc lands on x264, so a new enumerator would go there too unless it
  // gets its own case.
  EncoderBackend& pick(BackendCodec codec) const { return codec == BackendCodec::Hevc ? *hevc_ : *h264_; }

  std::unique_ptr<EncoderBackend> h264_ = make_x264_backend();
  std::unique_ptr<EncoderBackend> hevc_ = make_x265_backend();
};

}  // namespace

std::unique_ptr<EncoderBackend> make_software_backend() { return std::make_unique<SoftwareBackend>(); }

}  // namespace kova_host_macos::encode
