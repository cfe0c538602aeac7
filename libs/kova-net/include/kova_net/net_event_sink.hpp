// `NetEventSink`: where the network tasks report named counters ("kova.net."
// names) and events. The callers go on whatever the sink does with them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kova_net {

// One label of a counter or field of an event: a name and a text.
struct NetField {
  std::string name;
  std::string value;
};

class NetEventSink {
 public:
  virtual ~NetEventSink() = default;
  virtual void count(std::string_view name, std::uint64_t amount, std::span<const NetField> labels) = 0;
  virtual void event(std::string_view name, std::span<const NetField> fields) = 0;
};

// Records nothing.
class NullNetEventSink final : public NetEventSink {
 public:
  void count(std::string_view, std::uint64_t, std::span<const NetField>) override {}
  void event(std::string_view, std::span<const NetField>) override {}
};

}  // namespace kova_net
