/*
 * Derives the local ICE username fragment and password from one block of 32 random bytes, and
 * checks the pair a peer signals.
 */
#include "kova_net/ice/ice_credentials.hpp"

#include <algorithm>

namespace kova_net {

IceCredentials generate_ice_credentials(const std::array<std::uint8_t, 32>& bytes) {
  IceCredentials c;
  c.ufrag.reserve(kLocalUfragLength);
  c.pwd.reserve(kLocalPwdLength);
  // The low six bits pick one of 64 characters, so byte 200 gives index 8. The password takes the
  // bytes after the fragment's, so the two lengths together must not exceed 32.
  for (std::size_t i = 0; i < kLocalUfragLength; ++i) c.ufrag.push_back(kIceCharAlphabet[bytes[i] & 63]);
  for (std::size_t i = 0; i < kLocalPwdLength; ++i)
    c.pwd.push_back(kIceCharAlphabet[bytes[kLocalUfragLength + i] & 63]);
  return c;
}

std::expected<IceCredentials, RandomError> draw_ice_credentials(RandomSource& source) {
  auto bytes = random_bytes32(source);
  if (!bytes) return std::unexpected(bytes.error());
  return generate_ice_credentials(*bytes);
}

bool valid_remote_credentials(std::string_view ufrag, std::string_view pwd) {
  auto ice_chars = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return kIceCharAlphabet.find(c) != std::string_view::npos; });
  };
  return ufrag.size() >= 4 && ufrag.size() <= 256 && pwd.size() >= 22 && pwd.size() <= 256 && ice_chars(ufrag) &&
         ice_chars(pwd);
}

}  // namespace kova_net
