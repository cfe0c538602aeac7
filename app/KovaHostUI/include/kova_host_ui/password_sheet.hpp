// The host password for unattended access: two secure fields with a
// strength row, and the sheet that saves the password through the host
// model behind the administrator prompt.
//
// The typed password lives only in the two fields and, for the save, in one
// SecretBytes; every other copy the views make is wiped at once, and the
// fields' own text is overwritten before it is cleared.
#pragma once

#include <QtWidgets/QDialog>
#include <QtWidgets/QWidget>

#include "kova_host_kit/password_check.hpp"

class QAbstractButton;
class QLineEdit;

namespace kova_host_kit {
class HostModel;
class SetupGuide;
}  // namespace kova_host_kit
namespace kova_design {
class KovaText;
class SymbolView;
}  // namespace kova_design

namespace kova_host_ui {

// Overwrites the field's text where it is stored, then clears the field.
void wipe_field(QLineEdit* field);
// The check of the two fields' texts; the UTF-8 copies it needs are wiped.
kova_host_kit::PasswordCheck check_fields(const QLineEdit* password, const QLineEdit* confirmation);

class StrengthMeter : public QWidget {
  Q_OBJECT
 public:
  explicit StrengthMeter(kova_host_kit::PasswordCheck::Strength strength, QWidget* parent = nullptr);
  void set_strength(kova_host_kit::PasswordCheck::Strength strength);
  kova_host_kit::PasswordCheck::Strength strength() const { return strength_; }
  // Segments 0 to 2 filled for the strength: fewer than its position.
  int filled_segments() const { return static_cast<int>(strength_); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  kova_host_kit::PasswordCheck::Strength strength_;
};

class PasswordFields : public QWidget {
  Q_OBJECT
 public:
  explicit PasswordFields(QWidget* parent = nullptr);

  QLineEdit* password() const { return password_; }
  QLineEdit* confirmation() const { return confirmation_; }
  kova_host_kit::PasswordCheck check() const { return check_fields(password_, confirmation_); }
  // The strength row (shown while a password is typed) and its hint.
  QWidget* strength_row() const { return row_; }
  StrengthMeter* meter() const { return meter_; }
  QString hint() const;
  // The hint for a check: too long, a mismatch, or the strength's words.
  static QString hint_for(const kova_host_kit::PasswordCheck& check, bool confirmation_empty);
  // Overwrites and empties both fields.
  void wipe();

 Q_SIGNALS:
  // The confirmation field was submitted (Return).
  void submitted();
  // Either text changed.
  void edited();

 private:
  void update_row();
  QLineEdit* password_;
  QLineEdit* confirmation_;
  QWidget* row_;
  StrengthMeter* meter_;
  kova_design::KovaText* hint_;
};

class SetPasswordSheet : public QDialog {
  Q_OBJECT
 public:
  // The model and the guide must outlive every save the sheet starts.
  SetPasswordSheet(kova_host_kit::HostModel& model, kova_host_kit::SetupGuide& guide, QWidget* parent = nullptr);

  PasswordFields* fields() const { return fields_; }
  QAbstractButton* save_button() const { return save_; }
  QAbstractButton* cancel_button() const { return cancel_; }
  bool saving() const { return saving_; }
  // The text of the last failed save, "" when none is shown.
  QString error() const;
  // Starts a save when the check is acceptable and none is under way.
  void save();

 public Q_SLOTS:
  // Cancel and Escape: the fields are wiped, nothing is sent.
  void reject() override;

 protected:
  // On the surface colour, against which the fields and the meter's empty
  // segments (both on the second surface colour) stand out.
  void paintEvent(QPaintEvent* event) override;

 private:
  void update_save();
  void show_error(const QString& text);

  kova_host_kit::HostModel& model_;
  kova_host_kit::SetupGuide& guide_;
  PasswordFields* fields_;
  QWidget* error_row_;
  kova_design::KovaText* error_;
  QAbstractButton* cancel_;
  QAbstractButton* save_;
  bool saving_ = false;
};

}  // namespace kova_host_ui
