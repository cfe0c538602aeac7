// Messages of the child IPC link, in the compact encoding, one value per frame:
// AgentMessage from a child (kova-agent, or kova-worker during its handshake)
// to the daemon, ServiceMessage from the daemon to an agent.
//
// The order of the variants and of the fields in each record is the wire
// format; both programs build from these declarations. Several fields carry a
// kova.v1 message already encoded as bytes; the comment names it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kova_rt/expected.hpp"
#include "kova_wire/compact/codec.hpp"

namespace kova_wire::compact::ipc {

// The one IPC protocol number a Hello may carry.
inline constexpr std::uint32_t kIpcProtocol = 7;
// The build version a child announces.
inline constexpr std::string_view kChildBuild = "0.1.0";

// Which kind of child speaks. The value is what launch records store and the
// byte that enters the capability proof; on the wire the kind is a
// three-alternative tag equal to the value minus one.
enum class ChildKind : std::uint8_t {
  Gui = 1,     // the agent of a graphical login session
  Login = 2,   // the agent of the login window
  Worker = 3,  // the file worker
};

std::string_view to_string(ChildKind kind);

}  // namespace kova_wire::compact::ipc

namespace kova_wire::compact {

// ChildKind travels as its value minus one in a three-alternative tag column.
template <>
struct Codec<ipc::ChildKind> {
  static constexpr bool has_columns = true;
  struct Enc {
    std::vector<std::uint8_t> tags;
  };
  using Dec = column::Packed;

  static void push(Enc& e, ipc::ChildKind v) { e.tags.push_back(static_cast<std::uint8_t>(v) - 1); }
  static std::size_t bound(const Enc& e) { return e.tags.size(); }
  static void write(const Enc& e, column::Out& out) { column::write_tag_column(out, e.tags, 3); }
  static bool read(Dec& d, std::uint64_t n, column::Input& in) { return column::read_tag_column(in, n, 3, d); }
  static void take(Dec& d, ipc::ChildKind& v) { v = static_cast<ipc::ChildKind>(d.next() + 1); }
};

}  // namespace kova_wire::compact

namespace kova_wire::compact::ipc {

// ---------------------------------------------------------------------------
// Child to daemon.

// The login session a child found for itself.
struct ConsoleSession {
  std::uint32_t audit_session = 0;
  std::uint32_t session_id = 0;
  std::string uuid;
  bool on_console = false;
  bool operator==(const ConsoleSession&) const = default;
};
KOVA_COMPACT_RECORD(ConsoleSession, audit_session, session_id, uuid, on_console)

struct Hello {
  std::uint32_t ipc_version = kIpcProtocol;
  ChildKind kind = ChildKind::Gui;
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;  // effective user id
  std::optional<ConsoleSession> console;
  bool screen_recording = false;
  bool accessibility = false;
  std::optional<bool> microphone;  // absent: not yet decided
  std::optional<std::string> extra;  // a worker's link socket path; absent for agents
  std::string build{kChildBuild};
  bool operator==(const Hello&) const = default;
};
KOVA_COMPACT_RECORD(Hello, ipc_version, kind, pid, uid, console, screen_recording, accessibility, microphone, extra,
                    build)

struct Proof {
  std::array<std::uint8_t, 32> proof{};
  bool operator==(const Proof&) const = default;
};
KOVA_COMPACT_RECORD(Proof, proof)

// Answer to every LeaseRevoked, with the lease it named.
struct LeaseEnded {
  std::uint64_t lease = 0;
  bool operator==(const LeaseEnded&) const = default;
};
KOVA_COMPACT_RECORD(LeaseEnded, lease)

struct StreamStarted {
  std::uint8_t stream = 0;
  std::uint32_t start = 0;  // start number (stream epoch) of the StartStream it answers
  std::int32_t codec = 0;   // kova.v1 Codec
  std::int32_t chroma = 0;  // kova.v1 Chroma
  std::uint32_t bit_depth = 0;
  bool hardware = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string description;
  bool live = false;
  bool operator==(const StreamStarted&) const = default;
};
KOVA_COMPACT_RECORD(StreamStarted, stream, start, codec, chroma, bit_depth, hardware, width, height, description, live)

struct StreamFailed {
  std::uint8_t stream = 0;
  std::uint32_t start = 0;
  std::string error;
  bool permission = false;  // a missing screen permission
  bool operator==(const StreamFailed&) const = default;
};
KOVA_COMPACT_RECORD(StreamFailed, stream, start, error, permission)

// FrameFlags bits of VideoFrame::flags.
inline constexpr std::uint8_t kFrameKey = 1 << 0;
inline constexpr std::uint8_t kFrameLtr = 1 << 1;
inline constexpr std::uint8_t kFrameRecovery = 1 << 2;
inline constexpr std::uint8_t kFrameRefine = 1 << 3;

struct VideoFrame {
  std::uint8_t stream = 0;
  std::uint32_t start = 0;
  std::uint32_t frame = 0;
  std::uint8_t flags = 0;
  std::optional<std::uint32_t> reference;
  std::uint64_t capture_us = 0;
  std::uint64_t lease = 0;
  // The coded frame; decoded with an owner of the input, it refers to the
  // input's bytes, so the daemon passes it on without a copy.
  kova_rt::SharedSlice data;
  bool operator==(const VideoFrame&) const = default;
};
KOVA_COMPACT_RECORD(VideoFrame, stream, start, frame, flags, reference, capture_us, lease, data)

struct ScreenUpdate {
  std::uint8_t stream = 0;
  std::uint32_t start = 0;
  std::uint64_t lease = 0;
  std::optional<Bytes> reset;  // kova.v1 ScreenReset
  Bytes header;                // kova.v1 ScreenUpdateHeader
  std::vector<Bytes> tiles;    // kova.v1 ScreenTile each
  std::uint64_t charge = 0;    // bytes charged against the viewer's credit
  bool operator==(const ScreenUpdate&) const = default;
};
KOVA_COMPACT_RECORD(ScreenUpdate, stream, start, lease, reset, header, tiles, charge)

struct TaskResult {
  std::uint64_t task = 0;
  std::expected<Bytes, std::string> result;
  bool operator==(const TaskResult&) const = default;
};
KOVA_COMPACT_RECORD(TaskResult, task, result)

struct DisplaysChanged {
  Bytes layout;  // kova.v1 DisplayLayout
  bool operator==(const DisplaysChanged&) const = default;
};
KOVA_COMPACT_RECORD(DisplaysChanged, layout)

struct TextFocusChanged {
  Bytes focus;  // kova.v1 TextFocus
  bool operator==(const TextFocusChanged&) const = default;
};
KOVA_COMPACT_RECORD(TextFocusChanged, focus)

struct ClipboardChanged {
  std::vector<std::string> types;
  bool operator==(const ClipboardChanged&) const = default;
};
KOVA_COMPACT_RECORD(ClipboardChanged, types)

struct CursorMoved {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint64_t shape = 0;  // id of the cursor image shown, 0 while none is known
  bool hidden = false;      // that image is fully transparent
  bool local = false;       // moved by the person at the machine
  bool operator==(const CursorMoved&) const = default;
};
KOVA_COMPACT_RECORD(CursorMoved, x, y, shape, hidden, local)

struct ScreenLockChanged {
  bool locked = false;
  bool operator==(const ScreenLockChanged&) const = default;
};
KOVA_COMPACT_RECORD(ScreenLockChanged, locked)

struct OsPermissions {
  bool screen_recording = false;
  bool accessibility = false;
  std::optional<bool> microphone;
  bool operator==(const OsPermissions&) const = default;
};
KOVA_COMPACT_RECORD(OsPermissions, screen_recording, accessibility, microphone)

struct SystemAudioChunk {
  std::uint64_t at_us = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;  // interleaved
  bool operator==(const SystemAudioChunk&) const = default;
};
KOVA_COMPACT_RECORD(SystemAudioChunk, at_us, channels, samples)

struct ConsoleLost {
  bool operator==(const ConsoleLost&) const = default;
};
KOVA_COMPACT_RECORD(ConsoleLost)

struct ConsoleRegained {
  bool operator==(const ConsoleRegained&) const = default;
};
KOVA_COMPACT_RECORD(ConsoleRegained)

struct InputDropped {
  std::uint64_t count = 0;
  bool operator==(const InputDropped&) const = default;
};
KOVA_COMPACT_RECORD(InputDropped, count)

struct CursorShapeChanged {
  Bytes shape;  // kova.v1 CursorShape
  bool operator==(const CursorShapeChanged&) const = default;
};
KOVA_COMPACT_RECORD(CursorShapeChanged, shape)

struct SystemAudioFailed {
  std::string error;
  bool operator==(const SystemAudioFailed&) const = default;
};
KOVA_COMPACT_RECORD(SystemAudioFailed, error)

struct ResourceUsage {
  std::uint64_t cpu_ns = 0;
  std::uint64_t footprint = 0;
  bool operator==(const ResourceUsage&) const = default;
};
KOVA_COMPACT_RECORD(ResourceUsage, cpu_ns, footprint)

struct PipelineStats {
  std::uint8_t stream = 0;
  std::uint32_t start = 0;
  std::uint64_t lease = 0;
  Bytes stats;  // kova.v1 HostVideoPipeline
  bool operator==(const PipelineStats&) const = default;
};
KOVA_COMPACT_RECORD(PipelineStats, stream, start, lease, stats)

struct MicrophoneChunk {
  std::uint64_t at_us = 0;
  std::vector<float> samples;  // mono
  bool operator==(const MicrophoneChunk&) const = default;
};
KOVA_COMPACT_RECORD(MicrophoneChunk, at_us, samples)

using AgentMessage =
    std::variant<Hello, Proof, LeaseEnded, StreamStarted, StreamFailed, VideoFrame, ScreenUpdate, TaskResult,
                 DisplaysChanged, TextFocusChanged, ClipboardChanged, CursorMoved, ScreenLockChanged, OsPermissions,
                 SystemAudioChunk, ConsoleLost, ConsoleRegained, InputDropped, CursorShapeChanged, SystemAudioFailed,
                 ResourceUsage, PipelineStats, MicrophoneChunk>;
static_assert(std::variant_size_v<AgentMessage> == 23);

// ---------------------------------------------------------------------------
// Daemon to agent.

struct Challenge {
  std::array<std::uint8_t, 32> nonce{};
  bool operator==(const Challenge&) const = default;
};
KOVA_COMPACT_RECORD(Challenge, nonce)

struct Accepted {
  std::array<std::uint8_t, 16> token{};
  bool operator==(const Accepted&) const = default;
};
KOVA_COMPACT_RECORD(Accepted, token)

struct LeaseGranted {
  std::uint64_t epoch = 0;
  bool operator==(const LeaseGranted&) const = default;
};
KOVA_COMPACT_RECORD(LeaseGranted, epoch)

struct LeaseRevoked {
  std::uint64_t epoch = 0;
  bool operator==(const LeaseRevoked&) const = default;
};
KOVA_COMPACT_RECORD(LeaseRevoked, epoch)

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
KOVA_COMPACT_RECORD(Size, width, height)

// Limits of a lossless screen stream: the nine numbers of the session's
// screen-caps rule in its order, then the fixed 50 and the request's frame byte.
struct ScreenLimits {
  std::uint32_t limit_1 = 0;
  std::uint64_t limit_2 = 0;
  std::uint32_t limit_3 = 0;
  std::uint32_t limit_4 = 0;
  std::uint32_t limit_5 = 0;
  std::uint64_t limit_6 = 0;
  std::uint32_t limit_7 = 0;
  std::uint64_t limit_8 = 0;
  std::uint64_t limit_9 = 0;
  std::uint32_t fixed = 50;
  std::uint8_t frame_byte = 0;
  bool operator==(const ScreenLimits&) const = default;
};
KOVA_COMPACT_RECORD(ScreenLimits, limit_1, limit_2, limit_3, limit_4, limit_5, limit_6, limit_7, limit_8, limit_9,
                    fixed, frame_byte)

struct StreamConfig {
  std::uint8_t stream = 0;
  std::uint32_t epoch = 0;
  std::uint32_t display = 0;
  std::vector<std::int32_t> decoders;  // kova.v1 Codec values; empty for screen streams
  std::uint32_t fps = 0;
  std::optional<Size> size;  // absent: the display's own size
  std::uint32_t bitrate = 0;
  bool first_setting = false;
  std::uint32_t extra = 0;
  bool always_set = true;
  bool second_setting = false;
  std::optional<ScreenLimits> screen;  // present for screen (lossless) streams
  bool operator==(const StreamConfig&) const = default;
};
KOVA_COMPACT_RECORD(StreamConfig, stream, epoch, display, decoders, fps, size, bitrate, first_setting, extra,
                    always_set, second_setting, screen)

struct StartStream {
  std::uint64_t lease = 0;
  StreamConfig config;
  bool operator==(const StartStream&) const = default;
};
KOVA_COMPACT_RECORD(StartStream, lease, config)

struct StopStream {
  std::uint8_t stream = 0;
  bool operator==(const StopStream&) const = default;
};
KOVA_COMPACT_RECORD(StopStream, stream)

struct UpdateCapture {
  std::uint8_t stream = 0;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  bool operator==(const UpdateCapture&) const = default;
};
KOVA_COMPACT_RECORD(UpdateCapture, stream, first, second)

struct RequestKeyFrame {
  std::uint8_t stream = 0;
  bool operator==(const RequestKeyFrame&) const = default;
};
KOVA_COMPACT_RECORD(RequestKeyFrame, stream)

struct EncoderControl {
  std::uint8_t stream = 0;
  std::uint32_t value = 0;
  bool operator==(const EncoderControl&) const = default;
};
KOVA_COMPACT_RECORD(EncoderControl, stream, value)

struct StreamReport {
  std::uint8_t stream = 0;
  std::uint32_t value = 0;
  bool operator==(const StreamReport&) const = default;
};
KOVA_COMPACT_RECORD(StreamReport, stream, value)

struct Input {
  std::uint64_t lease = 0;
  std::vector<Bytes> events;  // kova.v1 InputEvent each
  bool operator==(const Input&) const = default;
};
KOVA_COMPACT_RECORD(Input, lease, events)

struct Pointer {
  std::uint64_t lease = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t buttons = 0;
  bool operator==(const Pointer&) const = default;
};
KOVA_COMPACT_RECORD(Pointer, lease, x, y, buttons)

struct InputHold {
  std::uint64_t lease = 0;
  std::vector<std::uint32_t> keys;  // HID usages: page in the high 16 bits
  std::uint32_t buttons = 0;
  bool operator==(const InputHold&) const = default;
};
KOVA_COMPACT_RECORD(InputHold, lease, keys, buttons)

struct InputRelease {
  bool operator==(const InputRelease&) const = default;
};
KOVA_COMPACT_RECORD(InputRelease)

struct ClipboardItem {
  std::string mime;
  Bytes data;
  bool operator==(const ClipboardItem&) const = default;
};
KOVA_COMPACT_RECORD(ClipboardItem, mime, data)

struct ReadClipboard {
  std::string mime;
  bool operator==(const ReadClipboard&) const = default;
};
KOVA_COMPACT_RECORD(ReadClipboard, mime)
struct WriteClipboard {
  std::vector<ClipboardItem> items;
  bool operator==(const WriteClipboard&) const = default;
};
KOVA_COMPACT_RECORD(WriteClipboard, items)
struct HostCommand {
  Bytes command;  // kova.v1 HostCommand
  bool operator==(const HostCommand&) const = default;
};
KOVA_COMPACT_RECORD(HostCommand, command)
struct Screenshot {
  std::uint32_t display = 0;
  bool operator==(const Screenshot&) const = default;
};
KOVA_COMPACT_RECORD(Screenshot, display)
struct SetDisplayMode {
  Bytes mode;  // kova.v1 SetDisplayMode
  bool operator==(const SetDisplayMode&) const = default;
};
KOVA_COMPACT_RECORD(SetDisplayMode, mode)
struct RequestOsPermission {
  std::int32_t permission = 0;  // 1 screen capture, 2 accessibility, 3 microphone, 4 local network, 5 all files
  bool operator==(const RequestOsPermission&) const = default;
};
KOVA_COMPACT_RECORD(RequestOsPermission, permission)
struct SystemAudio {
  bool on = false;
  bool operator==(const SystemAudio&) const = default;
};
KOVA_COMPACT_RECORD(SystemAudio, on)

using AgentRequest = std::variant<ReadClipboard, WriteClipboard, HostCommand, Screenshot, SetDisplayMode,
                                  RequestOsPermission, SystemAudio>;

struct Request {
  std::uint64_t id = 0;
  std::uint64_t lease = 0;
  AgentRequest request;
  bool operator==(const Request&) const = default;
};
KOVA_COMPACT_RECORD(Request, id, lease, request)

struct SystemAudioCapture {
  std::uint64_t lease = 0;
  bool on = false;
  bool operator==(const SystemAudioCapture&) const = default;
};
KOVA_COMPACT_RECORD(SystemAudioCapture, lease, on)

// kova.v1 ScreenAck, ScreenCredit or ScreenReset, encoded.
struct ScreenAck {
  Bytes message;
  bool operator==(const ScreenAck&) const = default;
};
KOVA_COMPACT_RECORD(ScreenAck, message)
struct ScreenCredit {
  Bytes message;
  bool operator==(const ScreenCredit&) const = default;
};
KOVA_COMPACT_RECORD(ScreenCredit, message)
struct ScreenReset {
  Bytes message;
  bool operator==(const ScreenReset&) const = default;
};
KOVA_COMPACT_RECORD(ScreenReset, message)

using ScreenControlKind = std::variant<ScreenAck, ScreenCredit, ScreenReset>;

struct ScreenControl {
  std::uint8_t stream = 0;
  ScreenControlKind control;
  bool operator==(const ScreenControl&) const = default;
};
KOVA_COMPACT_RECORD(ScreenControl, stream, control)

struct VoiceOut {
  std::uint64_t lease = 0;
  std::vector<std::int16_t> samples;
  bool operator==(const VoiceOut&) const = default;
};
KOVA_COMPACT_RECORD(VoiceOut, lease, samples)

struct Exit {
  bool operator==(const Exit&) const = default;
};
KOVA_COMPACT_RECORD(Exit)

struct PointerPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t buttons = 0;
  bool operator==(const PointerPosition&) const = default;
};
KOVA_COMPACT_RECORD(PointerPosition, x, y, buttons)

struct InputBatch {
  std::uint64_t lease = 0;
  std::vector<Bytes> events;  // kova.v1 InputEvent each
  std::optional<PointerPosition> pointer;
  bool operator==(const InputBatch&) const = default;
};
KOVA_COMPACT_RECORD(InputBatch, lease, events, pointer)

struct CaptureSize {
  std::uint8_t stream = 0;
  std::optional<Size> size;
  bool operator==(const CaptureSize&) const = default;
};
KOVA_COMPACT_RECORD(CaptureSize, stream, size)

struct UsageQuery {
  bool operator==(const UsageQuery&) const = default;
};
KOVA_COMPACT_RECORD(UsageQuery)

struct StreamFlag {
  std::uint8_t stream = 0;
  bool value = false;
  bool operator==(const StreamFlag&) const = default;
};
KOVA_COMPACT_RECORD(StreamFlag, stream, value)

struct Microphone {
  std::uint64_t lease = 0;
  bool on = false;
  bool operator==(const Microphone&) const = default;
};
KOVA_COMPACT_RECORD(Microphone, lease, on)

using ServiceMessage =
    std::variant<Challenge, Accepted, LeaseGranted, LeaseRevoked, StartStream, StopStream, UpdateCapture,
                 RequestKeyFrame, EncoderControl, StreamReport, Input, Pointer, InputHold, InputRelease, Request,
                 SystemAudioCapture, ScreenControl, VoiceOut, Exit, InputBatch, CaptureSize, UsageQuery, StreamFlag,
                 Microphone>;
static_assert(std::variant_size_v<ServiceMessage> == 24);

// ---------------------------------------------------------------------------
// Entry points. Encoding never fails; `*_into` appends to `out` (a frame
// buffer), copying byte strings once. Decoding takes exactly one value that
// fills `bytes`, and allocates only what the bytes justify.

void encode_agent_message_into(Bytes& out, const AgentMessage& message);
void encode_service_message_into(Bytes& out, const ServiceMessage& message);
// encode_agent_message_into, leaving out the byte strings of at least
// `min_bytes` written verbatim: they are listed in `refs`, each with the offset
// in `out` where it belongs, and stay in `message`.
void encode_agent_message_referencing(Bytes& out, const AgentMessage& message, std::vector<column::Reference>& refs,
                                      std::size_t min_bytes);
[[nodiscard]] Bytes encode_agent_message(const AgentMessage& message);
[[nodiscard]] Bytes encode_service_message(const ServiceMessage& message);
[[nodiscard]] std::expected<AgentMessage, DecodeError> decode_agent_message(std::span<const std::uint8_t> bytes);
// decode_agent_message of bytes that `owner` keeps alive: a VideoFrame's data
// then refers to them instead of being copied.
[[nodiscard]] std::expected<AgentMessage, DecodeError> decode_agent_message(std::span<const std::uint8_t> bytes,
                                                                            const std::shared_ptr<const void>& owner);
[[nodiscard]] std::expected<ServiceMessage, DecodeError> decode_service_message(std::span<const std::uint8_t> bytes);

}  // namespace kova_wire::compact::ipc
