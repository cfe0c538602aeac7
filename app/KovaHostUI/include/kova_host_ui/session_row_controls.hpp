// The small controls at the end of a session row in the menu: the End
// button and End menu, the chat button with its unread badge, the menu of
// permission toggles for one connection, the hang-up button, and the strip
// of permission chips. None keeps state: each is rebuilt from the model.
// Main thread only.
#pragma once

#include <functional>
#include <vector>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_kit/host_session.hpp"
#include "kova_host_kit/permission_kind.hpp"

class QMenu;

namespace kova_host_kit {
class HostModel;
}

namespace kova_host_ui {

class InputOrigin;

// A destructive capsule button: the title in the danger colour on a faint
// danger fill, a little stronger while pressed.
class EndButton : public QAbstractButton {
 public:
  explicit EndButton(const QString& title, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;
};

// The end-session question before a key ends `session` from its row, over
// the menu (which closes as it opens), with the focus on Cancel; its End
// Session runs `end` unless a viewer's injected input pressed it. `kept`
// picks the words of a kept session.
void ask_before_ending(const kova_host_kit::HostSession& session, bool kept, std::function<void()> end);

// "End" opening a menu: Disconnect while connected, then End Session (with
// the kept shells' count), which a click chooses at once and a key only
// after the question. A viewer's injected input ends nothing.
class EndSessionMenu final : public EndButton {
 public:
  EndSessionMenu(kova_host_kit::HostModel& model, kova_host_kit::HostSession session, const InputOrigin& origin,
                 QWidget* parent = nullptr);
  QMenu* menu() const { return menu_; }

 private:
  QMenu* menu_;
};

class ChatButton final : public QAbstractButton {
 public:
  ChatButton(int unread, std::function<void()> action, QWidget* parent = nullptr);
  // "" without unread lines, the count below 10, else "9+".
  static QString badge_text(int unread);
  QString symbol() const;
  QSize sizeHint() const override { return {30, 28}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int unread_;
};

// What one connection's viewer may do, as toggles; switching one on from a
// viewer's injected input does nothing.
class PermissionsMenu final : public QAbstractButton {
 public:
  PermissionsMenu(kova_host_kit::HostModel& model, kova::local::v1::SessionSummary connection,
                  QWidget* parent = nullptr);
  QMenu* menu() const { return menu_; }
  // Microphone and terminal for a chat-only connection, else all eleven.
  static std::vector<kova_host_kit::PermissionKind> offered(const kova::local::v1::SessionSummary& connection);
  QSize sizeHint() const override { return {28, 28}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void change(kova_host_kit::PermissionKind kind, bool on);

  kova_host_kit::HostModel& model_;
  kova::local::v1::SessionSummary connection_;
  QMenu* menu_;
  InputOrigin* origin_;
};

// Hangs up a call that rings out or runs.
class CallStateButton final : public QAbstractButton {
 public:
  CallStateButton(kova_host_kit::HostModel& model, kova_host_kit::HostSession session, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {28, 24}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The first `limit` permissions as chips and the rest as a "+n" pill; read
// as one element naming all of them.
class PermissionSummary final : public QWidget {
 public:
  PermissionSummary(const std::vector<kova_host_kit::PermissionKind>& kinds, int limit, QWidget* parent = nullptr);
};

}  // namespace kova_host_ui
