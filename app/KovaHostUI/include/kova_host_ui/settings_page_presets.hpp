// The permissions a viewer starts with, chosen quickly: three ready-made
// sets in a segmented control, a customiser with one switch per permission
// and a one-line summary. The views hold no permission state: the caller
// passes the current set in and gets every change through `apply`.
#pragma once

#include <functional>
#include <set>

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include "kova_host_kit/permission_preset.hpp"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QFrame;

namespace kova_design {
class KovaText;
}

namespace kova_host_ui {

using PermissionSet = std::set<kova_host_kit::PermissionKind>;
using ApplyPermissions = std::function<void(const PermissionSet&)>;

// One line saying what a kind lets a viewer do, and its symbol's name.
QString permission_detail(kova_host_kit::PermissionKind kind);
QString permission_symbol(kova_host_kit::PermissionKind kind);

class PermissionSummaryLine : public QWidget {
  Q_OBJECT
 public:
  explicit PermissionSummaryLine(const PermissionSet& kinds, QWidget* parent = nullptr);
  void set_kinds(const PermissionSet& kinds);
  QString text() const;
  // The text for `kinds`: the short titles in the order of the kinds, as a
  // list of the current locale, or the words for none and for all.
  static QString summary(const PermissionSet& kinds);
  // The short title of a kind.
  static QString title(kova_host_kit::PermissionKind kind);

 private:
  kova_design::KovaText* label_;
};

class PermissionCustomizer : public QWidget {
  Q_OBJECT
 public:
  PermissionCustomizer(const PermissionSet& current, ApplyPermissions apply, QWidget* parent = nullptr);
  void set_current(const PermissionSet& current);
  QCheckBox* toggle(kova_host_kit::PermissionKind kind) const;

 private:
  PermissionSet current_;
  ApplyPermissions apply_;
  std::vector<std::pair<kova_host_kit::PermissionKind, QCheckBox*>> toggles_;
};

class PermissionPresetPicker : public QWidget {
  Q_OBJECT
 public:
  PermissionPresetPicker(const PermissionSet& current, bool shows_details, ApplyPermissions apply,
                         QWidget* parent = nullptr);
  // The caller's new set: selects the matching segment (or none), updates
  // the summary and the open customiser.
  void set_current(const PermissionSet& current);
  const PermissionSet& current() const { return current_; }

  // The segment of a preset; the checked one, if any, matches `current`.
  QAbstractButton* segment(kova_host_kit::PermissionPreset preset) const;
  QAbstractButton* customize_button() const { return customize_; }
  PermissionSummaryLine* summary() const { return summary_; }
  // The customiser popover while it is open.
  PermissionCustomizer* customizer() const { return customizer_; }
  bool customizing() const;
  void set_customizing(bool on);

 private:
  PermissionSet current_;
  ApplyPermissions apply_;
  QButtonGroup* segments_;
  QAbstractButton* customize_ = nullptr;
  PermissionSummaryLine* summary_ = nullptr;
  QFrame* popover_ = nullptr;
  PermissionCustomizer* customizer_ = nullptr;
};

}  // namespace kova_host_ui
