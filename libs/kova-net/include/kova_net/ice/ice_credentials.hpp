// ICE credentials: the user fragment and password each side draws for one
// agent, and the checks applied to what a viewer sends us.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kova_net/random.hpp"
#include "kova_rt/expected.hpp"

namespace kova_net {

inline constexpr std::string_view kIceCharAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::size_t kLocalUfragLength = 8;
inline constexpr std::size_t kLocalPwdLength = 24;

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  friend bool operator==(const IceCredentials&, const IceCredentials&) = default;
};

// Character i of the ufrag is alphabet[bytes[i] & 63] for bytes 0..7; the
// password takes bytes 8..31 the same way.
IceCredentials generate_ice_credentials(const std::array<std::uint8_t, 32>& bytes);

// Fresh credentials from `source`. The password is a key for every check of
// the attempt, so a failing entropy source fails the draw: no clock-seeded
// stand-in.
[[nodiscard]] std::expected<IceCredentials, RandomError> draw_ice_credentials(RandomSource& source = os_random());

// Credentials a peer may give us: ufrag 4 to 256 and pwd 22 to 256
// characters, all from the ice-char alphabet.
bool valid_remote_credentials(std::string_view ufrag, std::string_view pwd);

}  // namespace kova_net
