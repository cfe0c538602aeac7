/*
 * Turns captured BGRA pictures into H.264 or HEVC frames through a backend session, and decides
 * which codec, engine and chroma format the stream uses. configure() stores the settings and opens
 * the first session; encode_frame() then opens another whenever there is none or the picture size
 * changes. Opening one walks codecs, hardware modes and 4:4:4 rungs until a candidate is accepted,
 * and that choice binds later sessions until the next configure(). Everything shared sits in one
 * State: debts such as an owed key frame or recovery, long-term reference tokens, and counters of
 * drops and timeouts. A frame that yields nothing leaves a debt there, which the next call
 * settles.
 */
#include "kova_host_macos/encode/encoder.hpp"

#include <algorithm>
#include <string_view>
#include <variant>

#include "kova_host_macos/capture/capture.hpp"
#include "kova_host_macos/encode/backend.hpp"
#include "kova_host_macos/encode/frame_rules.hpp"
#include "kova_host_macos/encode/inflight.hpp"
#include "kova_host_macos/encode/sps.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/log.hpp"

namespace kova_host_macos::encode {

namespace {

using kova_rt::log::kv;
using std::chrono::steady_clock;

constexpr kova_rt::log::Logger kEncoderLog("kova_host_macos::encode");

// Upper bound for each side, checked in configure(): 16384 is accepted and 16385 is refused, as is
// 0.
constexpr std::uint32_t kMaxSide = 16384;
constexpr std::int32_t kNoEncoderStatus = -12908;  // the capability query found no encoder
// Timeouts without an answered submit in between; the third one discards the session.
constexpr std::uint32_t kConsecutiveTimeoutsToRebuild = 3;
// This count alone does not trigger a renewal: a second without a good frame must have passed as
// well.
constexpr std::uint32_t kDropsBeforeStall = 3;

MacError codec_error(std::string text) { return MacError{MacError::Kind::Codec, std::move(text)}; }
MacError unsupported_error(std::string text) { return MacError{MacError::Kind::Unsupported, std::move(text)}; }

const char* codec_debug_name(Codec c) {
  switch (c) {
    case Codec::Unspecified: return "Unspecified";
    case Codec::H264: return "H264";
    case Codec::H265: return "H265";
    case Codec::Av1: return "Av1";
    case Codec::Vp9: return "Vp9";
  }
  // Reached only by a value outside the enumerators, since the switch covers each named codec and
  // has no default.
  return "Unspecified";
}

const char* codec_text(BackendCodec c) { return c == BackendCodec::Hevc ? "HEVC" : "H.264"; }
const char* codec_debug_name(BackendCodec c) { return c == BackendCodec::Hevc ? "H265" : "H264"; }
Codec wire_codec(BackendCodec c) { return c == BackendCodec::Hevc ? Codec::H265 : Codec::H264; }

struct HardwareAttempt {
  bool required = false;
  bool low_latency = false;
};

// Ordered from most to least wanted. With low latency, required hardware is tried in both
// rate-control modes before hardware stops being required, so the low-latency mode is given up
// before the hardware is.
std::vector<HardwareAttempt> hardware_attempts(bool low_latency) {
  if (low_latency) return {{true, true}, {true, false}, {false, true}, {false, false}};
  return {{true, false}, {false, false}};
}

// Renders a list for the log: two items A and B give ["A", "B"], and an empty list gives [].
std::string join(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"' + items[i] + '"';
  }
  return out + "]";
}

}  // namespace

std::string debug_form(const FrameRequest& request) {
  switch (request.kind) {
    case RequestKind::Normal: return "Normal";
    case RequestKind::Key: return "Key";
    case RequestKind::RecoverFrom: return "RecoverFrom { acked_ltr: " + std::to_string(request.acked_ltr) + " }";
  }
  return "Normal";
}

std::string debug_string(const Rung444& rung) {
  return "Rung444 { profile: \"" + rung.profile + "\", input: " +
         (rung.input == RungInput::Bgra ? "Bgra" : "Ycbcr444") + ", bit_depth: " + std::to_string(rung.bit_depth) +
         " }";
}

// The live session and what was learnt while setting it up.
struct LiveSession {
  std::unique_ptr<EncoderSession> session;
  // Shared because the backend's output callback is built from the same record in attempt().
  std::shared_ptr<inflight::InFlight> record;
  // Names of settings this session turned down, each held once, in the order of the first refusal.
  std::vector<std::string> refused;
  std::optional<std::string> profile;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  BackendCodec codec = BackendCodec::H264;
  std::optional<Rung444> rung;
  bool hardware = false;
  bool low_latency = false;
  bool ltr = false;
  // Changes only when the session accepted the write, so a refused change is tried again by the
  // next set_low_latency() call.
  bool speed_written = false;  // the speed priority last written
  bool stalled = false;        // an output is still owed: completing would wait for nothing

  void refuse(std::string_view name) {
    if (std::find(refused.begin(), refused.end(), name) == refused.end()) refused.emplace_back(name);
  }
  // For settings the stream can do without: a refusal is noted and the session goes on. Settings
  // that decide whether the session is usable at all go through session->apply() directly, so
  // their refusal is not listed.
  bool set(const SessionSetting& setting) {
    const bool ok = session->apply(setting);
    if (!ok) refuse(setting_name(setting));
    return ok;
  }
  // Pending output is completed before the session is invalidated. The wait is skipped for a
  // stalled session, because the output it would wait for may not come. A null session occurs when
  // creation failed in attempt().
  ~LiveSession() {
    if (!session) return;
    if (!stalled) session->complete();
    session->invalidate();
  }
};

// The rung decision: undecided until a session was accepted.
struct Decision {
  BackendCodec codec = BackendCodec::H264;
  std::optional<Rung444> rung;  // none: 4:2:0
};

// All mutable state of an encoder. What belongs to one session lives in LiveSession and goes with
// it; what is kept here must be reset by hand in create_session() or configure().
struct Encoder::State {
  std::shared_ptr<EncoderBackend> backend;
  StreamParams params;
  Options options;

  std::optional<EncoderConfig> config;
  std::uint32_t target_bps = 0;
  std::uint32_t target_fps = 0;
  bool low_latency = false;  // rate-control mode in force
  // The value asked for, kept so that the next session can start with it;
  // LiveSession::speed_written tells what the current session accepted.
  bool speed_priority = false;

  std::unique_ptr<LiveSession> live;
  // Outlives drop_session(), so a rebuilt session keeps codec and rung. Only configure() empties
  // it.
  std::optional<Decision> decision;
  std::optional<VideoFormat> format;
  ColourTags colour;

  // Frame state.
  PresentationClock pts;
  // Acknowledged reference tokens that wait to be handed over with the next submit.
  std::vector<std::uint64_t> pending_tokens;
  // Finds the session's token for a frame number that was sent out as a long-term reference.
  LtrMap ltr_map;
  // Stays set across calls until a coded frame is actually returned, so a key frame lost to a drop
  // or timeout is asked for again.
  bool owe_key = false;
  // A frame's dirty rectangles describe it against the frame before, which
  // the live session must have been given: true until a frame is submitted.
  bool picture_missed = true;
  // A recovery request whose frame was dropped; the next Normal request is turned into it, using
  // pending_acked.
  bool pending_recovery = false;
  std::uint32_t pending_acked = 0;
  // Counts returned frames, not captured ones, and carries on across sessions and configure().
  std::uint32_t frame_counter = 0;

  // Drop bookkeeping.
  std::uint32_t drops = 0;
  steady_clock::time_point last_good{};
  std::optional<steady_clock::time_point> last_recovery;
  std::uint32_t recoveries_in_row = 0;
  // True from a renewal until a good frame arrives or the next renewal condition is met; it lets
  // the drop rule count each fruitless renewal once.
  bool just_renewed = false;
  std::uint32_t consecutive_timeouts = 0;

  EncoderCounters counters;

  // The injected clock, when there is one, drives the drop and renewal timing; otherwise the
  // steady clock does.
  steady_clock::time_point now() const {
    return options.clock ? options.clock->now() : steady_clock::now();
  }

  // Puts tokens back in the queue after a submit that gave no frame. Tokens already queued are
  // skipped, so returning the same list twice changes nothing.
  void return_tokens(const std::vector<std::uint64_t>& tokens) {
    for (const std::uint64_t t : tokens)
      if (std::find(pending_tokens.begin(), pending_tokens.end(), t) == pending_tokens.end())
        pending_tokens.push_back(t);
  }

  // Needs a live session, since it dereferences live. The probe in attempt() runs before live is
  // set and therefore calls submit_to() with its own candidate.
  inflight::Completion submit(const BgraPicture& picture, SubmitOptions opts) {
    return submit_to(*live, picture, std::move(opts));
  }
  // A session that encodes on this thread gives its output back directly;
  // only one that completes on a thread of its own goes through the
  // in-flight record and its wait.
  inflight::Completion submit_to(LiveSession& to, const BgraPicture& picture, SubmitOptions opts) const {
    if (!to.session->completes_inline())
      return inflight::submit_and_wait(*to.record, *to.session, picture, std::move(opts), options.output_wait);
    auto out = to.session->encode_inline(picture, opts);
    if (!out)
      return inflight::SubmitError{"VTCompressionSessionEncodeFrame failed (" + std::to_string(out.error()) + ")"};
    return inflight::make_frame_output(std::move(*out));
  }

  std::expected<std::unique_ptr<LiveSession>, MacError> attempt(BackendCodec codec, HardwareAttempt hw,
                                                                  const std::optional<Rung444>& rung,
                                                                  std::uint32_t width, std::uint32_t height);
  std::expected<void, MacError> create_session(std::uint32_t width, std::uint32_t height);
  std::vector<std::optional<Rung444>> rungs(BackendCodec codec) const;
  // Leaves the decision, the announced format and the debts alone; the next encode_frame() sees no
  // session and creates one.
  void drop_session() { live.reset(); }
  void on_timeout(const std::vector<std::uint64_t>& tokens);
  void check_format(const std::vector<std::uint8_t>& data);
};

// Lists the chroma formats to try, best first, with an empty entry for 4:2:0 at the end. An HEVC
// encoder with both profiles and max_bit_depth 10 gives 10-bit 4:4:4, 8-bit 4:4:4, 4:2:0; with
// max_bit_depth 8 the first entry is left out.
std::vector<std::optional<Rung444>> Encoder::State::rungs(BackendCodec codec) const {
  // Once a session was accepted there is a single candidate, so a rebuild cannot change the chroma
  // format under the viewer; it succeeds with that rung or fails.
  if (decision) return {decision->rung};
  if (!params.want_444) return {std::nullopt};
  std::vector<std::optional<Rung444>> out;
  const std::vector<std::string> profiles = backend->profiles(codec);
  if (profiles.empty()) {
    // The backend knows no such encoder: 4:2:0 only.
    kEncoderLog.debug("encoder capabilities: no " + std::string(codec_debug_name(codec)) + " encoder (" +
                          std::to_string(kNoEncoderStatus) + ")",
                      kv("codec", codec_debug_name(codec)));
    return {std::nullopt};
  }
  auto first = [&](auto pred) -> const std::string* {
    const auto it = std::find_if(profiles.begin(), profiles.end(), pred);
    return it == profiles.end() ? nullptr : &*it;
  };
  if (codec == BackendCodec::Hevc) {
    if (params.max_bit_depth >= 10) {
      if (const auto* p = first([](const std::string& s) { return s.starts_with("HEVC_Main44410"); }))
        out.push_back(Rung444{*p, RungInput::Bgra, 10});
    }
    // The trailing underscore matters: without it the prefix would also match names that begin
    // with HEVC_Main44410, and a 10-bit profile would be listed as 8-bit.
    if (const auto* p = first([](const std::string& s) { return s.starts_with("HEVC_Main444_"); }))
      out.push_back(Rung444{*p, RungInput::Ycbcr444, 8});
  } else if (const auto* p = first([](const std::string& s) { return s.find("444") != std::string::npos; })) {
    out.push_back(Rung444{*p, RungInput::Bgra, 8});
  }
  if (out.empty())
    kEncoderLog.debug("no usable 4:4:4 profile; 4:2:0", kv("codec", codec_debug_name(codec)),
                      kv("encoder", codec_text(codec)), kv("profiles", join(profiles)),
                      kv("max_bit_depth", params.max_bit_depth));
  // The fallback is added even when 4:4:4 rungs were found, because each of them can still be
  // refused or fail its probe.
  out.push_back(std::nullopt);
  return out;
}

std::expected<std::unique_ptr<LiveSession>, MacError> Encoder::State::attempt(BackendCodec codec, HardwareAttempt hw,
                                                                               const std::optional<Rung444>& rung,
                                                                               std::uint32_t width,
                                                                               std::uint32_t height) {
  // A 4:4:4 8-bit rung fed through a conversion is the backend's business
  // here: it takes BGRA and converts for the profile it was given.
  auto s = std::make_unique<LiveSession>();
  // Must exist before backend->create(), which receives the callback made from it.
  s->record = std::make_shared<inflight::InFlight>();
  s->width = width;
  s->height = height;
  s->codec = codec;
  s->rung = rung;
  s->low_latency = hw.low_latency;
  SessionSpec spec;
  spec.codec = codec;
  spec.width = width;
  spec.height = height;
  spec.require_hardware = hw.required;
  spec.allow_hardware = true;
  spec.low_latency_rc = hw.low_latency;
  spec.fps = target_fps;
  // The rate is computed in 64 bits and capped, because the spec field is 32 bits wide and a plain
  // cast would wrap a large value to a small one.
  spec.bitrate = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(session_bitrate(target_bps, width, height, target_fps), UINT32_MAX));
  spec.speed_priority = speed_priority;
  auto created = backend->create(spec, inflight::output_callback(s->record));
  if (!created) {
    return std::unexpected(codec_error(std::string("VTCompressionSessionCreate ") + codec_text(codec) + " failed (" +
                                       std::to_string(created.error()) + ")"));
  }
  s->session = std::move(*created);

  s->set(setting::RealTime{true});
  // Not optional, unlike its neighbours: with reordering on, output order could differ from submit
  // order, while encode_frame() pairs each submit with one output and numbers frames in that
  // order.
  if (!s->session->apply(setting::FrameReordering{false}))
    return std::unexpected(codec_error("encoder cannot disable B-frames"));
  s->set(setting::MaxFrameDelay{0});
  // This is the largest signed 32-bit value, which leaves no practical periodic key frame; they
  // are asked for through force_key instead.
  s->set(setting::MaxKeyFrameInterval{2147483647});
  if (rung) {
    // A refused 4:4:4 profile ends the attempt so that the next rung gets its turn. The 4:2:0
    // profile below is only a wish, and a refusal leaves the session's own default in place.
    if (!s->session->apply(setting::Profile{rung->profile}))
      return std::unexpected(unsupported_error("encoder refused profile " + rung->profile));
    s->profile = rung->profile;
  } else {
    s->set(setting::Profile{codec == BackendCodec::Hevc ? "HEVC_Main_AutoLevel" : "H264_High_AutoLevel"});
  }
  s->set(setting::ColourPrimaries{ColourStandard::Bt709});
  s->set(setting::TransferFunction{ColourStandard::Bt709});
  s->set(setting::YCbCrMatrix{ColourStandard::Bt709});
  // Long-term references are optional: a refusal only turns them off.
  s->ltr = s->session->apply(setting::LongTermReferences{true});
  if (hw.low_latency) s->set(setting::PowerEfficiency{false});
  // A session that only allowed hardware cannot tell which engine it got
  // through this port: it counts as software.
  s->hardware = hw.required;
  s->set(setting::AverageBitRate{static_cast<std::int64_t>(session_bitrate(target_bps, width, height, target_fps))});
  // Written only when wanted; otherwise speed_written stays false and matches the untouched
  // session.
  if (speed_priority && s->set(setting::SpeedPriority{true})) s->speed_written = true;

  if (rung) {
    // The probe: a blank key frame must come out as the 4:4:4 asked for.
    std::vector<std::uint8_t> blank(std::size_t{width} * height * 4, 0);
    BgraPicture picture{blank.data(), width, height, width * 4, std::nullopt};
    SubmitOptions opts;
    opts.pts_us = pts.next(0);
    opts.force_key = true;
    const inflight::Completion done = submit_to(*s, picture, opts);
    std::optional<sps::CodedFormat> coded;
    // Only a coded frame with readable parameter sets fills coded. A drop, an output error, a
    // submit error or a timeout leaves it empty, and the rung is rejected below.
    if (const auto* out = std::get_if<inflight::FrameOutput>(&done)) {
      if (const auto* frame = std::get_if<inflight::CodedFrame>(out))
        coded = sps::parameter_sets(frame->data, codec == BackendCodec::Hevc);
    } else if (std::holds_alternative<inflight::TimedOut>(done)) {
      s->stalled = true;
    }
    // Accepting a profile does not prove its use, so the bitstream decides. chroma_format_idc 3
    // means 4:4:4: a 10-bit rung that comes out with idc 3 but depth 8 is rejected, and so is one
    // with idc 1.
    if (!coded || coded->chroma_format_idc != 3 || coded->luma_bit_depth != rung->bit_depth) {
      kEncoderLog.debug("4:4:4 rung not coded as asked", kv("rung", debug_string(*rung)),
                        kv("low_latency", hw.low_latency));
      return std::unexpected(codec_error(rung->profile + " did not produce " + std::to_string(rung->bit_depth) +
                                         "-bit 4:4:4"));
    }
  }
  return s;
}

// Tries candidates until one is accepted and then resets the state tied to the former session.
// Needs a configuration. On failure live, decision and format stay as they were, and the error
// returned is that of the last attempt.
std::expected<void, MacError> Encoder::State::create_session(std::uint32_t width, std::uint32_t height) {
  if (!config) return std::unexpected(codec_error("encoder not configured"));
  std::vector<BackendCodec> codecs;
  // Later sessions skip both the codec choice and the decoder filter, as the decision already
  // passed them.
  if (decision) {
    codecs = {decision->codec};
  } else {
    switch (config->codec) {
      case Codec::Av1:
      case Codec::Vp9:
        return std::unexpected(
            unsupported_error(std::string("VideoToolbox cannot encode ") + codec_debug_name(config->codec)));
      case Codec::H264:
        codecs = {BackendCodec::H264};
        break;
      // HEVC is preferred and H.264 is the fallback, even when H265 was named. If the viewer
      // decodes only H.264, the filter below reduces this list to H.264.
      case Codec::H265:
      case Codec::Unspecified:
        codecs = {BackendCodec::Hevc, BackendCodec::H264};
        break;
    }
    // An absent list means no restriction; a present but empty list removes each codec and ends in
    // the unsupported error.
    if (params.decoders) {
      std::erase_if(codecs, [&](BackendCodec c) {
        return std::find(params.decoders->begin(), params.decoders->end(), wire_codec(c)) == params.decoders->end();
      });
    }
    if (codecs.empty()) return std::unexpected(unsupported_error("no VideoToolbox encoder the viewer decodes"));
  }

  std::optional<MacError> last;
  for (const BackendCodec codec : codecs) {
    // The hardware mode is the outer loop and the rung the inner one, so 4:2:0 with required
    // hardware is accepted before 4:4:4 without that requirement is tried.
    for (const HardwareAttempt hw : hardware_attempts(low_latency)) {
      for (const auto& rung : rungs(codec)) {
        auto made = attempt(codec, hw, rung, width, height);
        if (!made) {
          last = std::move(made.error());
          continue;
        }
        // Accepted.
        live = std::move(*made);
        // Set only after acceptance, so failed candidates do not narrow the choice for later
        // attempts.
        decision = Decision{codec, rung};
        format = VideoFormat{wire_codec(codec), width,   height,         rung.has_value(), rung ? rung->bit_depth : 8,
                             false,             live->hardware, live->profile};
        // Tokens and references belong to the session that produced them; a new session could not
        // resolve them. For the same reason its first frame must be a key frame, and a leftover
        // recovery has nothing to recover from.
        ltr_map.clear();
        pending_tokens.clear();
        pending_recovery = false;
        owe_key = true;
        drops = 0;
        last_good = now();
        return {};
      }
    }
  }
  return std::unexpected(last.value_or(codec_error("no encoder session")));
}

// Handles a submit whose output did not arrive in time. A lone timeout keeps the session and owes
// a key frame; with timeouts 1, 2 and 3 in a row the third drops the session, and the next frame
// builds a new one.
void Encoder::State::on_timeout(const std::vector<std::uint64_t>& tokens) {
  ++counters.timeouts;
  ++consecutive_timeouts;
  owe_key = true;
  // The owed key frame makes a recovery needless, as it refers to no earlier frame.
  pending_recovery = false;
  return_tokens(tokens);
  // Must come before drop_session() below, whose destructor would otherwise call complete() on a
  // session that has stopped answering.
  if (live) live->stalled = true;
  if (consecutive_timeouts >= kConsecutiveTimeoutsToRebuild) {
    kEncoderLog.warn("VideoToolbox stopped answering; rebuilding the session", kv("timeouts", consecutive_timeouts));
    ++counters.rebuilds;
    consecutive_timeouts = 0;
    drop_session();
  }
}

// Compares the parameter sets of a key frame with the announced format and, if they differ,
// corrects the announcement to what was really coded. Data without readable parameter sets changes
// nothing.
void Encoder::State::check_format(const std::vector<std::uint8_t>& data) {
  if (!format) return;
  const auto coded = sps::parameter_sets(data, format->codec == Codec::H265);
  if (!coded) return;
  const bool is_444 = coded->chroma_format_idc == 3;
  if (coded->luma_bit_depth == format->bit_depth && is_444 == format->chroma_444) return;
  kEncoderLog.error("coded format differs from the announced one", kv("announced_444", format->chroma_444),
                    kv("announced_depth", format->bit_depth), kv("chroma_format_idc", coded->chroma_format_idc),
                    kv("depth", coded->luma_bit_depth));
  format->bit_depth = coded->luma_bit_depth;
  format->chroma_444 = is_444;
}

Encoder::Encoder(std::shared_ptr<EncoderBackend> backend, StreamParams params)
    : Encoder(std::move(backend), std::move(params), Options{}) {}

Encoder::Encoder(std::shared_ptr<EncoderBackend> backend, StreamParams params, Options options)
    : s_(std::make_unique<State>()) {
  s_->backend = std::move(backend);
  s_->params = std::move(params);
  s_->options = options;
}

Encoder::~Encoder() = default;

// Starts the stream afresh, and can be called again to change settings. A bad size is refused
// before any state is touched, so a running session survives it.
std::expected<EncoderInfo, MacError> Encoder::configure(const EncoderConfig& config) {
  if (config.width < 1 || config.width > kMaxSide || config.height < 1 || config.height > kMaxSide)
    return std::unexpected(
        codec_error("bad size " + std::to_string(config.width) + "\u00d7" + std::to_string(config.height)));
  State& s = *s_;
  s.config = config;
  s.low_latency = config.low_latency;
  s.target_bps = config.bitrate;
  s.target_fps = config.fps;

  s.pts = PresentationClock{};
  s.last_recovery.reset();
  s.last_good = s.now();
  s.drops = 0;
  s.recoveries_in_row = 0;
  s.just_renewed = false;
  s.drop_session();
  // Must be cleared before create_session(), which would otherwise reuse the earlier codec and
  // rung and ignore the new configuration.
  s.decision.reset();
  s.format.reset();
  s.colour = {};
  s.consecutive_timeouts = 0;
  s.counters = {};

  // A failure here leaves the configuration stored, so a later encode_frame() tries again to
  // create a session.
  if (auto made = s.create_session(config.width, config.height); !made) return std::unexpected(made.error());
  const LiveSession& live = *s.live;
  std::string description = std::string("VideoToolbox ") + codec_text(live.codec);
  if (live.rung) description += live.rung->bit_depth == 10 ? " 4:4:4 10-bit" : " 4:4:4";
  description += live.hardware ? " (hardware" : " (software";
  if (live.low_latency) description += ", low-latency RC";
  description += ")";
  // Long-term references are reported only if they were asked for and the session accepted them.
  return EncoderInfo{std::move(description), wire_codec(live.codec), live.hardware, config.ltr && live.ltr};
}

std::expected<void, MacError> Encoder::create_session(std::uint32_t width, std::uint32_t height) {
  return s_->create_session(width, height);
}

// Adjusts a running session in place. The bit rate is recomputed even when only fps changed,
// because session_bitrate() depends on size and frame rate too. Without a session the values wait
// for the next one.
void Encoder::set_target(std::uint32_t bitrate, std::uint32_t fps) {
  State& s = *s_;
  if (bitrate == s.target_bps && fps == s.target_fps) return;
  s.target_bps = bitrate;
  s.target_fps = fps;
  if (s.live)
    s.live->set(setting::AverageBitRate{
        static_cast<std::int64_t>(session_bitrate(bitrate, s.live->width, s.live->height, fps))});
}

// Speed priority can be switched on the live session, but the rate-control mode is fixed when a
// session is created, so a change of mode drops the session and the next frame opens one in the
// new mode.
void Encoder::set_low_latency(bool on) {
  State& s = *s_;
  s.speed_priority = on;
  if (s.live && s.live->speed_written != on && s.live->set(setting::SpeedPriority{on}))
    s.live->speed_written = on;
  if (on == s.low_latency) return;
  s.low_latency = on;
  if (s.config) s.config->low_latency = on;
  if (s.live) {
    kEncoderLog.debug("rate-control mode change: new session", kv("on", on));
    s.drop_session();
  }
}

void Encoder::drop_session() { s_->drop_session(); }

// Queues the token for the next submit. A frame number the map does not know, for example one from
// before the last key frame, is ignored.
void Encoder::acknowledge_ltr(std::uint32_t frame) {
  if (const auto token = s_->ltr_map.token(frame)) s_->return_tokens({*token});
}

const std::optional<VideoFormat>& Encoder::format() const { return s_->format; }
EncoderCounters Encoder::counters() const { return s_->counters; }
bool Encoder::has_session() const { return s_->live != nullptr; }
std::optional<SessionState> Encoder::session() const {
  if (!s_->live) return std::nullopt;
  return SessionState{s_->live->width, s_->live->height, s_->live->low_latency, s_->live->hardware};
}
std::uint32_t Encoder::target_bitrate() const { return s_->target_bps; }
std::uint32_t Encoder::target_fps() const { return s_->target_fps; }
// Asks session_bitrate() for a target of 0, which yields the lowest rate it would set for this
// size and frame rate; 0 is returned when there is no session.
std::uint32_t Encoder::session_floor() const {
  if (!s_->live) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(session_bitrate(0, s_->live->width, s_->live->height, s_->target_fps), UINT32_MAX));
}
std::vector<std::string> Encoder::refused_properties() const {
  return s_->live ? s_->live->refused : std::vector<std::string>{};
}
const ColourTags& Encoder::colour_tags() const { return s_->colour; }

// Encodes one picture and returns a frame, an empty result when the encoder gave none, or an
// error. An empty result is normal: the debts it leaves in State shape the next call.
std::expected<std::optional<EncodedFrame>, MacError> Encoder::encode_frame(const Frame& frame,
                                                                            FrameRequest frame_request) {
  State& s = *s_;
  RequestKind request = frame_request.kind;
  std::uint32_t acked_ltr = frame_request.acked_ltr;
  using Outcome = std::expected<std::optional<EncodedFrame>, MacError>;
  const std::optional<EncodedFrame> no_frame;
  // Assumes a miss until the submit is reached. A return before that point, such as for a short
  // buffer, leaves the flag set, so the next frame goes in without its dirty rectangles.
  const bool missed = std::exchange(s.picture_missed, true);

  // 1. A recovery left over from a frame that gave nothing.
  if (s.pending_recovery && request == RequestKind::Normal) {
    request = RequestKind::RecoverFrom;
    acked_ltr = s.pending_acked;
  }
  // Cleared whether used or not: an explicit Key or RecoverFrom request takes the place of the
  // leftover one.
  s.pending_recovery = false;

  // 2. The picture. Synthetic bytes are lent for the call and the session
  // converts them during submit, so they go in as they are.
  BgraPicture picture{nullptr, frame.width, frame.height, 0, std::nullopt};
  // Widened to 64 bits before multiplying, so the size checks below cannot wrap.
  const std::uint64_t row = std::uint64_t{frame.width} * 4;
  if (const auto* native = std::get_if<std::shared_ptr<const capture::PixelBuffer>>(&frame.pixels)) {
    if (!*native) return std::unexpected(codec_error("native frame is not a CVPixelBuffer"));
    const capture::PixelBuffer& pb = **native;
    // The last row needs only its pixels, not the full stride. For 1920 by 1080 with 7744 bytes
    // per row that is 7680 + 1079 * 7744 = 8363456 bytes. Height 0 is handled apart because height
    // - 1 would wrap.
    const std::uint64_t need = row + (frame.height == 0 ? 0 : std::uint64_t{frame.height - 1} * pb.bytes_per_row);
    // The buffer may be larger than the frame, in which case its upper-left part is encoded; a
    // smaller one is refused.
    if (pb.format != capture::PixelBuffer::Format::Bgra || pb.width < frame.width || pb.height < frame.height ||
        pb.bytes_per_row < row || pb.bytes.size() < need)
      return std::unexpected(codec_error("native frame is not a CVPixelBuffer"));
    picture.data = pb.bytes.data();
    picture.stride = pb.bytes_per_row;
  } else {
    const auto& raw = std::get<capture::RawPixels>(frame.pixels);
    const std::uint64_t need = row + (frame.height == 0 ? 0 : std::uint64_t{frame.height - 1} * raw.bytes_per_row);
    if (raw.data == nullptr || raw.bytes_per_row < row || raw.length < need)
      return std::unexpected(codec_error("BGRA buffer smaller than its frame"));
    picture.data = raw.data;
    picture.stride = raw.bytes_per_row;
  }

  // The session of the frame's size comes before the options: a new one owes
  // a key frame and knows none of the old references.
  if (!s.live || s.live->width != frame.width || s.live->height != frame.height) {
    s.drop_session();
    if (auto made = s.create_session(frame.width, frame.height); !made) return std::unexpected(made.error());
  }

  // 3. Options.
  const bool ltr_on = s.config && s.config->ltr;
  SubmitOptions opts;
  opts.force_key = s.owe_key || request == RequestKind::Key;
  // The queue is emptied here, so paths that yield no frame have to return the tokens or they are
  // lost to the encoder. With long-term references off, the queue is left untouched.
  if (ltr_on) opts.ltr_acks = std::exchange(s.pending_tokens, {});
  bool recovery = false;
  if (request == RequestKind::RecoverFrom) {
    // A number the map no longer holds gives no token, and the request becomes a key frame. This
    // is also what happens after a change of size, since the new session cleared the map.
    const auto token = ltr_on ? s.ltr_map.token(acked_ltr) : std::nullopt;
    if (token) {
      opts.ltr_refresh = true;
      // The token may already be among the queued acknowledgements and must not be handed over
      // twice.
      if (std::find(opts.ltr_acks.begin(), opts.ltr_acks.end(), *token) == opts.ltr_acks.end())
        opts.ltr_acks.push_back(*token);
      recovery = true;
    } else {
      opts.force_key = true;
    }
  }
  // Covers an earlier debt, a Key request and a recovery without a token alike; the drop rule
  // treats them the same.
  const bool owed = opts.force_key;
  // Keeps the list for return_tokens() after a drop, a timeout or an output error.
  const std::vector<std::uint64_t> tokens = opts.ltr_acks;

  // 4. Presentation time.
  opts.pts_us = s.pts.next(static_cast<std::int64_t>(frame.capture_us));

  // A fresh key frame of the same picture on the live session.
  auto resubmit_key = [&]() {
    // Carries no acknowledgements and no refresh, since a key frame needs no reference. It takes a
    // new presentation time, because the first submit has already used one.
    SubmitOptions key;
    key.force_key = true;
    key.pts_us = s.pts.next(static_cast<std::int64_t>(frame.capture_us));
    return s.submit(picture, std::move(key));
  };

  // 6. Submit.
  if (!missed) picture.dirty = frame.dirty;
  s.picture_missed = false;
  inflight::Completion done = s.submit(picture, opts);
  if (const auto* err = std::get_if<inflight::SubmitError>(&done)) return std::unexpected(codec_error(err->detail));
  if (std::holds_alternative<inflight::TimedOut>(done)) {
    s.on_timeout(tokens);
    return no_frame;
  }
  // Any answer, even a drop, ends the run of timeouts and shows that the session is not stalled.
  s.consecutive_timeouts = 0;
  s.live->stalled = false;
  auto& output = std::get<inflight::FrameOutput>(done);
  bool forced_by_renewal = false;

  if (std::holds_alternative<inflight::Dropped>(output)) {
    // The drop rule.
    const auto now = s.now();
    // Saturates at the maximum, as wrapping to 0 would make a long stall look like a fresh start.
    s.drops = s.drops == UINT32_MAX ? s.drops : s.drops + 1;
    bool renewed = false;
    // A dropped key frame counts at once, because the viewer cannot go on without it. Ordinary
    // drops need both limits: at 60 fps the third drop comes about 50 ms after the last good frame
    // and is tolerated, while one a full second after it triggers a renewal.
    if (owed || (s.drops >= kDropsBeforeStall && now - s.last_good >= std::chrono::seconds(1))) {
      // The last renewal brought no good frame, so the row grows by one, and renewal_wait() picks
      // the pause from its length. Clearing the flag stops further drops from counting the same
      // renewal again.
      if (s.just_renewed) {
        ++s.recoveries_in_row;
        s.just_renewed = false;
      }
      if (!s.last_recovery || now - *s.last_recovery >= renewal_wait(s.recoveries_in_row)) {
        s.last_recovery = now;
        s.last_good = now;
        s.just_renewed = true;
        s.drops = 0;
        kEncoderLog.debug("encoder dropped an owed key frame or stalled: new session", kv("owed", owed),
                          kv("low_latency", s.low_latency));
        ++s.counters.renewals;
        renewed = true;
        recovery = false;  // the new session's frame references nothing old
        // The session is replaced within the call and the same picture goes in again, so a
        // successful renewal still returns a frame for this capture.
        s.drop_session();
        if (auto made = s.create_session(frame.width, frame.height); !made) return std::unexpected(made.error());
        done = resubmit_key();
        if (const auto* err = std::get_if<inflight::SubmitError>(&done))
          return std::unexpected(codec_error(err->detail));
        if (std::holds_alternative<inflight::TimedOut>(done)) {
          s.on_timeout({});
          return no_frame;
        }
        auto& again = std::get<inflight::FrameOutput>(done);
        if (std::holds_alternative<inflight::CodedFrame>(again)) {
          // Counts owed key frames delivered this way; a renewal caused by a plain stall appears
          // only in renewals.
          if (owed) ++s.counters.forced_keys;
          forced_by_renewal = true;
        }
      }
    }
    // Either it was too early to renew, or the new session gave no coded frame either.
    if (!forced_by_renewal) {
      if (owed || renewed) s.owe_key = true;
      // Without an owed key frame the recovery had a valid token, so it is worth repeating on the
      // same session. After a renewal that reference no longer exists and a key frame is owed
      // instead.
      if (request == RequestKind::RecoverFrom && !owed && !renewed) {
        s.pending_recovery = true;
        s.pending_acked = acked_ltr;
      }
      // After a renewal the tokens belong to the discarded session and must not reach the new one.
      if (!renewed) s.return_tokens(tokens);
      return no_frame;
    }
  }

  auto& out = std::get<inflight::FrameOutput>(done);
  if (const auto* err = std::get_if<inflight::OutputError>(&out)) {
    // The failed output may have been one that later frames build on, so the chain restarts with a
    // key frame.
    s.owe_key = true;
    s.return_tokens(tokens);
    return std::unexpected(codec_error(err->detail));
  }
  auto* coded = &std::get<inflight::CodedFrame>(out);

  // 7. A recovery frame that came back as a key frame goes again as a plain key.
  if (recovery && coded->key && !forced_by_renewal) {
    // The first output is discarded and the new one is handled as an ordinary key frame, without
    // the recovery flag or reference.
    recovery = false;
    done = resubmit_key();
    if (const auto* err = std::get_if<inflight::SubmitError>(&done)) return std::unexpected(codec_error(err->detail));
    if (std::holds_alternative<inflight::TimedOut>(done)) {
      s.on_timeout({});
      return no_frame;
    }
    auto& again = std::get<inflight::FrameOutput>(done);
    // A drop or an output error on this second try gives no frame; the key stays owed for the next
    // call.
    coded = std::get_if<inflight::CodedFrame>(&again);
    if (!coded) {
      s.owe_key = true;
      return no_frame;
    }
  }

  // 8. Key frames: announced format and colour tags.
  if (coded->key) {
    // Only key frames are examined; the format and colour tags from the last one hold for the
    // frames that follow.
    s.check_format(coded->data);
    s.colour = ColourTags{coded->colour_primaries, coded->transfer_function, coded->ycbcr_matrix};
  }

  // 9. Numbering and the good-frame bookkeeping.
  EncodedFrame result;
  // A number is taken only when a frame is returned, so captures that were dropped leave no gap:
  // if 41 was sent and the next capture is dropped, the one after it becomes 42.
  result.frame_number = s.frame_counter++;
  s.owe_key = false;
  s.drops = 0;
  s.recoveries_in_row = 0;
  s.just_renewed = false;
  s.last_good = s.now();

  // 10. Flags and reference.
  if (coded->key) {
    // Runs before the insert in step 11, so a key frame that is itself a long-term reference keeps
    // its own entry while older ones go.
    s.ltr_map.clear();
    s.pending_tokens.clear();
    s.pending_recovery = false;
    result.flags = frame_flags::kKey;
    result.reference_kind = 0;
    result.reference = 0;
  } else {
    result.reference_kind = 1;
    if (recovery) {
      // The reference is the acknowledged frame, which can lie well back; an ordinary frame refers
      // to the number just before its own.
      result.reference = acked_ltr;
      result.flags = frame_flags::kRecovery;
    } else {
      result.reference = result.frame_number - 1;
    }
  }

  // 11. Long-term references.
  if (ltr_on && s.live && s.live->ltr && coded->ltr_token) {
    // Added to the flags set above, so a key or recovery frame can also be a long-term reference.
    // The map entry is what lets acknowledge_ltr() and RecoverFrom find the token later.
    result.flags |= frame_flags::kLtr;
    s.ltr_map.insert(result.frame_number, *coded->ltr_token);
  }

  result.data = std::move(coded->data);
  result.capture_us = frame.capture_us;
  return Outcome(std::move(result));
}

// The encoders made by one factory share its backend. The clock is held as a plain pointer and
// must outlive them; null selects the steady clock.
EncoderFactory encoder_factory(std::shared_ptr<EncoderBackend> backend, const kova_rt::Clock* clock) {
  return [backend = std::move(backend), clock](StreamParams params) -> std::unique_ptr<VideoEncoder> {
    return std::make_unique<Encoder>(backend, std::move(params), Encoder::Options{clock});
  };
}

}  // namespace kova_host_macos::encode
