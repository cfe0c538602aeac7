#include <unistd.h>

#include <climits>

#include "kova_host_kit/platform/bundle.hpp"
#include "kova_host_kit_bundle_values.hpp"

namespace kova_host_kit::platform {

namespace {

std::optional<std::string> value(const char* v) {
  if (v[0] == '\0') return std::nullopt;
  return std::string(v);
}

// The app is its program file: the folder holding it is no package of the
// app's own (it may be ~/.local/bin or /usr/bin).
std::string program_path() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

class BuiltBundle final : public Bundle {
 public:
  BuiltBundle() : info_(built_bundle_info()) { info_.path = program_path(); }
  const BundleInfo& info() const override { return info_; }

 private:
  BundleInfo info_;
};

}  // namespace

BundleInfo built_bundle_info() {
  BundleInfo info;
  info.short_version = value(kova_host_kit_bundle::kShortVersion);
  info.build = value(kova_host_kit_bundle::kBuild);
  info.identifier = value(kova_host_kit_bundle::kIdentifier);
  info.display_name = value(kova_host_kit_bundle::kDisplayName);
  info.name = value(kova_host_kit_bundle::kName);
  return info;
}

std::unique_ptr<Bundle> make_bundle() { return std::make_unique<BuiltBundle>(); }

}  // namespace kova_host_kit::platform
