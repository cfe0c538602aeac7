// The OS permissions the host depends on, one row each with its state or a
// "Turn On" button; refreshed from the daemon every 5 s while on screen.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QtWidgets/QWidget>

#include <QCoro/QCoroTask>

#include "kova/local/v1/local.kova.hpp"

class QAbstractButton;
class QVBoxLayout;

namespace kova_host_kit {
class HostModel;
}
namespace kova_design {
class KovaText;
}

namespace kova_host_ui {

// The address of a permission's pane in the system settings, if it has one.
std::optional<QString> privacy_settings_url(kova::local::v1::OsPermission permission);
// Opens a settings pane; Linux has none, so the default only logs it.
using OpenPane = std::function<void(const QString& url)>;
void log_pane(const QString& url);
// Asks the daemon to show the system's request; when it cannot, opens the
// permission's pane; then refreshes the model.
QCoro::Task<void> turn_on_permission(kova::local::v1::OsPermissionStatus status, kova_host_kit::HostModel& model,
                                     OpenPane open_pane);

class PermissionRow : public QWidget {
  Q_OBJECT
 public:
  PermissionRow(const kova::local::v1::OsPermissionStatus& status, bool boxed, std::function<void()> turn_on,
                QWidget* parent = nullptr);
  static QString title(kova::local::v1::OsPermission p);
  static QString explanation(kova::local::v1::OsPermission p);
  static QString symbol(kova::local::v1::OsPermission p);
  static bool required(kova::local::v1::OsPermission p);

  QAbstractButton* turn_on_button() const { return turn_on_; }
  QWidget* granted_mark() const { return mark_; }
  bool shows_optional() const { return optional_ != nullptr; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool boxed_;
  QAbstractButton* turn_on_ = nullptr;
  QWidget* mark_ = nullptr;
  kova_design::KovaText* optional_ = nullptr;
};

class PermissionChecklist : public QWidget {
  Q_OBJECT
 public:
  static constexpr std::chrono::seconds kPollInterval{5};
  PermissionChecklist(kova_host_kit::HostModel& model, bool boxed, OpenPane open_pane = log_pane,
                      QWidget* parent = nullptr);
  ~PermissionChecklist() override;
  const std::vector<PermissionRow*>& rows() const { return rows_; }
  QWidget* waiting_label() const { return waiting_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuild();
  void poll();
  void stop_polling();

  kova_host_kit::HostModel& model_;
  bool boxed_;
  OpenPane open_pane_;
  QVBoxLayout* layout_;
  QWidget* waiting_;
  std::vector<PermissionRow*> rows_;
  std::uint64_t poll_timer_ = 0;
  bool polling_ = false;
  std::uint64_t poll_generation_ = 0;
};

}  // namespace kova_host_ui
