/*
 * Settles which features a session may use and prepares what HostHello carries. An offered list,
 * the host's or the viewer's, becomes a checked map in negotiate_features; intersect_features
 * reduces two such maps to the common part, and feature_list turns a map back into messages. The
 * channel binding and session id are drawn from the link and the random source, and a failure
 * there is returned as an internal error. Nothing is kept between calls.
 */
#include "kova_session/handshake/features.hpp"

#include <algorithm>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/hello.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova_trust/crypto/random.hpp"
#include "kova_trust/trust_error.hpp"

namespace kova_session {

std::expected<FeatureMap, ErrorKind> negotiate_features(std::span<const kova::v1::FeatureVersion> list) {
  if (list.size() > kMaxOfferedFeatures) return std::unexpected(ErrorKind::protocol("more than 128 features offered"));
  FeatureMap map;
  for (const auto& entry : list) {
    // Duplicates are looked for before the filter below, so a repeated id is refused even when it
    // is unknown or has version 0.
    if (!map.emplace(kova_wire::enum_number(entry.feature()), entry.version()).second) {
      return std::unexpected(ErrorKind::protocol("duplicate feature id"));
    }
  }
  // Unknown ids and version 0 are dropped, not refused, so a viewer that offers newer features can
  // still connect.
  std::erase_if(map, [](const auto& kv) { return kv.second == 0 || kv.first < 1 || kv.first > kHighestKnownFeature; });
  return map;
}

FeatureMap intersect_features(const FeatureMap& host, const FeatureMap& viewer) {
  FeatureMap out;
  for (const auto& [feature, version] : host) {
    // Left out of the result even when both sides list it.
    if (feature == kFeatureSessionTargets) continue;
    const auto it = viewer.find(feature);
    if (it == viewer.end()) continue;
    // The lower version wins: host 2 and viewer 1 give 1.
    out.emplace(feature, std::min(version, it->second));
  }
  return out;
}

std::vector<kova::v1::FeatureVersion> feature_list(const FeatureMap& map) {
  std::vector<kova::v1::FeatureVersion> out;
  out.reserve(map.size());
  for (const auto& [feature, version] : map) {
    kova::v1::FeatureVersion fv;
    fv.set_feature(kova_wire::enum_from_number<kova::v1::Feature>(feature));
    fv.set_version(version);
    out.push_back(std::move(fv));
  }
  return out;
}

std::vector<kova::v1::FeatureVersion> host_feature_list(bool viewport, bool adaptive_display) {
  FeatureMap map;
  for (std::int32_t f : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 23, 30, 33, 34, 44, 47, 48}) {
    map.emplace(f, 1);
  }
  map.emplace(36, 2);  // screen content speaks its second version
  if (viewport) map.emplace(kFeatureViewport, 1);
  if (adaptive_display) map.emplace(kFeatureAdaptiveDisplay, 1);
  return feature_list(map);
}

// Both ends of one TLS connection derive the same bytes, which lets authentication be tied to this
// link.
std::expected<ChannelBinding, ErrorKind> export_channel_binding(KeyingExporter& link) {
  ChannelBinding out{};
  if (auto r = link.export_keying_material(out, kExporterLabel, {}); !r) {
    return std::unexpected(ErrorKind::internal("TLS exporter: " + std::string(to_string(r.error()))));
  }
  return out;
}

std::expected<SessionId, ErrorKind> new_session_id(kova_trust::RandomSource& random) {
  SessionId id{};
  if (!kova_trust::fill_system_random(id, random)) {
    return std::unexpected(ErrorKind::internal(kova_trust::TrustError::key_store("system random failed").message()));
  }
  return id;
}

// `host` is the host's own feature map, not the common part; the negotiated set goes out later, in
// SessionReady.
kova::v1::HostMessage build_host_hello(std::span<const std::uint8_t> device_cert, const SessionId& session_id,
                                       std::span<const kova::v1::AuthMethod> offered, const FeatureMap& host) {
  kova::v1::HostHello hello;
  hello.set_protocol_minor(0);
  hello.set_app_version(std::string(kHostAppVersion));
  hello.set_platform(kova::v1::Platform::PLATFORM_MACOS);
  hello.set_features(feature_list(host));
  hello.set_device_cert(std::string(device_cert.begin(), device_cert.end()));
  hello.set_session_id(std::string(session_id.begin(), session_id.end()));
  hello.set_auth_methods(std::vector<kova::v1::AuthMethod>(offered.begin(), offered.end()));
  hello.set_opaque_suite(kOpaqueSuite);
  kova::v1::HostMessage message;
  message.set_hello(std::move(hello));
  return message;
}

}  // namespace kova_session
