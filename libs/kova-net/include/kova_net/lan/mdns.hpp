// The endpoint's mDNS advertisement: a DNS-SD service "_kova._udp.local."
// named by the device id, on host "kova-<id>.local.", with the endpoint's
// addresses and a TXT record of version, id, key fingerprint and name.
//
// `MdnsService` is the record content (built and checked without a
// network); `MdnsAdvertiser` runs an mDNS responder on a thread of its own
// and keeps the service registered while it lives.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova_net/socket_addr.hpp"
#include "kova_rt/expected.hpp"

namespace kova_net {

inline constexpr std::string_view kMdnsServiceType = "_kova._udp";
inline constexpr std::uint32_t kMdnsHostTtl = 120;     // SRV and address records
inline constexpr std::uint32_t kMdnsServiceTtl = 4500;  // PTR and TXT records
inline constexpr std::size_t kMaxTxtProperty = 255;

enum class MdnsError : std::uint8_t {
  TxtTooLong,     // "TXT property too long"
  NoResponder,    // "mDNS responder could not start"
  Registration,   // "mDNS service registration failed"
};
std::string_view error_text(MdnsError e) noexcept;

struct MdnsService {
  std::string instance;   // the device id
  std::string host_label;  // "kova-<id>" (".local." is added by the responder)
  std::uint16_t port = 0;
  std::vector<IpAddr> addrs;  // each once
  std::vector<std::pair<std::string, std::string>> txt;
};

// Lowercase base32 (RFC 4648 alphabet) without fill characters.
std::string base32_lower(std::span<const std::uint8_t> bytes);

// The advertised service: `spki` is the host's DER SubjectPublicKeyInfo;
// repeated addresses are dropped; `name` only when a display name is given.
MdnsService mdns_service(std::string_view device_id, std::uint16_t port, std::span<const IpAddr> addrs,
                         std::span<const std::uint8_t> spki, const std::optional<std::string>& display_name);

class MdnsAdvertiser {
 public:
  // Starts the responder thread (multicast on UDP 5353 on every interface of
  // the calling thread's network namespace) and registers `service`. Fails
  // when a TXT property is longer than 255 bytes or the responder cannot
  // start; a registration refused later is logged once at debug.
  [[nodiscard]] static std::expected<std::unique_ptr<MdnsAdvertiser>, MdnsError> start(MdnsService service);
  // Stops the responder; the advertisement ends with it.
  ~MdnsAdvertiser();

  struct Impl;

 private:
  explicit MdnsAdvertiser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kova_net
