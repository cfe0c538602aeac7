// The commands at the bottom of the menu, as full-width rows that light up
// under the pointer and show their shortcut: open the window, copy the Kova
// ID, end all sessions, setup, settings, updates, quit. A command that
// cannot apply is left out, never disabled. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include "kova_design/shortcut_hint.hpp"

namespace kova_host_kit {
class HostModel;
}

namespace kova_host_ui {

// What the menu asks of the application.
struct MenuActions {
  std::function<void()> open_setup;
  std::function<void()> open_settings;
  std::function<void()> check_for_updates;  // none: the app has no updater
  std::function<void(const std::string& session_id)> open_chat;  // none: no chat
  std::function<void()> open_window;
  std::function<void(const std::string& text)> copy_text;  // to the clipboard
  // Asks before all sessions end; none: nothing ends.
  std::function<bool()> confirm_end_all;
  std::function<void()> quit;  // none: the application quits
};

// The menu's hairline divider.
QWidget* menu_divider(int horizontal_padding, int vertical_padding, QWidget* parent);

// One command row: the title, and the shortcut's key caps on the right.
class MenuRow final : public QAbstractButton {
 public:
  // Without a shortcut the row shows no hint and takes no key.
  MenuRow(const QString& title, std::optional<kova_design::KeyboardShortcut> shortcut, QWidget* parent = nullptr);
  bool hovering() const { return hovering_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  bool hovering_ = false;
};

class InputOrigin;

class MenuFooter final : public QWidget {
 public:
  // `actions` must outlive the footer. Injected input ends no session.
  MenuFooter(kova_host_kit::HostModel& model, const MenuActions& actions, QWidget* parent = nullptr);
  // The menu offers "Setup…" only while its setup card is hidden.
  void set_setup_offered(bool offered);
  // Ends every session after the confirmation; nothing without sessions.
  void end_all();

 private:
  void update_rows();

  kova_host_kit::HostModel& model_;
  const MenuActions& actions_;
  InputOrigin* origin_;
  MenuRow* copy_;
  MenuRow* end_all_;
  MenuRow* setup_;
};

}  // namespace kova_host_ui
