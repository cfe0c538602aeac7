// The child IPC messages: the worked byte layouts, a round trip of every
// variant, several messages in one column set, and the frames a decoder must
// refuse.
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kova_wire/compact/ipc_messages.hpp"
#include "byte_list.hpp"

namespace kova_wire::compact::ipc {
namespace {

using ::testing::ElementsAreArray;
using fixtures::hex;

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Fields not set here keep their defaults: microphone and extra stay absent, and the 7 behind the
// tag and the text 0.1.0 in the layouts come from Hello itself. Changing those defaults changes
// the expected bytes.
Hello worked_hello() {
  Hello h;
  h.kind = ChildKind::Gui;
  h.pid = 1234;
  h.uid = 501;
  h.console = ConsoleSession{100017, 257, "0E0E3B6A-6D4F-4E8B-9C5E-3F1B2D7A8C90", true};
  h.screen_recording = true;
  h.accessibility = true;
  return h;
}

// An integer column starts with a header byte that tells how far the value was narrowed, then the
// value with its low byte first. The layouts in these tests show 00 for full width, 02 for half,
// 04 for a quarter and 06 for an eighth, so pid 1234 in a 32-bit field is 02 D2 04 and a lease of
// 7 in a 64-bit field is 06 07.
TEST(IpcMessages, HelloLayout) {
  const Hello h = worked_hello();
  // Read in order: tag 00, the 7, kind 00, pid 1234, uid 501, presence byte 01 for the console,
  // 100017 at full width because it needs more than 16 bits, 257 in two bytes, and 24, the uuid's
  // length of 36.
  Bytes expected = hex({0x00, 0x04, 0x07, 0x00, 0x02, 0xD2, 0x04, 0x02, 0xF5, 0x01, 0x01, 0x00, 0xB1, 0x86, 0x01,
                        0x00, 0x02, 0x01, 0x01, 0x24});
  expected.insert(expected.end(), h.console->uuid.begin(), h.console->uuid.end());
  expected = join(expected, hex({0x01, 0x01, 0x01, 0x00, 0x00, 0x05, '0', '.', '1', '.', '0'}));
  const Bytes bytes = encode_agent_message(h);
  EXPECT_THAT(bytes, ElementsAreArray(expected));
  EXPECT_EQ(decode_agent_message(bytes), AgentMessage(h));

  // No session, no microphone decision, no endpoint: three presence bytes 00.
  Hello bare = h;
  bare.console.reset();
  bare.kind = ChildKind::Login;
  EXPECT_THAT(encode_agent_message(bare),
              ElementsAreArray(hex({0x00, 0x04, 0x07, 0x01, 0x02, 0xD2, 0x04, 0x02, 0xF5, 0x01, 0x00, 0x01, 0x01,
                                    0x00, 0x00, 0x05, '0', '.', '1', '.', '0'})));

  // A kind tag of 3 or more is read modulo 3, so a kind is always valid.
  Bytes odd = encode_agent_message(h);
  for (const auto& [byte, kind] : {std::pair{3, ChildKind::Gui}, {4, ChildKind::Login}, {5, ChildKind::Worker}}) {
    // The tag takes byte 0 and the first integer column bytes 1 and 2, so byte 3 is the kind. 3, 4
    // and 5 leave the remainders 0, 1 and 2.
    odd[3] = static_cast<std::uint8_t>(byte);
    const auto decoded = decode_agent_message(odd);
    ASSERT_TRUE(decoded) << byte;
    EXPECT_EQ(std::get<Hello>(*decoded).kind, kind);
  }
}

TEST(IpcMessages, VideoFrameLayout) {
  Bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  VideoFrame f{3, 9, 120, kFrameKey, std::nullopt, 5000000, 4, data};
  // 5000000 is 0x4C4B40 and fits half of its 64-bit field, hence 02 40 4B 4C 00. A length of 255
  // or more is written as FF and then as an integer column: 1000 is 0x03E8, giving FF 04 E8 03.
  const Bytes head = hex({0x05, 0x03, 0x04, 0x09, 0x04, 0x78, 0x01, 0x00, 0x02, 0x40, 0x4B, 0x4C, 0x00, 0x06, 0x04,
                          0xFF, 0x04, 0xE8, 0x03, 0x00});
  const Bytes bytes = encode_agent_message(f);
  EXPECT_THAT(bytes, ElementsAreArray(join(head, data)));
  EXPECT_EQ(decode_agent_message(bytes), AgentMessage(f));

  // A frame referring to frame 0 differs from a key frame without reference.
  VideoFrame predicted = f;
  predicted.reference = 0;
  EXPECT_NE(encode_agent_message(predicted), bytes);
  EXPECT_EQ(decode_agent_message(encode_agent_message(predicted)), AgentMessage(predicted));
}

TEST(IpcMessages, LargePayloadsAreCopiedOnceIntoOneReservation) {
  // The output is reserved once for all columns, so the payload never moves
  // with a growing buffer; the slack left is the small overestimate of headers.
  Bytes data(1 << 20, 0x80);
  // One 0 among bytes of 0x80 makes both the largest byte and the spread 128. Were all bytes
  // equal, the spread would be 0 and the payload would be packed instead of copied verbatim.
  data[0] = 0;
  VideoFrame f{3, 9, 120, kFrameKey, 7, 5000000, 4, data};
  Bytes out;
  encode_agent_message_into(out, f);
  EXPECT_LT(out.capacity() - out.size(), 256u);
  EXPECT_EQ(decode_agent_message(out), AgentMessage(f));
}

// Decoded with an owner of the input, a frame stored verbatim refers to the
// input; a packed one, or one decoded without an owner, gets bytes of its own.
TEST(IpcMessages, FrameDataRefersToAnOwnedInput) {
  Bytes verbatim(5000);
  for (std::size_t i = 0; i < verbatim.size(); ++i) verbatim[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes packed(5000, 3);
  struct Case {
    const char* name;
    Bytes data;
    bool with_owner;
    bool refers;
  };
  const std::vector<Case> cases = {
      {"verbatim, owned input", verbatim, true, true},
      {"verbatim, no owner", verbatim, false, false},
      {"packed, owned input", packed, true, false},
      {"empty", {}, true, false},
  };
  for (const auto& c : cases) {
    const auto input = std::make_shared<const Bytes>(
        encode_agent_message(VideoFrame{1, 2, 3, 0, std::nullopt, 4, 5, c.data}));
    // A null owner tells the decoder that nobody keeps the input alive for it, so it has to copy
    // the data even when it is stored verbatim.
    const std::shared_ptr<const void> owner = c.with_owner ? input : nullptr;
    auto decoded = decode_agent_message(*input, owner);
    ASSERT_TRUE(decoded) << c.name;
    const kova_rt::SharedSlice& got = std::get<VideoFrame>(*decoded).data;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), c.data.begin(), c.data.end())) << c.name;
    const bool inside = !got.empty() && got.data() >= input->data() && got.data() < input->data() + input->size();
    EXPECT_EQ(inside, c.refers) << c.name;
    // Address and owner must agree: a slice into the input without its owner would dangle once the
    // input is released, and a copy that held the owner would keep the whole input alive for
    // nothing.
    EXPECT_EQ(got.owner() == input, c.refers) << c.name;
  }
}

TEST(IpcMessages, SmallAgentLayouts) {
  // A 32-byte array whose largest byte and spread are both 16 or more: header 00 and the bytes.
  Proof proof;
  for (std::size_t i = 0; i < 32; ++i) proof.proof[i] = static_cast<std::uint8_t>(0x40 + i);
  const std::vector<std::pair<AgentMessage, Bytes>> cases = {
      {ConsoleLost{}, hex({0x0F})},
      {ConsoleRegained{}, hex({0x10})},
      // An empty success: tag, id, the result bit, the length byte and nothing more.
      {TaskResult{9, Bytes{}}, hex({0x07, 0x06, 0x09, 0x00, 0x00})},
      {TaskResult{9, std::unexpected(std::string())}, hex({0x07, 0x06, 0x09, 0x01, 0x00})},
      {TaskResult{9, std::unexpected(std::string("no"))}, hex({0x07, 0x06, 0x09, 0x01, 0x02, 'n', 'o'})},
      {ClipboardChanged{}, hex({0x0A, 0x00})},
      {LeaseEnded{7}, hex({0x02, 0x06, 0x07})},
      {proof, join(hex({0x01, 0x00}), Bytes(proof.proof.begin(), proof.proof.end()))},
  };
  for (const auto& [message, bytes] : cases) {
    SCOPED_TRACE(message.index());
    EXPECT_THAT(encode_agent_message(message), ElementsAreArray(bytes));
    EXPECT_EQ(decode_agent_message(bytes), message);
  }
}

TEST(IpcMessages, ServiceLayouts) {
  // The events share one data column: their count 02, the lengths 07 and 09, one header byte 00,
  // then all 16 bytes in a row. That is why event_bytes is cut at 7 to fill the two events.
  Input input{5, {Bytes(7), Bytes(9)}};
  Bytes event_bytes;
  for (int i = 0; i < 16; ++i) event_bytes.push_back(static_cast<std::uint8_t>(0x20 + i * 9));
  std::copy(event_bytes.begin(), event_bytes.begin() + 7, input.events[0].begin());
  std::copy(event_bytes.begin() + 7, event_bytes.end(), input.events[1].begin());

  // In ScreenAck each value behind the header 06 takes two bits, the first one lowest: 1, 2, 3, 0
  // become 1 + 2*4 + 3*16 = 57, which is 0x39, and the fifth value starts a new byte, 01. In
  // Pointer, -2 is FE FF FF FF in two's complement.
  const std::vector<std::pair<ServiceMessage, Bytes>> cases = {
      {StopStream{2}, hex({0x05, 0x02})},
      {Exit{}, hex({0x12})},
      {UsageQuery{}, hex({0x15})},
      {input, join(hex({0x0A, 0x06, 0x05, 0x02, 0x07, 0x09, 0x00}), event_bytes)},
      // Five small bytes pack four to a byte.
      {ScreenControl{1, ScreenAck{{1, 2, 3, 0, 1}}}, hex({0x10, 0x01, 0x00, 0x05, 0x06, 0x39, 0x01})},
      // A negative x takes the full width; 100 fits one byte.
      {Pointer{5, -2, 100, 0}, hex({0x0B, 0x06, 0x05, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x64, 0x04, 0x00})},
      {VoiceOut{5, {-1, 1}}, hex({0x11, 0x06, 0x05, 0x02, 0x00, 0xFF, 0xFF, 0x01, 0x00})},
  };
  for (const auto& [message, bytes] : cases) {
    SCOPED_TRACE(message.index());
    EXPECT_THAT(encode_service_message(message), ElementsAreArray(bytes));
    EXPECT_EQ(decode_service_message(bytes), message);
  }
}

TEST(IpcMessages, StartStreamPresenceBits) {
  StartStream s;
  s.lease = 1;
  // Only size and screen are absent. The list {1, 2} is a count of 02 and one integer column for
  // both entries, 04 01 02, under a single header.
  s.config = StreamConfig{0, 1, 2, {1, 2}, 60, std::nullopt, 100000, true, 0, true, false, std::nullopt};
  EXPECT_THAT(encode_service_message(s),
              ElementsAreArray(hex({0x04, 0x06, 0x01, 0x00, 0x04, 0x01, 0x04, 0x02, 0x02, 0x04, 0x01, 0x02, 0x04,
                                    0x3C, 0x00, 0x00, 0xA0, 0x86, 0x01, 0x00, 0x01, 0x04, 0x00, 0x01, 0x00, 0x00})));

  s.config.size = Size{1920, 1080};
  // Nine equal limits of 1 make the field widths visible: 04 01 is a 32-bit field and 06 01 a
  // 64-bit one.
  s.config.screen = ScreenLimits{1, 1, 1, 1, 1, 1, 1, 1, 1, 50, 7};
  const Bytes bytes = encode_service_message(s);
  EXPECT_THAT(bytes, ElementsAreArray(hex({0x04, 0x06, 0x01, 0x00, 0x04, 0x01, 0x04, 0x02, 0x02, 0x04, 0x01, 0x02,
                                           0x04, 0x3C, 0x01, 0x02, 0x80, 0x07, 0x02, 0x38, 0x04, 0x00, 0xA0, 0x86,
                                           0x01, 0x00, 0x01, 0x04, 0x00, 0x01, 0x00, 0x01, 0x04, 0x01, 0x06, 0x01,
                                           0x04, 0x01, 0x04, 0x01, 0x04, 0x01, 0x06, 0x01, 0x04, 0x01, 0x06, 0x01,
                                           0x06, 0x01, 0x04, 0x32, 0x07})));
  EXPECT_EQ(decode_service_message(bytes), ServiceMessage(s));
}

TEST(IpcMessages, EveryVariantRoundTrips) {
  const Bytes blob = {0x00, 0x11, 0xF0, 0x33};
  Hello worker = worked_hello();
  worker.kind = ChildKind::Worker;
  // An optional holding false must come back as false, not as absent. With console and extra set
  // as well, all three optionals of Hello are present here.
  worker.microphone = false;
  worker.extra = "/tmp/run/worker-501.sock";
  const std::vector<AgentMessage> agent = {
      worker, Proof{{1, 2, 3}}, LeaseEnded{1ull << 40}, StreamStarted{1, 2, 1, 2, 8, true, 1920, 1080, "h264", true},
      StreamFailed{1, 2, "no permission", true}, VideoFrame{1, 2, 3, 15, 2, 4, 5, blob},
      ScreenUpdate{1, 2, 3, blob, blob, {blob, {}, blob}, 99}, TaskResult{4, std::unexpected(std::string("stale lease"))},
      DisplaysChanged{blob}, TextFocusChanged{blob}, ClipboardChanged{{"text/plain", "image/png"}},
      CursorMoved{-5, 7, 0xDEADBEEFCAFEull, true, false}, ScreenLockChanged{true}, OsPermissions{true, false, true},
      SystemAudioChunk{9, 2, {0.5f, -0.25f, 1e-30f, -0.0f}}, ConsoleLost{}, ConsoleRegained{}, InputDropped{3},
      CursorShapeChanged{blob}, SystemAudioFailed{"gone"}, ResourceUsage{1, 2}, PipelineStats{1, 2, 3, blob},
      MicrophoneChunk{7, std::vector<float>(480, 0.125f)}};
  // The entries stand in the order of the variant's alternatives. With the size equal and every
  // index matching its position, each alternative occurs exactly once; adding one to AgentMessage
  // fails here until the list has an example of it.
  ASSERT_EQ(agent.size(), std::variant_size_v<AgentMessage>);
  for (std::size_t i = 0; i < agent.size(); ++i) {
    EXPECT_EQ(agent[i].index(), i);
    EXPECT_EQ(decode_agent_message(encode_agent_message(agent[i])), agent[i]) << i;
  }

  ScreenLimits limits{1, 2, 3, 4, 5, 6, 7, 8, 9, 50, 3};
  const std::vector<ServiceMessage> service = {
      Challenge{{9, 8, 7}}, Accepted{{1}}, LeaseGranted{4}, LeaseRevoked{4},
      StartStream{4, StreamConfig{1, 2, 3, {}, 30, Size{640, 480}, 200000, false, 9, true, true, limits}},
      StopStream{1}, UpdateCapture{1, 2, 3}, RequestKeyFrame{1}, EncoderControl{1, 2}, StreamReport{1, 2},
      Input{4, {blob}}, Pointer{4, -1, -2, 3}, InputHold{4, {0x70004, 0xC00E9}, 1}, InputRelease{},
      Request{1, 4, WriteClipboard{{{"text/plain", blob}, {"x", {}}}}}, SystemAudioCapture{4, true},
      ScreenControl{2, ScreenReset{blob}}, VoiceOut{4, {-32768, 0, 32767}}, Exit{},
      InputBatch{4, {blob, blob}, PointerPosition{-3, 4, 1}}, CaptureSize{1, std::nullopt}, UsageQuery{},
      StreamFlag{1, true}, Microphone{4, false}};
  ASSERT_EQ(service.size(), std::variant_size_v<ServiceMessage>);
  for (std::size_t i = 0; i < service.size(); ++i) {
    EXPECT_EQ(service[i].index(), i);
    EXPECT_EQ(decode_service_message(encode_service_message(service[i])), service[i]) << i;
  }
  // The Request in the list above carries WriteClipboard, so the request kinds named here get
  // round trips of their own.
  for (const AgentRequest& r : {AgentRequest(ReadClipboard{"text/plain"}), AgentRequest(HostCommand{blob}),
                                AgentRequest(Screenshot{2}), AgentRequest(SetDisplayMode{blob}),
                                AgentRequest(RequestOsPermission{-1}), AgentRequest(SystemAudio{true})}) {
    const ServiceMessage m = Request{2, 3, r};
    EXPECT_EQ(decode_service_message(encode_service_message(m)), m);
  }
}

TEST(IpcMessages, ManyMessagesInOneColumnSet) {
  // Values of different alternatives share the columns; each alternative's
  // columns hold as many entries as values carry it.
  Proof proof;
  for (std::size_t i = 0; i < 32; ++i) proof.proof[i] = static_cast<std::uint8_t>(255 - i);
  // TaskResult occurs three times, twice with bytes and once with an error, so its ids make three
  // entries, its bytes two and its error text one. The decoder needs the tags and result bits to
  // put them back in order.
  const std::vector<AgentMessage> values = {
      worked_hello(),
      TaskResult{1, Bytes{1, 2, 3}},
      TaskResult{2, std::unexpected(std::string("stale lease"))},
      SystemAudioChunk{77, 2, {0.5f, -0.25f, 1e-30f}},
      ConsoleRegained{},
      proof,
      LeaseEnded{std::uint64_t{1} << 40},
      ClipboardChanged{{"public.utf8-plain-text", "", "ü"}},
      TaskResult{3, Bytes(300, 4)},
  };
  ColumnSet<AgentMessage> set;
  for (const auto& v : values) set.add(v);
  Bytes bytes;
  set.write(bytes);
  // The caller supplies the number of values here; the vector form below brings its own count.
  EXPECT_EQ(decode_column_set<AgentMessage>(bytes, values.size()), values);
  EXPECT_EQ(decode<std::vector<AgentMessage>>(encode(values)), values);
}

// Xorshift generator: the same seed gives the same bytes on every run. The seed must not be 0,
// since shifts and XOR would keep it at 0 and yield only zero bytes. Seed 7 becomes 0xE007, is
// unchanged by the right shift, then becomes 0x1CE0E7, so the first byte is 0xE7.
Bytes noise(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  for (auto& v : b) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    v = static_cast<std::uint8_t>(seed);
  }
  return b;
}

TEST(IpcMessages, ReferencingEncoderLeavesOutOnlyVerbatimRunsAndStitchesBack) {
  const Bytes big = noise(20'000, 7);
  const Bytes other = noise(17'000, 9);
  const Bytes low(20'000, 3);  // packed, never verbatim
  struct Case {
    const char* name;
    AgentMessage message;
    std::size_t runs;
  };
  // A run is left out only when it is byte data, stored verbatim and long enough for the limit of
  // 16 * 1024 = 16384. The tiles case gives three: the first big, other and the second big, while
  // the pieces of 40 and 900 bytes stay inline. The text of 20000 characters is copied in spite of
  // its length.
  const std::vector<Case> cases = {
      {"large frame", VideoFrame{1, 2, 3, 0, 2, 4, 5, big}, 1},
      {"packed frame", VideoFrame{1, 2, 3, 0, 2, 4, 5, low}, 0},
      {"short frame", VideoFrame{1, 2, 3, 0, 2, 4, 5, noise(100, 3)}, 0},
      {"tiles", ScreenUpdate{1, 2, 3, big, noise(40, 1), {other, noise(900, 2), big, {}}, 9}, 3},
      {"result", TaskResult{4, big}, 1},
      {"text", StreamFailed{1, 2, std::string(20'000, 'x'), true}, 0},
  };
  for (const auto& c : cases) {
    Bytes head = {0xAA};  // appended to, like a frame buffer behind its prefix
    std::vector<column::Reference> refs;
    encode_agent_message_referencing(head, c.message, refs, 16 * 1024);
    ASSERT_EQ(refs.size(), c.runs) << c.name;
    Bytes stitched;
    std::size_t at = 0;
    // r.at is a position in head, counted with the 0xAA in front, where the left-out bytes belong.
    // Stitching copies head up to there, adds the run and goes on from the same position, so
    // references must not go backwards; equal positions are allowed.
    for (const auto& r : refs) {
      ASSERT_GE(r.at, at) << c.name;
      stitched.insert(stitched.end(), head.begin() + static_cast<std::ptrdiff_t>(at),
                      head.begin() + static_cast<std::ptrdiff_t>(r.at));
      stitched.insert(stitched.end(), r.bytes.begin(), r.bytes.end());
      at = r.at;
    }
    stitched.insert(stitched.end(), head.begin() + static_cast<std::ptrdiff_t>(at), head.end());
    EXPECT_EQ(stitched, join({0xAA}, encode_agent_message(c.message))) << c.name;
  }
  // Without a ReferenceRuns alive the plain encoder copies everything.
  Bytes plain;
  encode_agent_message_into(plain, VideoFrame{1, 2, 3, 0, 2, 4, 5, big});
  EXPECT_GT(plain.size(), big.size());
}

TEST(IpcMessages, RefusedFrames) {
  Bytes trailing = encode_agent_message(LeaseEnded{7});
  trailing.push_back(0);
  Bytes bad_text = encode_agent_message(SystemAudioFailed{"ab"});
  // The text comes last in this message, so this replaces the letter b; FF never occurs in UTF-8.
  bad_text.back() = 0xFF;
  Bytes short_frame = encode_agent_message(worked_hello());
  short_frame.pop_back();
  // LeaseEnded's tag without its column.
  const Bytes short_column = hex({0x02, 0x06});
  // AgentMessage has 23 alternatives with the tags 0 to 22, so 23 is the first unknown one.
  for (const Bytes& frame : {hex({23}), hex({0xFF}), hex({}), trailing, bad_text, short_frame, short_column}) {
    EXPECT_FALSE(decode_agent_message(frame));
  }
  // Every proper prefix of a complete message is refused.
  const Bytes hello = encode_agent_message(worked_hello());
  for (std::size_t n = 0; n < hello.size(); ++n) {
    EXPECT_FALSE(decode_agent_message(std::span(hello.data(), n))) << n;
  }
  // Tag 24 is one past the last service message, whereas 23 below is Microphone, with lease 1 and
  // true.
  EXPECT_FALSE(decode_service_message(hex({24})));
  EXPECT_TRUE(decode_service_message(hex({23, 0x06, 0x01, 0x01})));
  // A list length that the remaining bytes cannot hold is refused before anything is reserved.
  EXPECT_FALSE(decode_service_message(hex({0x0A, 0x01, 0xFF, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})));
}

}  // namespace
}  // namespace kova_wire::compact::ipc
