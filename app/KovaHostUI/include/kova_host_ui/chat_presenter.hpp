// The chat panels: when a viewer writes and the main window is not already
// showing that chat, a small floating panel with the session's ChatView comes
// up at the top right of the screen, without taking focus. One panel per
// session, kept when closed and shown again on the next viewer line; a
// session that ends takes its panel with it. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

namespace kova_host_kit {
class ChatOpener;
class HostModel;
}  // namespace kova_host_kit

namespace kova_host_ui {

class ChatPanel final : public QWidget {
 public:
  static constexpr int kWidth = 360, kHeight = 460;
  static constexpr int kMinWidth = 320, kMinHeight = 360;

  ChatPanel(kova_host_kit::HostModel& model, const std::string& session_id);
};

class ChatPresenter final : public QObject {
  Q_OBJECT

 public:
  // Distance of the first panel from the screen's top right corner, and the
  // step between panels that are up at once.
  static constexpr int kMargin = 16, kCascade = 28;

  // `is_chat_visible` tells whether the main window already shows a
  // session's chat. Takes the model's viewer-line hook; the model outlives
  // the presenter.
  ChatPresenter(kova_host_kit::HostModel& model, std::function<bool(const std::string&)> is_chat_visible,
                QObject* parent = nullptr);
  ~ChatPresenter() override;

  // Shows the session's panel without activating the app; nothing for a
  // session the model does not know.
  void show(const std::string& session_id);
  // Closes and forgets the panels of sessions that are gone.
  void sync();

  ChatPanel* panel(const std::string& session_id) const;
  std::size_t panel_count() const { return panels_.size(); }

 private:
  void place(ChatPanel* panel) const;

  kova_host_kit::HostModel& model_;
  std::map<std::string, QPointer<ChatPanel>> panels_;
  std::unique_ptr<kova_host_kit::ChatOpener> opener_;
  bool sync_queued_ = false;
};

}  // namespace kova_host_ui
