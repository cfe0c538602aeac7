// The hello exchange: what the app offers, what the daemon grants.
//
// The app's first request is a LocalHello; the daemon answers with the major
// version, its boot id, the capabilities of the client's roles and the
// features both sides speak. Negotiation is a pure function of the offer, so
// it lives here beside the messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kova/local/v1/local.kova.hpp"

namespace kova_wire::local {

inline constexpr std::uint32_t kLocalApiMajor = 1;
inline constexpr std::uint32_t kLocalApiMinor = 0;
// Entries of a client's feature offer that the daemon looks at.
inline constexpr std::size_t kMaxOfferedFeatures = 32;

// The daemon's feature table, in its order, each at its highest version.
std::vector<kova::local::v1::LocalFeatureVersion> daemon_features();

// The negotiated features for a client's offer: the first 32 entries, each
// whose feature is in the daemon's table at the smaller of the two versions,
// dropped when that is 0; duplicates are kept.
std::vector<kova::local::v1::LocalFeatureVersion> negotiate_features(
    const std::vector<kova::local::v1::LocalFeatureVersion>& offer);

// Capabilities in the order status, settings read, then approval UI, session
// revoke and OS permission request for the console frontend, then admin for
// root.
std::vector<kova::local::v1::LocalCapability> capabilities_for(bool console_frontend, bool root);

// The daemon's answer to a hello whose major is 1.
kova::local::v1::LocalHelloResult hello_result(const kova::local::v1::LocalHello& hello,
                                               std::string daemon_boot_id, bool console_frontend,
                                               bool root);

// The app's hello; client_version is "KovaHost/" and the bundle's short
// version, or "KovaHost/0" when it has none.
kova::local::v1::LocalHello app_hello(std::string_view short_version);

// True when the hello result lists `feature` at a version other than 0.
bool feature_on(const kova::local::v1::LocalHelloResult& result,
                kova::local::v1::LocalFeature feature);

}  // namespace kova_wire::local
