// Relay URLs, server names and proxy replies: the parsers must agree with
// each other and the proxy request must never carry a line break that the
// host brought in.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kova_net/relay/relay_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova_net;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto target = parse_relay_url(text);
  auto host = relay_url_host(text);
  if (target && !target->host.empty() && host != target->host) __builtin_trap();
  if (target && check_server_name(target->host)) {
    const std::string req = connect_request(*target);
    // Exactly the request line, the Host line and the blank line.
    std::size_t breaks = 0;
    for (std::size_t i = 0; (i = req.find('\n', i)) != std::string::npos; ++i) ++breaks;
    if (breaks != 3) __builtin_trap();
  }
  auto reply = read_connect_reply(text);
  if (reply && (*reply > size || *reply > ConnectReplyReader::kMaxReply + 1)) __builtin_trap();
  return 0;
}
