// The signalling URL parser: nothing may crash, and the origin of a parsed
// URL must parse back to the same host and port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kova_rt/signal_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto url = kova_rt::parse_signal_url(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!url) return 0;
  auto again = kova_rt::parse_signal_url(url->origin());
  if (!again || again->host != url->host || again->port != url->port) std::abort();
  return 0;
}
