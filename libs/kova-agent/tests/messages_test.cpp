// The two IPC enums as the agent relies on them: every variant at its tag,
// with the number of fields the agent reads or writes, and the nested
// records the agent takes apart.
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "kova_agent/ipc_types.hpp"
#include "kova_wire/compact/codec.hpp"

namespace kova_agent {
namespace {

namespace ipc = kova_wire::compact::ipc;

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(compact_fields(std::type_identity<T>{}))>;
}

struct Row {
  std::string_view name;  // the agent's name of the variant
  std::size_t fields;
  std::size_t actual_fields;
  std::uint8_t tag_byte;  // first byte of a default value's encoding
};

template <class V, std::size_t... I>
std::vector<Row> rows(std::index_sequence<I...>, const std::vector<std::pair<std::string_view, std::size_t>>& spec) {
  std::vector<Row> out;
  (out.push_back(Row{spec[I].first, spec[I].second, field_count<std::variant_alternative_t<I, V>>(),
                     kova_wire::compact::encode(V(std::in_place_index<I>))[0]}),
   ...);
  return out;
}

TEST(IpcMessagesTest, VariantsAndFieldsAtTheirTags) {
  const std::vector<std::pair<std::string_view, std::size_t>> service = {
      {"Challenge", 1},      {"Accepted", 1},        {"BeginLease", 1},      {"EndLease", 1},
      {"StartStream", 2},    {"StopStream", 1},      {"UpdateCapture", 3},   {"RequestKeyFrame", 1},
      {"RecoverStream", 2},  {"AckLongTermRef", 2},  {"InjectInput", 2},     {"InjectPointer", 4},
      {"HeldKeys", 3},       {"ReleaseHeldKeys", 0}, {"RunTask", 3},         {"SetSystemAudio", 2},
      {"ScreenControl", 2},  {"VoiceOut", 2},        {"Shutdown", 0},        {"InjectBatch", 3},
      {"SetMaxSize", 2},     {"QueryUsage", 0},      {"SetStreamOption", 2}, {"SetMicrophone", 2},
  };
  const std::vector<std::pair<std::string_view, std::size_t>> agent = {
      {"Hello", 10},           {"Proof", 1},           {"LeaseEnded", 1},         {"StreamStarted", 10},
      {"StreamFailed", 4},     {"VideoFrame", 8},      {"ScreenUpdate", 7},       {"TaskResult", 2},
      {"DisplaysChanged", 1},  {"TextFocusChanged", 1}, {"ClipboardChanged", 1},  {"CursorMoved", 5},
      {"ScreenLockChanged", 1}, {"OsPermissions", 3},  {"SystemAudioChunk", 3},   {"ConsoleLost", 0},
      {"ConsoleRegained", 0},  {"InputDropped", 1},    {"CursorShapeChanged", 1}, {"SystemAudioFailed", 1},
      {"ResourceUsage", 2},    {"PipelineStats", 4},   {"MicrophoneChunk", 2},
  };
  ASSERT_EQ(std::variant_size_v<ServiceMessage>, service.size());
  ASSERT_EQ(std::variant_size_v<AgentMessage>, agent.size());
  std::size_t tag = 0;
  for (const Row& r : rows<ServiceMessage>(std::make_index_sequence<24>{}, service)) {
    EXPECT_EQ(r.actual_fields, r.fields) << r.name;
    EXPECT_EQ(r.tag_byte, tag) << r.name;
    ++tag;
  }
  tag = 0;
  for (const Row& r : rows<AgentMessage>(std::make_index_sequence<23>{}, agent)) {
    EXPECT_EQ(r.actual_fields, r.fields) << r.name;
    EXPECT_EQ(r.tag_byte, tag) << r.name;
    ++tag;
  }
  // Records the agent takes apart by position.
  EXPECT_EQ(field_count<StreamConfig>(), 12u);
  EXPECT_EQ(field_count<ipc::ScreenLimits>(), 11u);
  EXPECT_EQ(field_count<ConsoleSession>(), 4u);
  EXPECT_EQ(std::variant_size_v<AgentTask>, 7u);
  EXPECT_EQ(std::variant_size_v<ScreenControlKind>, 3u);
  // The kind is written as its position and read back as its value.
  auto kind = kova_wire::compact::decode<ChildKind>(kova_wire::compact::encode(ChildKind::Login));
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(*kind, ChildKind::Login);
}

// What the agent reads of the pointer fields: signed, as the bits came.
TEST(IpcMessagesTest, PointerPositionIsSigned) {
  ServiceMessage m = ipc::Pointer{5, -3, 100, 1};
  auto back = ipc::decode_service_message(ipc::encode_service_message(m));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<ipc::Pointer>(*back).x, -3);
}

}  // namespace
}  // namespace kova_agent
