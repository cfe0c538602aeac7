/*
 * Builds both sides of the local API's opening exchange and settles which features are on. The
 * app's hello offers features with versions; the daemon's result matches that offer against its
 * own table and adds the capabilities given by two flags about the peer. The app can then query
 * the result, where a feature that was not agreed is simply absent.
 */
#include "kova_wire/local/hello.hpp"

#include <algorithm>

namespace kova_wire::local {

using kova::local::v1::LocalCapability;
using kova::local::v1::LocalFeature;
using kova::local::v1::LocalFeatureVersion;

namespace {

LocalFeatureVersion feature_version(LocalFeature feature, std::uint32_t version) {
  LocalFeatureVersion out;
  out.set_feature(feature);
  out.set_version(version);
  return out;
}

}  // namespace

// Each version is the highest the daemon will agree to, because negotiation takes the lower of the
// two sides.
std::vector<LocalFeatureVersion> daemon_features() {
  return {
      feature_version(LocalFeature::LOCAL_FEATURE_BROKER_TARGETS, 1),
      feature_version(LocalFeature::LOCAL_FEATURE_CHAT, 1),
      feature_version(LocalFeature::LOCAL_FEATURE_SESSIONS, 1),
      feature_version(LocalFeature::LOCAL_FEATURE_ACCOUNT, 2),
  };
}

// Keeps the order of the offer, and a feature offered twice appears twice. With the table's
// account version of 2, an offer of 3 gives 2 and an offer of 1 gives 1.
std::vector<LocalFeatureVersion> negotiate_features(const std::vector<LocalFeatureVersion>& offer) {
  const auto table = daemon_features();
  std::vector<LocalFeatureVersion> agreed;
  // Bounds the work a long offer can cause; entries past the limit are ignored without an error.
  const std::size_t n = std::min(offer.size(), kMaxOfferedFeatures);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& entry = offer[i];
    const auto ours = std::find_if(table.begin(), table.end(), [&](const LocalFeatureVersion& f) {
      return f.feature() == entry.feature();
    });
    if (ours == table.end()) {
      continue;
    }
    const std::uint32_t version = std::min(entry.version(), ours->version());
    // Version 0 means off, so a feature offered at 0 is left out of the result.
    if (version != 0) {
      agreed.push_back(feature_version(entry.feature(), version));
    }
  }
  return agreed;
}

// The flags add up independently: root without the console frontend gets ADMIN but not
// APPROVAL_UI.
std::vector<LocalCapability> capabilities_for(bool console_frontend, bool root) {
  std::vector<LocalCapability> caps{LocalCapability::LOCAL_CAPABILITY_STATUS,
                                    LocalCapability::LOCAL_CAPABILITY_SETTINGS_READ};
  if (console_frontend) {
    caps.push_back(LocalCapability::LOCAL_CAPABILITY_APPROVAL_UI);
    caps.push_back(LocalCapability::LOCAL_CAPABILITY_SESSION_REVOKE);
    caps.push_back(LocalCapability::LOCAL_CAPABILITY_OS_PERMISSION_REQUEST);
  }
  if (root) {
    caps.push_back(LocalCapability::LOCAL_CAPABILITY_ADMIN);
  }
  return caps;
}

// `features` holds what was agreed, while `offered_features` is the daemon's full table whatever
// the client sent.
kova::local::v1::LocalHelloResult hello_result(const kova::local::v1::LocalHello& hello,
                                               std::string daemon_boot_id, bool console_frontend,
                                               bool root) {
  kova::local::v1::LocalHelloResult result;
  result.set_major_(kLocalApiMajor);
  result.set_minor_(kLocalApiMinor);
  result.set_daemon_boot_id(std::move(daemon_boot_id));
  result.set_capabilities(capabilities_for(console_frontend, root));
  result.set_features(negotiate_features(hello.features()));
  result.set_offered_features(daemon_features());
  return result;
}

// Version "1.4" is sent as "KovaHost/1.4" and an empty one as "KovaHost/0", so the part after the
// slash is not blank.
kova::local::v1::LocalHello app_hello(std::string_view short_version) {
  kova::local::v1::LocalHello hello;
  hello.set_major_(kLocalApiMajor);
  hello.set_minor_(0);
  std::string client_version = "KovaHost/";
  client_version.append(short_version.empty() ? std::string_view("0") : short_version);
  hello.set_client_version(std::move(client_version));
  hello.set_features({
      feature_version(LocalFeature::LOCAL_FEATURE_CHAT, 1),
      feature_version(LocalFeature::LOCAL_FEATURE_SESSIONS, 1),
      feature_version(LocalFeature::LOCAL_FEATURE_ACCOUNT, 2),
  });
  return hello;
}

// An entry with version 0 counts as off, the same as a missing one.
bool feature_on(const kova::local::v1::LocalHelloResult& result, LocalFeature feature) {
  const auto& features = result.features();
  return std::any_of(features.begin(), features.end(), [&](const LocalFeatureVersion& f) {
    return f.feature() == feature && f.version() != 0;
  });
}

}  // namespace kova_wire::local
