// The settings page of the host window: who may connect and how, the host
// password, the permissions new requests start with, session limits, CPU
// and diagnostics, the version and the app's own buttons, the uninstall.
//
// The page edits a draft of the daemon's settings; nothing reaches the
// daemon until "Save Changes" sends the changed fields as one patch through
// the host model, behind the administrator prompt. The permission defaults
// apply at once; the password has its own sheet.
#pragma once

#include <cstdint>
#include <optional>

#include <QtWidgets/QWidget>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_kit/host_actions.hpp"

class QAbstractButton;
class QCheckBox;
class QDialog;

namespace kova_host_kit {
class HostModel;
class SetupGuide;
}  // namespace kova_host_kit
namespace kova_design {
class KovaText;
class SymbolView;
}  // namespace kova_design

namespace kova_host_ui {

class AccessChoiceCard;
class PermissionPresetPicker;
class SettingsStepper;

class SettingsPage : public QWidget {
  Q_OBJECT
 public:
  // The model and the guide must outlive the page. `account_section`, when
  // given, is shown first (the page takes it).
  SettingsPage(kova_host_kit::HostModel& model, kova_host_kit::SetupGuide& guide,
               kova_host_kit::HostActions actions, QWidget* account_section = nullptr, QWidget* parent = nullptr);
  ~SettingsPage() override;

  // The changed fields of `draft` against `settings`, in the patch.
  static kova::local::v1::SettingsPatch patch_for(const kova::local::v1::PublicSettings& draft,
                                                  const kova::local::v1::PublicSettings& settings);
  static QString viewers_label(std::uint32_t viewers);
  static QString idle_label(std::uint32_t seconds);
  // The main bundle's "short version (build)", "0" for a missing part.
  static QString version_text(const std::optional<std::string>& short_version, const std::optional<std::string>& build);

  // ---- the view state
  const kova::local::v1::PublicSettings& draft() const { return draft_; }
  bool has_unsaved_edits() const;
  bool saving() const { return saving_; }
  const std::optional<QString>& note() const { return note_; }

  // ---- what the controls do
  void select_access_mode(kova::local::v1::AccessMode mode);
  void revert();
  // Starts the save; it runs to its end even when the page goes away.
  void save();
  void open_password_sheet();
  void open_uninstall_sheet();

  // ---- the controls, for tests and pictures
  AccessChoiceCard* access_card(int index) const { return cards_.at(static_cast<std::size_t>(index)); }
  QAbstractButton* password_button() const { return password_button_; }
  // The "Set a password" footer; shown while the draft admits by password
  // and none has been set.
  QWidget* password_footer() const { return password_footer_row_; }
  PermissionPresetPicker* preset_picker() const { return picker_; }
  SettingsStepper* viewers_stepper() const { return viewers_; }
  SettingsStepper* idle_stepper() const { return idle_; }
  QCheckBox* low_cpu_toggle() const { return low_cpu_; }
  QCheckBox* telemetry_toggle() const { return telemetry_; }
  QAbstractButton* updates_button() const { return updates_button_; }
  QWidget* save_bar() const { return bar_; }
  QString save_bar_status() const;
  QAbstractButton* revert_button() const { return revert_button_; }
  QAbstractButton* save_button() const { return save_button_; }
  QDialog* password_sheet() const { return password_sheet_; }
  QDialog* uninstall_sheet() const { return uninstall_sheet_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void reload_draft();
  void set_note(std::optional<QString> note);
  void set_saving(bool saving);
  void refresh();

  kova_host_kit::HostModel& model_;
  kova_host_kit::SetupGuide& guide_;
  kova_host_kit::HostActions actions_;
  kova::local::v1::PublicSettings draft_;
  bool saving_ = false;
  std::optional<QString> note_;
  std::uint64_t note_timer_ = 0;
  bool refreshing_ = false;

  std::vector<AccessChoiceCard*> cards_;
  QAbstractButton* password_button_ = nullptr;
  kova_design::KovaText* password_footer_ = nullptr;
  QWidget* password_footer_row_ = nullptr;
  PermissionPresetPicker* picker_ = nullptr;
  SettingsStepper* viewers_ = nullptr;
  SettingsStepper* idle_ = nullptr;
  QCheckBox* low_cpu_ = nullptr;
  QCheckBox* telemetry_ = nullptr;
  QAbstractButton* updates_button_ = nullptr;
  QWidget* bar_ = nullptr;
  kova_design::SymbolView* bar_symbol_ = nullptr;
  kova_design::KovaText* bar_text_ = nullptr;
  QAbstractButton* revert_button_ = nullptr;
  QAbstractButton* save_button_ = nullptr;
  QDialog* password_sheet_ = nullptr;
  QDialog* uninstall_sheet_ = nullptr;
};

// A stepper: a label and a minus and plus button, within a range.
class SettingsStepper : public QWidget {
  Q_OBJECT
 public:
  SettingsStepper(std::uint32_t minimum, std::uint32_t maximum, std::uint32_t step, QWidget* parent = nullptr);
  std::uint32_t value() const { return value_; }
  // Shows `value` as it is (a value outside the range is shown, not moved).
  void set_value(std::uint32_t value);
  void set_label(const QString& text);
  QString label() const;
  void step_up();
  void step_down();
  bool can_step_up() const { return value_ < maximum_; }
  bool can_step_down() const { return value_ > minimum_; }

 Q_SIGNALS:
  void stepped(std::uint32_t value);

 private:
  void update_buttons();
  std::uint32_t minimum_, maximum_, step_, value_ = 0;
  kova_design::KovaText* label_;
  QAbstractButton* down_;
  QAbstractButton* up_;
};

}  // namespace kova_host_ui
