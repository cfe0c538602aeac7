// The public web PKI anchors, built into the program (see CMakeLists.txt).
#pragma once

#include <string_view>

namespace kova_net::tls::detail {

// The PEM text of Debian's ca-certificates bundle as it was at build time.
std::string_view builtin_web_roots_pem();

}  // namespace kova_net::tls::detail
