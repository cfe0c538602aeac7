// The proxy's reply to CONNECT, checked against a plain reading of the same
// bytes: the verdict falls on the first blank line within the size limit,
// the tunnel opens only for the status "200", and nothing after the header
// is taken.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kova_net/relay/relay_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova_net;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = read_connect_reply(text);

  const std::size_t blank = text.find("\r\n\r\n");
  const std::size_t end = blank == std::string_view::npos ? std::string_view::npos : blank + 4;
  if (end == std::string_view::npos || end > ConnectReplyReader::kMaxReply + 1) {
    if (got || got.error().text() != "relay: proxy closed during CONNECT") __builtin_trap();
    return 0;
  }
  const std::string_view head = text.substr(0, end);
  const std::size_t sp = head.find(' ');
  std::string_view code;
  if (sp != std::string_view::npos) {
    code = head.substr(sp + 1);
    code = code.substr(0, code.find(' '));
  }
  if (code == "200") {
    if (!got || *got != end) __builtin_trap();
  } else if (got || got.error().text() != "relay: proxy refused CONNECT") {
    __builtin_trap();
  }
  return 0;
}
