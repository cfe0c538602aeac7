// host.toml is read at every start: any bytes must load or be refused with a
// text, never crash; and what loads, written and read again, is the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kova_host/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace settings = kova_host::settings;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto loaded = settings::read_settings_bytes(bytes, "host.toml");
  if (!loaded) {
    if (loaded.error().text.empty()) std::abort();
    return 0;
  }
  const auto text = settings::to_toml(*loaded);
  if (!text) std::abort();
  auto again = settings::read_settings_bytes(*text, "host.toml");
  if (!again || !(*again == *loaded)) std::abort();
  // The canonical text is a fixed point.
  if (settings::to_toml(*again) != text) std::abort();
  return 0;
}
