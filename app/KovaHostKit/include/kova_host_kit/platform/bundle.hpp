// What the application knows about its own package: versions, identifier,
// names and where it lives. On Linux the build writes these values in
// (CMake generates them from the project's version and the settings below);
// the location is the running program itself.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kova_host_kit::platform {

struct BundleInfo {
  std::optional<std::string> short_version;  // shown to people, sent in the hello
  std::optional<std::string> build;          // compared to decide re-registration
  std::optional<std::string> identifier;     // "io.orvane.kovahost"
  std::optional<std::string> display_name;
  std::optional<std::string> name;
  std::string path;  // the package's location; empty when there is none
  friend bool operator==(const BundleInfo&, const BundleInfo&) = default;
};

class Bundle {
 public:
  virtual ~Bundle() = default;
  // Read once at start; the same value on every call.
  virtual const BundleInfo& info() const = 0;
};

// The values the build wrote in, and the running program's path.
std::unique_ptr<Bundle> make_bundle();
// The values the build wrote in, with the location left empty.
BundleInfo built_bundle_info();

}  // namespace kova_host_kit::platform
