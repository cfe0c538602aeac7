// The STUN decoder on arbitrary datagrams: whatever decodes must re-encode
// to a message that decodes to the same attributes, and checking integrity
// or feeding the client never reads outside the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kova_net/stun/stun_client.hpp"
#include "kova_net/stun/stun_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto msg = kova_net::decode_stun(in);
  if (kova_net::looks_like_stun(in) == false && msg) std::abort();
  if (msg) {
    (void)kova_net::verify_integrity(in, *msg, kova_net::stun_key("key"));
    // Usernames from outside need not pass our preparation; everything else
    // we decoded we can send.
    std::vector<kova_net::StunAttr> attrs;
    for (const auto& a : msg->attrs)
      if (!std::holds_alternative<kova_net::stun::Username>(a)) attrs.push_back(a);
    auto again = kova_net::encode_stun(msg->cls, msg->id, attrs);
    if (again) {
      auto back = kova_net::decode_stun(*again);
      if (!back || back->attrs != attrs) std::abort();
    }
  }
  kova_net::StunClient client(1);
  const auto server = *kova_net::SocketAddr::parse("192.0.2.1:3478");
  (void)client.on_packet({}, server, in);
  return 0;
}
