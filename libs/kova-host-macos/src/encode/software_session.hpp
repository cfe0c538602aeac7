// What the software H.264 and HEVC sessions share: the conversion of
// submitted BGRA pictures into the session's planar layout, the encoding and
// the hand-over of each output to the callback, and the settings, which a
// session accepts the way a platform encoder would.
//
// A 4:2:0 session keeps the planes of the last picture. The next one, when
// it comes with its dirty rectangles and is not a key frame, is converted
// only in the 16×16 blocks they touch, and a block whose samples come out as
// before counts as unchanged: the codec learns which blocks are (`Job::
// unchanged`) and may skip their analysis. A key frame, a refresh of the
// long-term reference, or a picture after one the session did not convert
// is converted whole and carries no such map.
//
// A software codec has no engine of its own to wait for: a picture is
// converted and encoded on the calling thread. encode_inline() hands the
// output straight back, which is how the encoder drives these sessions;
// submit() gives it to the callback before it returns. (A thread of the
// session's own would cost two wake-ups a frame, each a scheduling delay on
// a busy machine, while the caller waits for the output anyway.) The planes
// of the last picture are converted into again.
//
// Settings that need a new codec instance (the profile, the speed priority)
// are accepted only before the first picture; afterwards the session is live
// and refuses them. Settings, pictures, complete() and invalidate() come from
// one thread at a time (the encoder's owner), so the session takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kova_host_macos/encode/backend.hpp"
#include "kova_host_macos/encode/convert.hpp"

namespace kova_host_macos::encode::software {

// Statuses as the platform encoder reports them.
inline constexpr std::int32_t kStatusParam = -12902;      // bad parameter
inline constexpr std::int32_t kStatusInvalid = -12903;    // session invalidated
inline constexpr std::int32_t kStatusNoEncoder = -12908;  // no encoder for the requested session
inline constexpr std::int32_t kStatusEncode = -12911;     // encoding failed

// The colour tags of every output, as a platform encoder names BT.709.
inline constexpr const char* kBt709 = "ITU_R_709_2";

// The planar layout a codec instance takes.
enum class Layout : std::uint8_t { I420, I444, I444P10 };

using Picture = std::variant<I420, I444, I444P10>;

// What a codec instance is opened with; a new instance is opened when it
// changes before the first picture.
struct Settings {
  SessionSpec spec;
  std::string profile;          // a name from the backend's profile list
  bool speed_priority = false;  // a faster preset
  std::uint32_t bitrate = 0;    // bit/s
};

class Session : public EncoderSession {
 public:
  Session(Settings settings, OutputCallback on_output);
  // A derived session calls invalidate() in its destructor, before its codec
  // instance goes.
  ~Session() override;

  // EncoderSession
  bool apply(const SessionSetting& setting) override;
  [[nodiscard]] std::int32_t submit(const BgraPicture& picture, const SubmitOptions& options) override;
  void complete() override;
  void invalidate() override;
  [[nodiscard]] bool completes_inline() const override { return true; }
  [[nodiscard]] std::expected<BackendOutput, std::int32_t> encode_inline(const BgraPicture& picture,
                                                                        const SubmitOptions& options) override;

 protected:
  struct Job {
    Picture picture;
    SubmitOptions options;
    // One byte per 16×16 block of a 4:2:0 picture, rows of ⌈width / 16⌉
    // blocks, kUnchangedBlock where the block's samples are those of the
    // picture before; none: every block may have changed.
    const std::vector<std::uint8_t>* unchanged = nullptr;
  };

  // The layout of a profile from the backend's list, or none.
  virtual bool layout_of(const std::string& profile, Layout& layout) const = 0;
  // Opens a codec instance for `settings` in place of the current one;
  // false leaves the current one.
  virtual bool reopen(const Settings& settings) = 0;
  // Changes the bitrate of the running instance.
  virtual bool reconfigure_bitrate(std::uint32_t bitrate) = 0;
  // Encodes one picture, on the calling thread.
  virtual BackendOutput encode(Job& job) = 0;

  // The BT.709 tags of every output, and the parameter sets a key frame
  // carries (the other frames need none, so none are copied for them).
  void tag(BackendOutput& out, const std::vector<std::vector<std::uint8_t>>& parameter_sets) const;

  Settings settings_;
  Layout layout_ = Layout::I420;

 private:
  bool reopen_with(std::uint32_t bitrate);
  // Brings the 4:2:0 planes from the picture before up to `picture`.
  void update_i420(const BgraPicture& picture, I420& planes);

  OutputCallback on_output_;
  bool live_ = false;
  bool stopped_ = false;
  // The picture being encoded; its planes take the next one (same size:
  // nothing is allocated or cleared).
  Job job_;
  // The planes hold the last picture given, converted whole or brought up
  // to date from the one before.
  bool planes_current_ = false;
  std::vector<std::uint8_t> unchanged_;
  std::vector<std::uint8_t> touched_;  // per block: a dirty rectangle reaches it
  std::vector<std::uint8_t> changed_;  // per block of one row: its samples changed
};

// The mark of an unchanged block in `Job::unchanged`.
inline constexpr std::uint8_t kUnchangedBlock = 1;

// Adds one header NAL unit to `sets` without its 4-byte length prefix.
void add_parameter_set(std::vector<std::vector<std::uint8_t>>& sets, const std::uint8_t* nal, std::size_t size);

// Appends one NAL unit as the codecs write it (a 4-byte big-endian length,
// then the unit) to an Annex B `sample`, with 00 00 00 01 in place of its
// length: the software codecs hand out Annex B in the one copy they make.
void append_annex_b(std::vector<std::uint8_t>& sample, const std::uint8_t* nal, std::size_t size);

}  // namespace kova_host_macos::encode::software
