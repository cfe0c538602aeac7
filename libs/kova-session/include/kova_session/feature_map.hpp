// The features a session negotiated, and the ids of those the session's
// code asks about. An entry counts only with a version above 0.
#pragma once

#include <cstdint>
#include <map>

namespace kova_session {

// Feature id to version, ascending.
using FeatureMap = std::map<std::int32_t, std::uint32_t>;

// Needs no prior check that the id was negotiated: an absent id and one stored with version 0 both
// give false. WorkContext::feature forwards here.
inline bool has_feature(const FeatureMap& map, std::int32_t feature) {
  // A lookup by find leaves the const map unchanged, where operator[] would need to insert.
  const auto it = map.find(feature);
  // The end test must come first, since end() cannot be dereferenced. With {5: 0, 6: 2}, id 5
  // gives false, 6 true and 8 false.
  return it != map.end() && it->second != 0;
}

// Typed as the map's key. The values have gaps, so they cannot serve as dense indices.
inline constexpr std::int32_t kFeatureVideo = 1;
inline constexpr std::int32_t kFeatureDisplayModes = 3;
inline constexpr std::int32_t kFeatureVoice = 5;
inline constexpr std::int32_t kFeatureClipText = 6;
// Looked up apart from kFeatureClipText: {6: 1} does not grant 8.
inline constexpr std::int32_t kFeatureClipFiles = 8;
inline constexpr std::int32_t kFeatureFiles = 9;
inline constexpr std::int32_t kFeatureTerminal = 11;
inline constexpr std::int32_t kFeatureTunnel = 13;
inline constexpr std::int32_t kFeatureChat = 14;
inline constexpr std::int32_t kFeatureScreenshot = 15;
inline constexpr std::int32_t kFeaturePrivacyMode = 16;
inline constexpr std::int32_t kFeatureBlockInput = 17;
inline constexpr std::int32_t kFeaturePower = 18;
inline constexpr std::int32_t kFeatureElevation = 21;
inline constexpr std::int32_t kFeatureOsLogin = 22;
inline constexpr std::int32_t kFeatureTextFocus = 23;
inline constexpr std::int32_t kFeatureRecordingNotice = 33;
inline constexpr std::int32_t kFeatureScreenContent = 36;
inline constexpr std::int32_t kFeatureSessionTargets = 43;
inline constexpr std::int32_t kFeaturePathUpgrade = 44;
inline constexpr std::int32_t kFeatureViewport = 45;
inline constexpr std::int32_t kFeatureAdaptiveDisplay = 46;
inline constexpr std::int32_t kFeatureSessions = 48;

}  // namespace kova_session
