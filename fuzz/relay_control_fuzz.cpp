// Relay control decoding: bare messages and the control-stream frames. What
// decodes must re-encode to a message that decodes to the same value, and
// the bind-answer judgement must not fail on anything.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kova_net/relay/relay_control.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kova_net;
  std::span<const std::uint8_t> in(data, size);
  if (auto m = decode_relay_control(in)) {
    (void)check_relay_bound(*m);
    auto again = decode_relay_control(encode_relay_control_plain(*m));
    if (!again || !(*again == *m)) __builtin_trap();
  }
  // The same bytes as a stream, handed over in pieces of up to 7 bytes.
  RelayFrameReader reader;
  for (std::size_t off = 0; off < size;) {
    const std::size_t n = std::min<std::size_t>(7, size - off);
    reader.append(in.subspan(off, n));
    off += n;
    for (;;) {
      auto f = reader.next_frame();
      if (!f || !f->has_value()) break;
      if ((*f)->size() > kMaxRelayControlFrame) __builtin_trap();
      if (!decode_relay_control(**f)) reader.set_failed();
    }
  }
  return 0;
}
