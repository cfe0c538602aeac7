// The main window's content: the sidebar (Home, the sessions, This Mac) with
// the Kova ID footer, and the detail page that follows the navigation's
// selection. It also keeps the navigation in step with the session list:
// a vanished session's page and tab are dropped, and a session that starts
// ringing shows its overview.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "kova_host_kit/host_actions.hpp"
#include "kova_host_kit/host_navigation.hpp"

class QVBoxLayout;

namespace kova_design {
class StatusDot;
}  // namespace kova_design

namespace kova_host_kit {
class HostModel;
class SetupGuide;
}  // namespace kova_host_kit

namespace kova_host_ui {

// Pages and cards that other parts of the app provide; each may be empty.
struct HostPages {
  // The settings destination's page.
  std::function<QWidget*()> settings;
  // The incoming-request card of the home page, shown while a prompt waits.
  std::function<QWidget*()> request_card;
};

// The Kova ID without white space on the clipboard, announced "Kova ID
// copied" from `from` (the focused widget when null); nothing for an empty
// ID.
void copy_kova_id(const std::string& id, QWidget* from = nullptr);

// Has a screen reader speak `text` for `control` (the focused widget when
// null): with no announcement event in this Qt, the text becomes the
// control's accessible description for a moment and the control raises an
// alert, which screen readers speak with its name and description.
void announce(QWidget* control, const QString& text);
inline constexpr int kAnnouncementMs = 1500;

class HostWindow final : public QWidget {
  Q_OBJECT

 public:
  // `model`, `guide` and `nav` must outlive the window.
  HostWindow(kova_host_kit::HostModel& model, kova_host_kit::SetupGuide& guide, kova_host_kit::HostNavigation& nav,
             kova_host_kit::HostActions actions, HostPages pages = {}, QWidget* parent = nullptr);
  ~HostWindow() override;

  // The list rules, run on every later change of the session ids and of the
  // ids of the ringing sessions.
  void sessions_changed(const std::vector<std::string>& ids);
  void incoming_calls_changed(const std::vector<std::string>& from, const std::vector<std::string>& to);

  QWidget* detail_page() const { return detail_; }
  QWidget* sidebar() const { return sidebar_; }

 protected:
  void showEvent(QShowEvent* event) override;
  // Tab visits the sidebar, then the page, each in the order drawn; Return
  // and Enter press the focused control as Space does, on every desktop.
  bool focusNextPrevChild(bool next) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void model_changed();
  void rebuild_sidebar();
  void update_highlight();
  void update_footer();
  void show_detail();

  kova_host_kit::HostModel& model_;
  kova_host_kit::SetupGuide& guide_;
  kova_host_kit::HostNavigation& nav_;
  kova_host_kit::HostActions actions_;
  HostPages pages_;
  std::vector<std::string> session_ids_;
  std::vector<std::string> ringing_ids_;
  QWidget* sidebar_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QWidget* footer_ = nullptr;
  kova_design::StatusDot* footer_dot_ = nullptr;
  std::string footer_id_;  // the ID and copy state the footer was built for
  bool footer_copied_ = false;
  QVBoxLayout* detail_box_ = nullptr;
  QPointer<QWidget> detail_;
  std::string detail_key_;  // what the detail page shows: a destination and, for a session, its id
  bool copied_ = false;
};

// The window center's main-window view: a HostWindow over `model` and
// `guide` (both outlive the window center) with the center's navigation.
std::function<QWidget*(kova_host_kit::HostNavigation&, const kova_host_kit::HostActions&)> host_window_view(
    kova_host_kit::HostModel& model, kova_host_kit::SetupGuide& guide, HostPages pages = {});

}  // namespace kova_host_ui
