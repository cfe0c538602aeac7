/*
 * Keeps at most one floating chat window per session and removes it when the session is gone. The
 * chat opener asks for a window by session id, and show() creates or reuses the panel, places it
 * if hidden and brings it to the front. Session changes in the model queue a single sync(), which
 * drops the panels whose sessions the model no longer lists. The panels have no parent widget, so
 * the presenter has to delete them.
 */
#include "kova_host_ui/chat_presenter.hpp"

#include <set>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QVBoxLayout>

#include "kova_host_kit/chat_opener.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_ui/session_page_parts.hpp"

namespace kova_host_ui {

ChatPanel::ChatPanel(kova_host_kit::HostModel& model, const std::string& session_id)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint) {
  // A floating panel: a close button but no minimise or zoom control; it
  // comes up without taking focus from the person's current window.
  setObjectName(QStringLiteral("chatPanel"));
  setAttribute(Qt::WA_ShowWithoutActivating);
  // The title is set once, from the name at this moment; without a session it has no name in it.
  const auto session = model.session(session_id);
  setWindowTitle(tr("Chat with ") + (session ? QString::fromStdString(session->name) : QString()));
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(new ChatView(model, session_id, true, this));
  setMinimumSize(kMinWidth, kMinHeight);
  resize(kWidth, kHeight);
}

ChatPresenter::ChatPresenter(kova_host_kit::HostModel& model, std::function<bool(const std::string&)> is_chat_visible,
                             QObject* parent)
    : QObject(parent), model_(model) {
  // The opener's callback holds a guarded pointer, so a call after the presenter is gone does
  // nothing.
  QPointer<ChatPresenter> self(this);
  opener_ = std::make_unique<kova_host_kit::ChatOpener>(model_, std::move(is_chat_visible),
                                                        [self](const std::string& id) {
                                                          if (self) self->show(id);
                                                        });
  connect(&model_, &kova_host_kit::HostModel::changed, this, [this](kova_host_kit::HostModel::Property p) {
    using P = kova_host_kit::HostModel::Property;
    if (p != P::sessions && p != P::kovaSessions) return;
    // One pass per turn of the event loop, however many session events came.
    if (panels_.empty() || sync_queued_) return;
    sync_queued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          sync_queued_ = false;
          sync();
        },
        Qt::QueuedConnection);
  });
}

ChatPresenter::~ChatPresenter() {
  opener_.reset();  // gives the model's hook back first
  for (auto& [id, panel] : panels_) delete panel.data();
}

ChatPanel* ChatPresenter::panel(const std::string& session_id) const {
  const auto it = panels_.find(session_id);
  return it == panels_.end() ? nullptr : it->second.data();
}

void ChatPresenter::show(const std::string& session_id) {
  if (!model_.session(session_id)) return;
  // Adds an empty slot for a new id. The slot is also null if its panel was deleted elsewhere, and
  // a new panel is then made.
  auto& slot = panels_[session_id];
  if (!slot) slot = new ChatPanel(model_, session_id);
  ChatPanel* panel = slot;
  // A panel already on screen keeps its position, which the person may have chosen.
  if (!panel->isVisible()) place(panel);
  panel->show();
  panel->raise();  // in front, but not the active window
}

void ChatPresenter::place(ChatPanel* panel) const {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().front();
  if (screen == nullptr) return;
  int others = 0;
  for (const auto& [id, p] : panels_)
    if (p && p != panel && p->isVisible()) ++others;
  // Cascading from the top right corner of the screen's free area.
  const QRect area = screen->availableGeometry();
  // With two other panels visible the step is kMargin + 2 * kCascade, taken both inwards from the
  // right edge and down from the top.
  const int step = kMargin + kCascade * others;
  panel->move(area.x() + area.width() - panel->width() - step, area.y() + step);
}

// Collects the ids of the current sessions first, then walks the panels once. Erasing returns the
// next iterator, so the loop advances by hand only past entries it keeps.
void ChatPresenter::sync() {
  std::set<std::string> live;
  for (const auto& s : model_.all_sessions()) live.insert(s.id);
  for (auto it = panels_.begin(); it != panels_.end();) {
    if (live.contains(it->first)) {
      ++it;
      continue;
    }
    if (ChatPanel* panel = it->second) {
      panel->close();
      // Deletion waits for the event loop, since the panel may still have events in progress. The
      // slot goes at once, so a later show() with the same id starts with a new panel.
      panel->deleteLater();
    }
    it = panels_.erase(it);
  }
}

}  // namespace kova_host_ui

#include "kova_host_ui/moc_chat_presenter.cpp"
