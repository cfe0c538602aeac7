/*
 * Keeps string settings in QSettings behind the DefaultsStore interface, converting keys and
 * values between UTF-8 and QString on the way in and out.
 */
#include "kova_host_kit/defaults_store.hpp"

#include <QtCore/QSettings>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace kova_host_kit {
namespace {

QString key_text(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

class SettingsDefaults final : public DefaultsStore {
 public:
  SettingsDefaults(const std::string& organization, const std::string& application)
      : settings_(QString::fromStdString(organization), QString::fromStdString(application)) {}

  std::optional<std::string> string(std::string_view key) const override {
    const QVariant v = settings_.value(key_text(key));
    // A missing key yields an invalid QVariant, so it reads as nullopt, just like a value of
    // another type.
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString().toStdString();
  }
  void set_string(std::string_view key, std::string_view value) override {
    settings_.setValue(key_text(key), QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
  }
  void remove(std::string_view key) override { settings_.remove(key_text(key)); }
  void remove_domain() override {
    settings_.clear();
    // Writes the removal out now instead of leaving it to a later pass of the event loop.
    settings_.sync();
  }

 private:
  mutable QSettings settings_;
};

}  // namespace

std::unique_ptr<DefaultsStore> make_settings_defaults(const std::string& organization, const std::string& application) {
  return std::make_unique<SettingsDefaults>(organization, application);
}

}  // namespace kova_host_kit
