// The registry of message types by full name, which the `kova-wire` tool and
// other code that knows a type only by name use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kova_wire/message.hpp"

namespace kova_wire {

// ---- registry ----------------------------------------------------------------

// Message types by full name, filled by the registration functions that every
// proto target defines.
class TypeRegistry {
 public:
  using Factory = std::unique_ptr<Message> (*)();

  void add(std::string_view full_name, Factory factory) { types_.emplace(std::string(full_name), factory); }
  // Null when the name is not registered.
  std::unique_ptr<Message> make(std::string_view full_name) const;
  std::vector<std::string_view> names() const;

 private:
  std::map<std::string, Factory, std::less<>> types_;
};

// The factory the generated registration code adds for each message type.
template <class Msg>
std::unique_ptr<Message> make_message() {
  return std::make_unique<Msg>();
}

}  // namespace kova_wire
