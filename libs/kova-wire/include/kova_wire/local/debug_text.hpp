// Diagnostics of local API messages.
//
// A local API message may carry the host password, an administrator proof or
// a capability token, and the rest is the user's business too, so what is
// logged of a message is its type's full name and nothing else. Log local
// messages through debug_text(), never through their to_text().
#pragma once

#include <string_view>

#include "kova_wire/message.hpp"

namespace kova_wire::local {

// "kova.local.v1.WriteSecret" and the like; never a field value.
inline std::string_view debug_text(const kova_wire::Message& message) {
  return message.full_name();
}

}  // namespace kova_wire::local
