// Feature negotiation, the channel binding and the host hello.
//
// Both hellos carry a feature list; each is checked the same way, and the
// session's features are the host's features that the viewer also offers, at
// the lower version. The channel binding is exported from the link's TLS
// session, so an authentication proof made over it is valid on this link only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/v1/common.kova.fwd.hpp"
#include "kova/v1/enums.kova.fwd.hpp"
#include "kova/v1/host_message.kova.fwd.hpp"
#include "kova_rt/expected.hpp"
#include "kova_session/error_kind.hpp"
#include "kova_session/feature_map.hpp"
#include "kova_session/session_id.hpp"
#include "kova_session/link/viewer_link.hpp"

namespace kova_trust {
class RandomSource;
}

namespace kova_session {

inline constexpr std::size_t kMaxOfferedFeatures = 128;
inline constexpr std::int32_t kHighestKnownFeature = 48;

inline constexpr std::string_view kExporterLabel = "EXPORTER-kova-v1";
inline constexpr std::string_view kHostAppVersion = "0.1.0";
inline constexpr std::uint32_t kOpaqueSuite = 1;

using ChannelBinding = std::array<std::uint8_t, 32>;

// Checks a feature list and keeps its known entries with a version.
[[nodiscard]] std::expected<FeatureMap, ErrorKind> negotiate_features(std::span<const kova::v1::FeatureVersion> list);
// The host's features the viewer offers too, at the lower version.
FeatureMap intersect_features(const FeatureMap& host, const FeatureMap& viewer);
std::vector<kova::v1::FeatureVersion> feature_list(const FeatureMap& map);

// The host's own feature list; the two switches add the viewport and the
// adaptive-display features.
std::vector<kova::v1::FeatureVersion> host_feature_list(bool viewport, bool adaptive_display);

[[nodiscard]] std::expected<ChannelBinding, ErrorKind> export_channel_binding(KeyingExporter& link);
[[nodiscard]] std::expected<SessionId, ErrorKind> new_session_id(kova_trust::RandomSource& random);

// The host hello inside a HostMessage (arm hello, no scope).
kova::v1::HostMessage build_host_hello(std::span<const std::uint8_t> device_cert, const SessionId& session_id,
                                       std::span<const kova::v1::AuthMethod> offered, const FeatureMap& host);

}  // namespace kova_session
