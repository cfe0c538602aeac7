// An UpdateSettings request from a local client: its patch is refused, or the
// settings it makes are written as text that reads back as the same record.
// The daemon's rules and the shared patch limits refuse the same patches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kova_host/local/settings_patch.hpp"
#include "kova_wire/local/settings_patch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace settings = kova_host::settings;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto update = kova::local::v1::UpdateSettings::decode(bytes, kova_wire::Profile::Preserving);
  if (!update) return 0;
  const auto change = kova_host::local::settings_change(update->patch());
  const auto refusal = settings::check_change(change);
  if (refusal.has_value() == kova_wire::local::check_settings_patch(update->patch()).has_value()) std::abort();
  if (refusal) return 0;
  const auto updated = settings::apply_change(settings::default_settings(), change);
  const auto text = settings::to_toml(updated);
  if (!text) std::abort();
  auto read = settings::read_settings_bytes(*text, "host.toml");
  if (!read || !(*read == updated)) std::abort();
  return 0;
}
