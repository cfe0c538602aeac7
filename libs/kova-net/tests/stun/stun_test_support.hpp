// Hex and raw-message helpers for the STUN tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kova_net::testing {

inline std::vector<std::uint8_t> unhex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string hex(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// A raw STUN message: header with `type`, the given attribute bytes, and a
// length field that covers them unless `length` overrides it.
struct RawStun {
  std::uint16_t type = 0x0001;
  std::uint32_t cookie = 0x2112A442;
  std::vector<std::uint8_t> body;
  int length = -1;

  RawStun& attr(std::uint16_t t, std::vector<std::uint8_t> value, bool pad = true) {
    body.push_back(static_cast<std::uint8_t>(t >> 8));
    body.push_back(static_cast<std::uint8_t>(t));
    body.push_back(static_cast<std::uint8_t>(value.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(value.size()));
    body.insert(body.end(), value.begin(), value.end());
    if (pad)
      while (body.size() % 4) body.push_back(0);
    return *this;
  }

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    const std::size_t len = length >= 0 ? static_cast<std::size_t>(length) : body.size();
    out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
           static_cast<std::uint8_t>(len >> 8),  static_cast<std::uint8_t>(len),
           static_cast<std::uint8_t>(cookie >> 24), static_cast<std::uint8_t>(cookie >> 16),
           static_cast<std::uint8_t>(cookie >> 8),  static_cast<std::uint8_t>(cookie)};
    for (int i = 0; i < 12; ++i) out.push_back(static_cast<std::uint8_t>(0xA0 + i));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
};

}  // namespace kova_net::testing
