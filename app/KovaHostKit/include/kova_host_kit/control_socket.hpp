// Where the system install's daemon listens for local clients.
#pragma once

#include <string_view>

namespace kova_host_kit {

inline constexpr std::string_view kSystemControlSocket = "/var/run/kova-host/control.sock";

}  // namespace kova_host_kit
