// A peer's certificate arrives from the network. Any input must yield a key
// or nothing without a crash; a key that is found lies inside the input and
// is one complete DER SEQUENCE.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kova_net/tls/tls_peer_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = kova_net::tls::peer_key_from_cert({data, size});
  if (!key) return 0;
  if (key->size() < 2 || (*key)[0] != 0x30) std::abort();
  if (std::search(data, data + size, key->begin(), key->end()) == data + size) std::abort();
  return 0;
}
