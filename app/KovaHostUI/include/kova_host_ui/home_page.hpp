// The main window's start page: the Kova ID hero, the waiting request and at
// most one action card. It follows the model.
#pragma once

#include <functional>
#include <string>

#include <QtWidgets/QWidget>

#include "kova_host_kit/host_actions.hpp"
#include "kova_host_ui/permissions_page.hpp"

class QVBoxLayout;

namespace kova_design {
enum class Mascot;
enum class KovaStatus;
}  // namespace kova_design

namespace kova_host_kit {
class HostModel;
class HostNavigation;
class SetupGuide;
}  // namespace kova_host_kit

namespace kova_host_ui {

// The hero's mascot pose and status badge for the model's current state.
kova_design::Mascot hero_mascot_pose(const kova_host_kit::HostModel& model);
kova_design::KovaStatus hero_status(const kova_host_kit::HostModel& model);
// The hero's line in place of a Kova ID the daemon has not reported; the
// menu's header says the same for each state.
QString hero_id_placeholder(const kova_host_kit::HostModel& model);

class HomePage final : public QWidget {
  Q_OBJECT

 public:
  // `request_card` (may be empty) makes the incoming-request card.
  HomePage(kova_host_kit::HostModel& model, kova_host_kit::SetupGuide& guide, kova_host_kit::HostNavigation& nav,
           kova_host_kit::HostActions actions, std::function<QWidget*()> request_card, QWidget* parent = nullptr);

 private:
  void rebuild();
  // What the page's widgets show apart from the status badge: while it
  // stays the same, a change of connection or status only updates the badge.
  std::string shown_key() const;

  kova_host_kit::HostModel& model_;
  kova_host_kit::SetupGuide& guide_;
  kova_host_kit::HostNavigation& nav_;
  kova_host_kit::HostActions actions_;
  std::function<QWidget*()> request_card_;
  QVBoxLayout* stack_ = nullptr;
  std::string built_key_;
};

}  // namespace kova_host_ui
