// Confirms that the host is to be removed from this computer and hands the
// choice (keep the Kova ID or not) to the application's uninstall action.
// The sheet deletes nothing itself; only a press by someone at this
// computer counts.
#pragma once

#include <functional>

#include <QtWidgets/QDialog>

class QAbstractButton;
class QCheckBox;

namespace kova_host_kit {
class HostModel;
}
namespace kova_design {
class KovaText;
}

namespace kova_host_ui {

class UninstallSheet : public QDialog {
  Q_OBJECT
 public:
  using Uninstall = std::function<void(bool keep_id)>;
  // The model must outlive the sheet.
  UninstallSheet(kova_host_kit::HostModel& model, Uninstall uninstall, QWidget* parent = nullptr);

  QString explanation() const;
  QCheckBox* keep_toggle() const { return keep_; }
  QAbstractButton* cancel_button() const { return cancel_; }
  QAbstractButton* uninstall_button() const { return uninstall_; }

 private:
  void update_explanation();

  kova_host_kit::HostModel& model_;
  Uninstall on_uninstall_;
  kova_design::KovaText* explanation_;
  QCheckBox* keep_;
  QAbstractButton* cancel_;
  QAbstractButton* uninstall_;
};

}  // namespace kova_host_ui
