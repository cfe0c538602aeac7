// A temporary directory removed with everything in it when the test ends,
// and a trust state as the daemon loads it, on default settings.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "kova_rt/clock.hpp"
#include "kova_trust/state/trust_state.hpp"

namespace kova_host::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kova-host-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Loads the trust state on default settings, without reading a settings
// file; without a data directory everything lives in memory.
inline std::expected<kova_trust::TrustState, kova_trust::TrustStateError> load_default_trust(
    kova_rt::Clock& clock, const std::optional<std::filesystem::path>& data_dir = std::nullopt) {
  kova_trust::TrustStateEnv env;
  env.read_settings =
      [](const std::filesystem::path&) -> std::expected<kova_trust::TrustSettings, kova_trust::SettingsError> {
    return kova_trust::TrustSettings{};
  };
  return kova_trust::load_trust_state("host.toml", data_dir, clock, std::move(env));
}

}  // namespace kova_host::testing
