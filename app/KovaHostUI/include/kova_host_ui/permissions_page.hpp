// The main window's permissions page: the checklist of the OS permissions
// viewers need (the same one onboarding shows, unboxed here), then the help
// for adding the app to a privacy list.
#pragma once

#include <QtWidgets/QWidget>

namespace kova_host_kit {
class HostModel;
}

namespace kova_host_ui {

class PermissionChecklist;

class PermissionsPage final : public QWidget {
  Q_OBJECT

 public:
  explicit PermissionsPage(kova_host_kit::HostModel& model, QWidget* parent = nullptr);

  PermissionChecklist* checklist() const { return checklist_; }

 private:
  PermissionChecklist* checklist_;
};

}  // namespace kova_host_ui
