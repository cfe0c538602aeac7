// Schema-level behaviour of the compact encoding: the worked layouts of the
// agent and service messages (declared here in the shape the IPC catalogue
// gives them, only as far as the layouts need), composite types, and refusals.
#include <array>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kova_wire/compact/codec.hpp"
#include "byte_list.hpp"

namespace kova_wire::compact::test {
namespace {

using ::testing::ElementsAreArray;

using fixtures::hex;

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- Agent to daemon --------------------------------------------------------

enum class ChildKind : std::uint8_t { Gui = 0, Login = 1, Worker = 2 };
KOVA_COMPACT_ENUM(ChildKind, 3)

struct LoginSessionClaim {
  std::uint32_t audit_session = 0;
  std::uint32_t session_id = 0;
  std::string session_uuid;
  bool on_console = false;
  bool operator==(const LoginSessionClaim&) const = default;
};
KOVA_COMPACT_RECORD(LoginSessionClaim, audit_session, session_id, session_uuid, on_console)

struct Hello {
  std::uint32_t protocol = 0;
  ChildKind kind = ChildKind::Gui;
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::optional<LoginSessionClaim> session;
  bool screen_recording = false;
  bool accessibility = false;
  std::optional<bool> microphone;
  std::optional<std::string> endpoint;
  std::string build;
  bool operator==(const Hello&) const = default;
};
KOVA_COMPACT_RECORD(Hello, protocol, kind, pid, uid, session, screen_recording, accessibility, microphone, endpoint,
                    build)

struct Proof {
  std::array<std::uint8_t, 32> proof{};
  bool operator==(const Proof&) const = default;
};
KOVA_COMPACT_RECORD(Proof, proof)

struct VideoFrame {
  std::uint8_t stream = 0;
  std::uint32_t epoch = 0;
  std::uint32_t frame = 0;
  std::uint8_t flags = 0;
  std::optional<std::uint32_t> request;
  std::uint64_t stamp = 0;
  std::uint64_t lease = 0;
  Bytes data;
  bool operator==(const VideoFrame&) const = default;
};
KOVA_COMPACT_RECORD(VideoFrame, stream, epoch, frame, flags, request, stamp, lease, data)

struct RequestResult {
  std::uint64_t id = 0;
  std::expected<Bytes, std::string> result;
  bool operator==(const RequestResult&) const = default;
};
KOVA_COMPACT_RECORD(RequestResult, id, result)

struct ClipboardChanged {
  std::vector<std::string> types;
  bool operator==(const ClipboardChanged&) const = default;
};
KOVA_COMPACT_RECORD(ClipboardChanged, types)

struct SystemAudioBlock {
  std::uint64_t stamp = 0;
  std::uint16_t channels = 0;
  std::vector<float> samples;
  bool operator==(const SystemAudioBlock&) const = default;
};
KOVA_COMPACT_RECORD(SystemAudioBlock, stamp, channels, samples)

using M = std::monostate;  // alternatives these tests do not exercise
// 23 alternatives; 15 is LeftConsole and 16 BackOnConsole, both without fields.
using AgentMessage = std::variant<Hello, Proof, std::uint64_t, M, M, VideoFrame, M, RequestResult, M, M,
                                  ClipboardChanged, M, M, M, SystemAudioBlock, M, M, M, M, M, M, M, M>;
static_assert(std::variant_size_v<AgentMessage> == 23);

// --- Daemon to agent --------------------------------------------------------

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
KOVA_COMPACT_RECORD(Size, width, height)

struct ScreenLimits {
  std::uint32_t a = 0;
  std::uint64_t b = 0;
  std::uint32_t c = 0, d = 0, e = 0;
  std::uint64_t f = 0;
  std::uint32_t g = 0;
  std::uint64_t h = 0, i = 0;
  std::uint32_t fifty = 50;
  std::uint8_t frame_byte = 0;
  bool operator==(const ScreenLimits&) const = default;
};
KOVA_COMPACT_RECORD(ScreenLimits, a, b, c, d, e, f, g, h, i, fifty, frame_byte)

struct StreamConfig {
  std::uint8_t stream = 0;
  std::uint32_t epoch = 0;
  std::uint32_t display = 0;
  std::vector<std::int32_t> decoders;
  std::uint32_t fps = 0;
  std::optional<Size> size;
  std::uint32_t bitrate = 0;
  bool first_setting = false;
  std::uint32_t extra = 0;
  bool always_set = true;
  bool second_setting = false;
  std::optional<ScreenLimits> screen;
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

struct Input {
  std::uint64_t lease = 0;
  std::vector<Bytes> events;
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

struct ScreenAck {
  Bytes message;
  bool operator==(const ScreenAck&) const = default;
};
KOVA_COMPACT_RECORD(ScreenAck, message)

struct ScreenControl {
  std::uint8_t stream = 0;
  std::variant<ScreenAck, Bytes, Bytes> control;
  bool operator==(const ScreenControl&) const = default;
};
KOVA_COMPACT_RECORD(ScreenControl, stream, control)

struct VoiceOut {
  std::uint64_t lease = 0;
  std::vector<std::int16_t> samples;
  bool operator==(const VoiceOut&) const = default;
};
KOVA_COMPACT_RECORD(VoiceOut, lease, samples)

// 24 alternatives; 18 is Exit and 21 UsageQuery.
using ServiceMessage = std::variant<M, M, M, M, StartStream, StopStream, M, M, M, M, Input, Pointer, M, M, M, M,
                                    ScreenControl, VoiceOut, M, M, M, M, M, M>;
static_assert(std::variant_size_v<ServiceMessage> == 24);

template <std::size_t I, class V, class A>
V make(A a) {
  return V(std::in_place_index<I>, std::move(a));
}

// ----------------------------------------------------------------------------

Hello layout_hello() {
  Hello h;
  h.protocol = 7;
  h.kind = ChildKind::Gui;
  h.pid = 1234;
  h.uid = 501;
  h.session = LoginSessionClaim{100017, 257, "0E0E3B6A-6D4F-4E8B-9C5E-3F1B2D7A8C90", true};
  h.screen_recording = true;
  h.accessibility = true;
  h.build = "0.1.0";
  return h;
}

TEST(CompactCodec, HelloLayout) {
  const Hello h = layout_hello();
  ASSERT_EQ(h.session->session_uuid.size(), 36u);
  Bytes expected = hex({0x00, 0x04, 0x07, 0x00, 0x02, 0xD2, 0x04, 0x02, 0xF5, 0x01, 0x01, 0x00, 0xB1, 0x86, 0x01,
                        0x00, 0x02, 0x01, 0x01, 0x24});
  expected.insert(expected.end(), h.session->session_uuid.begin(), h.session->session_uuid.end());
  expected = cat(expected, hex({0x01, 0x01, 0x01, 0x00, 0x00, 0x05, '0', '.', '1', '.', '0'}));
  const Bytes bytes = encode(make<0, AgentMessage>(h));
  EXPECT_THAT(bytes, ElementsAreArray(expected));
  EXPECT_EQ(decode<AgentMessage>(bytes), (make<0, AgentMessage>(h)));

  // Without a session claim or a microphone decision the presence bytes stay.
  Hello bare = h;
  bare.session.reset();
  EXPECT_THAT(encode(make<0, AgentMessage>(bare)),
              ElementsAreArray(hex({0x00, 0x04, 0x07, 0x00, 0x02, 0xD2, 0x04, 0x02, 0xF5, 0x01, 0x00, 0x01, 0x01,
                                    0x00, 0x00, 0x05, '0', '.', '1', '.', '0'})));
}

TEST(CompactCodec, HelloKindIsTakenModuloThree) {
  Bytes bytes = encode(make<0, AgentMessage>(layout_hello()));
  for (const auto& [byte, kind] : {std::pair{3, ChildKind::Gui}, {4, ChildKind::Login}, {5, ChildKind::Worker}}) {
    bytes[3] = static_cast<std::uint8_t>(byte);
    const auto decoded = decode<AgentMessage>(bytes);
    ASSERT_TRUE(decoded) << byte;
    EXPECT_EQ(std::get<0>(*decoded).kind, kind);
  }
}

TEST(CompactCodec, VideoFrameLayout) {
  VideoFrame f{3, 9, 120, 1, std::nullopt, 5000000, 4, Bytes(1000)};
  for (std::size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes head = hex({0x05, 0x03, 0x04, 0x09, 0x04, 0x78, 0x01, 0x00, 0x02, 0x40, 0x4B, 0x4C, 0x00, 0x06, 0x04,
                          0xFF, 0x04, 0xE8, 0x03, 0x00});
  const Bytes bytes = encode(make<5, AgentMessage>(f));
  EXPECT_THAT(bytes, ElementsAreArray(cat(head, f.data)));
  EXPECT_EQ(decode<AgentMessage>(bytes), (make<5, AgentMessage>(f)));
}

TEST(CompactCodec, LargePayloadsAreCopiedOnceIntoOneReservation) {
  // The output is reserved once for all columns, so the payload never moves
  // with a growing buffer; the slack left is the small overestimate of headers.
  VideoFrame f{3, 9, 120, 1, 7, 5000000, 4, Bytes(1 << 20, 0x80)};
  f.data[0] = 0;
  Bytes out;
  encode_into(out, make<5, AgentMessage>(f));
  EXPECT_LT(out.capacity() - out.size(), 256u);
  EXPECT_EQ(decode<AgentMessage>(out), (make<5, AgentMessage>(f)));
}

TEST(CompactCodec, SmallAgentLayouts) {
  EXPECT_THAT(encode(AgentMessage(std::in_place_index<15>)), ElementsAreArray(hex({0x0F})));
  EXPECT_THAT(encode(AgentMessage(std::in_place_index<16>)), ElementsAreArray(hex({0x10})));
  // An empty success: tag, id, the result bit, the length byte and nothing more.
  EXPECT_THAT(encode(make<7, AgentMessage>(RequestResult{9, Bytes{}})),
              ElementsAreArray(hex({0x07, 0x06, 0x09, 0x00, 0x00})));
  EXPECT_THAT(encode(make<7, AgentMessage>(RequestResult{9, std::unexpected(std::string("no"))})),
              ElementsAreArray(hex({0x07, 0x06, 0x09, 0x01, 0x02, 'n', 'o'})));
  EXPECT_THAT(encode(make<10, AgentMessage>(ClipboardChanged{})), ElementsAreArray(hex({0x0A, 0x00})));
  // A 32-byte array whose largest byte and spread are both 16 or more: header 00 and the bytes.
  Proof p;
  for (std::size_t i = 0; i < 32; ++i) p.proof[i] = static_cast<std::uint8_t>(0x40 + i);
  EXPECT_THAT(encode(make<1, AgentMessage>(p)), ElementsAreArray(cat(hex({0x01, 0x00}), Bytes(p.proof.begin(), p.proof.end()))));
}

TEST(CompactCodec, ServiceLayouts) {
  EXPECT_THAT(encode(make<5, ServiceMessage>(StopStream{2})), ElementsAreArray(hex({0x05, 0x02})));
  EXPECT_THAT(encode(ServiceMessage(std::in_place_index<18>)), ElementsAreArray(hex({0x12})));
  EXPECT_THAT(encode(ServiceMessage(std::in_place_index<21>)), ElementsAreArray(hex({0x15})));

  Input input{5, {Bytes(7), Bytes(9)}};
  Bytes event_bytes;
  for (int i = 0; i < 16; ++i) event_bytes.push_back(static_cast<std::uint8_t>(0x20 + i * 9));
  std::copy(event_bytes.begin(), event_bytes.begin() + 7, input.events[0].begin());
  std::copy(event_bytes.begin() + 7, event_bytes.end(), input.events[1].begin());
  EXPECT_THAT(encode(make<10, ServiceMessage>(input)),
              ElementsAreArray(cat(hex({0x0A, 0x06, 0x05, 0x02, 0x07, 0x09, 0x00}), event_bytes)));

  // A five-byte acknowledgement whose bytes are small is packed (four states).
  EXPECT_THAT(encode(make<16, ServiceMessage>(ScreenControl{1, ScreenAck{{1, 2, 3, 0, 1}}})),
              ElementsAreArray(hex({0x10, 0x01, 0x00, 0x05, 0x06, 0x39, 0x01})));

  EXPECT_THAT(encode(make<11, ServiceMessage>(Pointer{5, -2, 100, 0})),
              ElementsAreArray(hex({0x0B, 0x06, 0x05, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x64, 0x04, 0x00})));
  EXPECT_THAT(encode(make<17, ServiceMessage>(VoiceOut{5, {-1, 1}})),
              ElementsAreArray(hex({0x11, 0x06, 0x05, 0x02, 0x00, 0xFF, 0xFF, 0x01, 0x00})));
}

TEST(CompactCodec, StartStreamPresenceBits) {
  StartStream s;
  s.lease = 1;
  s.config = StreamConfig{0, 1, 2, {1, 2}, 60, std::nullopt, 100000, true, 0, true, false, std::nullopt};
  const Bytes video = hex({0x04, 0x06, 0x01, 0x00, 0x04, 0x01, 0x04, 0x02, 0x02, 0x04, 0x01, 0x02, 0x04, 0x3C,
                           0x00,                                // size absent: no width or height columns
                           0x00, 0xA0, 0x86, 0x01, 0x00, 0x01, 0x04, 0x00, 0x01, 0x00,
                           0x00});                              // screen absent
  EXPECT_THAT(encode(make<4, ServiceMessage>(s)), ElementsAreArray(video));

  s.config.size = Size{1920, 1080};
  s.config.screen = ScreenLimits{1, 1, 1, 1, 1, 1, 1, 1, 1, 50, 7};
  const Bytes screen = hex({0x04, 0x06, 0x01, 0x00, 0x04, 0x01, 0x04, 0x02, 0x02, 0x04, 0x01, 0x02, 0x04, 0x3C,
                            0x01, 0x02, 0x80, 0x07, 0x02, 0x38, 0x04,  // size present
                            0x00, 0xA0, 0x86, 0x01, 0x00, 0x01, 0x04, 0x00, 0x01, 0x00,
                            0x01,  // screen present, then the eleven limit columns
                            0x04, 0x01, 0x06, 0x01, 0x04, 0x01, 0x04, 0x01, 0x04, 0x01, 0x06, 0x01, 0x04, 0x01,
                            0x06, 0x01, 0x06, 0x01, 0x04, 0x32, 0x07});
  const Bytes bytes = encode(make<4, ServiceMessage>(s));
  EXPECT_THAT(bytes, ElementsAreArray(screen));
  EXPECT_EQ(decode<ServiceMessage>(bytes), (make<4, ServiceMessage>(s)));
}

TEST(CompactCodec, ManyValuesInOneColumnSet) {
  // Values of different alternatives share the columns; each alternative's
  // columns hold as many entries as values carry it.
  std::vector<AgentMessage> values;
  values.push_back(make<0, AgentMessage>(layout_hello()));
  values.push_back(make<7, AgentMessage>(RequestResult{1, Bytes{1, 2, 3}}));
  values.push_back(make<7, AgentMessage>(RequestResult{2, std::unexpected(std::string("stale lease"))}));
  values.push_back(make<14, AgentMessage>(SystemAudioBlock{77, 2, {0.5f, -0.25f, 1e-30f}}));
  values.push_back(AgentMessage(std::in_place_index<16>));
  Proof p;
  for (std::size_t i = 0; i < 32; ++i) p.proof[i] = static_cast<std::uint8_t>(255 - i);
  values.push_back(make<1, AgentMessage>(p));
  values.push_back(make<2, AgentMessage>(std::uint64_t{1} << 40));
  values.push_back(make<10, AgentMessage>(ClipboardChanged{{"public.utf8-plain-text", "", "ü"}}));
  values.push_back(make<7, AgentMessage>(RequestResult{3, Bytes(300, 4)}));

  ColumnSet<AgentMessage> set;
  for (const auto& v : values) set.add(v);
  Bytes bytes;
  set.write(bytes);
  EXPECT_EQ(decode_column_set<AgentMessage>(bytes, values.size()), values);
  EXPECT_EQ(decode<std::vector<AgentMessage>>(encode(values)), values);
}

TEST(CompactCodec, Refusals) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case agent[] = {
      {"tag at the variant count", hex({0x17})},
      {"trailing byte", hex({0x0F, 0x00})},
      {"empty input", {}},
      {"short column", hex({0x02, 0x06})},
  };
  for (const Case& c : agent) EXPECT_FALSE(decode<AgentMessage>(c.bytes)) << c.what;
  EXPECT_TRUE(decode<AgentMessage>(hex({0x16})));
  EXPECT_FALSE(decode<ServiceMessage>(hex({0x18})));
  EXPECT_TRUE(decode<ServiceMessage>(hex({0x17})));
  // A five-alternative tag uses base 6: the digit 5 names no alternative.
  using Five = std::variant<M, M, M, M, M>;
  EXPECT_TRUE(decode<Five>(hex({0x04})));
  EXPECT_FALSE(decode<Five>(hex({0x05})));
  // Sixteen-state tags of a seven-alternative enum: nibble 7 is refused.
  using Seven = std::variant<M, M, M, M, M, M, M>;
  EXPECT_TRUE(decode<Seven>(hex({0x06})));
  EXPECT_FALSE(decode<Seven>(hex({0x07})));

  // Every proper prefix of a complete value is refused.
  const Bytes hello = encode(make<0, AgentMessage>(layout_hello()));
  for (std::size_t n = 0; n < hello.size(); ++n) {
    EXPECT_FALSE(decode<AgentMessage>(std::span(hello.data(), n))) << n;
  }
}

TEST(CompactCodec, TextMustBeUtf8AndSplitBetweenCharacters) {
  using Texts = std::vector<std::string>;
  EXPECT_EQ(decode<Texts>(hex({0x02, 0x00, 0x02, 0xC3, 0xA9})), (Texts{"", "\xC3\xA9"}));
  EXPECT_FALSE(decode<Texts>(hex({0x02, 0x01, 0x01, 0xC3, 0xA9})));  // boundary inside é
  EXPECT_FALSE(decode<std::string>(hex({0x02, 0xC3, 0x28})));
  EXPECT_FALSE(decode<std::string>(hex({0x03, 0xED, 0xA0, 0x80})));  // a surrogate
  // A column of empty texts is only its length bytes.
  EXPECT_THAT(encode(Texts{"", ""}), ElementsAreArray(hex({0x02, 0x00, 0x00})));
}

TEST(CompactCodec, ClaimedCountsBeyondTheInputAreRefused) {
  // Lengths near 2^64 and 2^60 in a few bytes: refused before anything is built.
  EXPECT_FALSE(decode<Bytes>(hex({0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})));
  EXPECT_FALSE(decode<std::vector<std::string>>(hex({0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x0A})));
  EXPECT_FALSE((decode<std::vector<std::array<std::uint8_t, 32>>>(hex({0xFF, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x10}))));
  // A sequence whose saturated length times the element width wraps to a
  // small number of bytes: the product is checked, so these are refused
  // instead of sizing a vector from the claimed count.
  const auto wrapping = [](std::uint64_t count, std::size_t tail) {
    Bytes b = hex({0xFF, 0x00});
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
    b.resize(b.size() + tail, 0x01);
    return b;
  };
  const Bytes u64 = wrapping(std::uint64_t{1} << 61, 8);
  EXPECT_EQ(u64.size(), 18u);
  EXPECT_EQ(decode<std::vector<std::uint64_t>>(u64).error(), DecodeError::Malformed);
  EXPECT_EQ(decode<std::vector<std::int16_t>>(wrapping(std::uint64_t{1} << 63, 2)).error(), DecodeError::Malformed);
  EXPECT_EQ(decode<std::vector<std::uint32_t>>(wrapping(std::uint64_t{1} << 62, 4)).error(), DecodeError::Malformed);
  EXPECT_EQ(decode<std::vector<float>>(wrapping(std::uint64_t{1} << 62, 4)).error(), DecodeError::Malformed);
  EXPECT_EQ((decode<std::vector<std::array<std::uint8_t, 32>>>(wrapping(std::uint64_t{1} << 59, 0)).error()),
            DecodeError::Malformed);

  // Packed columns may hold more entries than bytes: 64 zero bytes in 8.
  const Bytes zeros = encode(Bytes(64, 0));
  EXPECT_THAT(zeros, ElementsAreArray(hex({0x40, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(decode<Bytes>(zeros), Bytes(64, 0));
}

}  // namespace
}  // namespace kova_wire::compact::test
