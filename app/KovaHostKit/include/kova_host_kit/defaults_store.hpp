// The application's stored preferences: text values under keys, kept
// between launches, and the whole set removable at once (the uninstall).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kova_host_kit {

class DefaultsStore {
 public:
  virtual ~DefaultsStore() = default;
  // The text under `key`; none when the key is missing or holds something else.
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  virtual void set_string(std::string_view key, std::string_view value) = 0;
  virtual void remove(std::string_view key) = 0;
  // Removes every key the application stored.
  virtual void remove_domain() = 0;
};

// The preferences file of `organization`/`application` in the user's
// configuration folder (QSettings).
std::unique_ptr<DefaultsStore> make_settings_defaults(const std::string& organization, const std::string& application);

}  // namespace kova_host_kit
