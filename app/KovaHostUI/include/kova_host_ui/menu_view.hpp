// The status item's panel: the header, the waiting request's card, the
// setup reminder, the sessions and the commands, each shown under its own
// condition, 320 points wide. Asks the model for fresh state each time it
// opens, each time with nothing focused. Tab moves through the controls in
// the order they are drawn, and Return and Enter press the focused one as
// Space does, on every desktop (controls that take the pointer only drop
// all three; those that end a session ask first). Main thread only.
#pragma once

#include <functional>

#include <QtWidgets/QWidget>

#include "kova_host_ui/menu_footer.hpp"

namespace kova_host_kit {
class HostModel;
class SetupGuide;
}  // namespace kova_host_kit

namespace kova_host_ui {

class IncomingRequestCard;
class MenuHeader;
class SessionsSection;
class SetupCard;

class MenuView final : public QWidget {
 public:
  static constexpr int kWidth = 320;

  // The model and the guide outlive the view.
  MenuView(kova_host_kit::HostModel& model, kova_host_kit::SetupGuide& guide, MenuActions actions,
           QWidget* parent = nullptr);

  // Whether the setup card shows (and so "Setup…" does not).
  bool shows_setup_card() const;

 protected:
  void showEvent(QShowEvent* event) override;
  // As a window (the popup) its height follows the content.
  bool event(QEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void update_parts();

  kova_host_kit::HostModel& model_;
  kova_host_kit::SetupGuide& guide_;
  MenuActions actions_;
  IncomingRequestCard* request_;
  SetupCard* setup_;
  SessionsSection* sessions_;
  MenuFooter* footer_;
};

class AppDelegate;

// Makes the status item's panel on the delegate's model, guide and
// commands; the delegate outlives the panels.
std::function<QWidget*()> menu_for(AppDelegate& delegate);

}  // namespace kova_host_ui
