/*
 * Shows one viewer session as a page with a header, optional tabs and one tab's content, and draws
 * the matching sidebar row. Model and navigation signals all lead to SessionPage::rebuild(), which
 * compares a snapshot of what the page shows with the last one and builds a new body only when
 * they differ. State that must outlive a body is carried across: the chat view while its tab stays
 * open, the focus by object name, and the access notes through a shared object. A chosen tab goes
 * to the navigation object first and comes back as a signal.
 */
#include "kova_host_ui/session_page.hpp"

#include <algorithm>

#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/cards.hpp"
#include "kova_design/detail_page.hpp"
#include "kova_design/split_shell.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_ui/session_page_parts.hpp"
#include "kova_host_ui/tab_order.hpp"

namespace kova_host_ui {

namespace hk = kova_host_kit;
namespace kd = kova_design;

// A connected session gets the chat tab even when chat is not available; SessionChatTab then shows
// a notice in its place. A session that is away has no access tab, as there is no connection to
// change.
std::vector<hk::SessionTab> available_tabs(const hk::HostModel& model, const hk::HostSession& session) {
  if (session.is_connected()) return {hk::SessionTab::overview, hk::SessionTab::chat, hk::SessionTab::access};
  if (model.chat_available()) return {hk::SessionTab::overview, hk::SessionTab::chat};
  return {hk::SessionTab::overview};
}

// The remembered choice is used only while its tab is offered. If access was chosen and the viewer
// leaves, overview is shown, but the navigation entry is not changed, so access returns when they
// reconnect.
hk::SessionTab shown_tab(const hk::HostModel& model, const hk::HostSession& session, const hk::HostNavigation& nav) {
  auto it = nav.tabs().find(session.id);
  if (it == nav.tabs().end()) return hk::SessionTab::overview;
  auto tabs = available_tabs(model, session);
  return std::find(tabs.begin(), tabs.end(), it->second) != tabs.end() ? it->second : hk::SessionTab::overview;
}

// Compares connections by their session number. It is false when there is no call or when either
// connection is absent.
bool call_on_main_connection(const hk::HostSession& session) {
  const auto* calling = session.call == hk::HostSession::Call::none ? nullptr : session.call_connection();
  const auto* main = session.main_connection();
  return calling && main && calling->session() == main->session();
}

namespace {

// Looks up with find() so that asking about a session never adds an entry; no entry counts as 0.
int unread_of(const hk::HostModel& model, const std::string& id) {
  auto it = model.unread().find(id);
  return it == model.unread().end() ? 0 : it->second;
}

// The raw value is the item's identifier in the strip, and rebuild() turns it back into a tab when
// it is chosen. Only chat carries a count.
kd::KovaTabStrip::Item tab_item(const hk::HostModel& model, const hk::HostSession& session, hk::SessionTab tab) {
  auto raw = QString::fromLatin1(hk::raw_value(tab).data(), static_cast<int>(hk::raw_value(tab).size()));
  switch (tab) {
    case hk::SessionTab::overview: return {raw, QObject::tr("Overview"), "square.grid.2x2", 0};
    case hk::SessionTab::chat:
      return {raw, QObject::tr("Chat"), "bubble.left.and.bubble.right", unread_of(model, session.id)};
    case hk::SessionTab::access: return {raw, QObject::tr("Access"), "hand.raised", 0};
  }
  return {raw, {}, {}, 0};
}

}  // namespace

SessionPage::SessionPage(hk::HostModel& model, std::string session_id, hk::HostNavigation& nav, QWidget* parent)
    : QWidget(parent), model_(model), id_(std::move(session_id)), nav_(nav) {
  setObjectName("page.session");
  outer_ = new QVBoxLayout(this);
  outer_->setContentsMargins(0, 0, 0, 0);
  access_notes_ = std::make_shared<AccessNotes>();
  // The notes are shared with delayed checks that may finish after the page is gone, hence the
  // guarded pointer. They are not part of the Shown snapshot, so without the reset rebuild() would
  // see nothing new and return.
  access_notes_->changed = [self = QPointer<SessionPage>(this)] {
    if (!self) return;
    self->shown_.reset();
    self->rebuild();
  };
  rebuild();
  connect(&model_, &hk::HostModel::changed, this, [this](hk::HostModel::Property p) {
    using P = hk::HostModel::Property;
    // The chat view follows its own conversation; the page follows the rest.
    if (p == P::chats || p == P::nextChatID || p == P::lastError || p == P::prompt || p == P::queue) return;
    rebuild();
  });
  connect(&nav_, &hk::HostNavigation::tabs_changed, this, [this] { rebuild(); });
}

// Emits only on a real change, so repeated calls with the same value are silent.
void SessionPage::set_confirming_end(bool on) {
  if (on == confirm_end_) return;
  confirm_end_ = on;
  Q_EMIT confirm_end_changed();
}

void SessionPage::rebuild() {
  auto session = model_.session(id_);
  // The window leaves a vanished session's page at the next list change.
  if (!session || rebuilding_) return;
  const auto tab = shown_tab(model_, *session, nav_);
  // Everything the page's look depends on is gathered here. A new input that affects the page must
  // be added to this snapshot, or its changes will not trigger a rebuild.
  Shown now{*session, tab, model_.chat_available(), model_.sessions_available(), model_.can_call(*session),
            unread_of(model_, id_)};
  if (shown_ == now) return;
  shown_ = std::move(now);
  rebuilding_ = true;
  // The focused control's like on the page built anew keeps the focus (a
  // tab chosen with a key, the composer while a line arrives).
  const QString focused = body_ ? focused_name(body_) : QString();
  // Hiding a widget that has the focus makes Qt pass the focus on to a neighbour. Clearing it
  // first prevents that, and it is set again by name at the end.
  if (!focused.isEmpty()) QApplication::focusWidget()->clearFocus();
  // Keep the chat view (and its draft) when the chat tab stays on screen.
  ChatView* kept_chat = nullptr;
  if (tab == hk::SessionTab::chat && model_.chat_available() && chat_) {
    kept_chat = static_cast<ChatView*>(chat_.data());
    // Without a parent the view is not destroyed with the old body. SessionChatTab adopts it and
    // shows it again.
    kept_chat->setParent(nullptr);
  } else if (chat_) {
    chat_->deleteLater();
  }
  if (body_) {
    body_->hide();
    // Deletion waits for the event loop because a rebuild can start inside a signal from one of
    // the body's own controls, such as the tab strip. Hiding keeps the old body from showing
    // beside the new one meanwhile.
    body_->deleteLater();
  }
  setWindowTitle(QString::fromStdString(session->name));

  auto* stack_widget = new QWidget;
  stack_widget->setMaximumWidth(820);
  auto* stack = new QVBoxLayout(stack_widget);
  stack->setContentsMargins(24, 24, 24, 24);
  stack->setSpacing(16);
  stack->addWidget(new SessionDetailHeader(model_, *session, *this, stack_widget));

  auto tabs = available_tabs(model_, *session);
  // A session that is away, with chat unavailable, has just the overview, and a strip with one tab
  // would offer no choice.
  if (tabs.size() >= 2) {
    QList<kd::KovaTabStrip::Item> items;
    for (auto t : tabs) items << tab_item(model_, *session, t);
    auto raw = hk::raw_value(tab);
    auto* strip = new kd::KovaTabStrip(items, QString::fromLatin1(raw.data(), static_cast<int>(raw.size())), stack_widget);
    strip->setObjectName("session.tabs");
    strip->setContentsMargins(0, 0, 0, 4);
    // The handler stores the choice without rebuilding directly; the page reacts when the
    // navigation object reports tabs_changed.
    connect(strip, &kd::KovaTabStrip::selectionChanged, this, [this, id = session->id](const QString& chosen) {
      if (auto t = hk::session_tab(chosen.toStdString())) nav_.set_tab(id, *t);
    });
    stack->addWidget(strip);
  }

  QWidget* content = nullptr;
  if (tab == hk::SessionTab::chat) {
    content = new SessionChatTab(model_, *session, kept_chat, stack_widget);
    // Is null when the chat tab shows its notice instead of a conversation, so the next rebuild
    // has nothing to keep.
    chat_ = content->findChild<ChatView*>();
  } else if (tab == hk::SessionTab::access && session->main_connection()) {
    content = new SessionAccess(model_, session->name, *session->main_connection(), call_on_main_connection(*session),
                                stack_widget, access_notes_);
  } else {
    content = new SessionOverview(model_, *session, *this, stack_widget);
  }
  // Chat stretches to fill the height. The other tabs keep their natural height and are pushed to
  // the top by the stretch added next.
  stack->addWidget(content, tab == hk::SessionTab::chat ? 1 : 0);
  if (tab != hk::SessionTab::chat) stack->addStretch(1);

  if (tab == hk::SessionTab::chat) {
    // The chat's list of lines scrolls by itself, so its page is fixed; the other tabs scroll as a
    // whole.
    body_ = new kd::KovaFixedPage(true, stack_widget);
    body_->setObjectName("session.fixed");
  } else {
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    scroll->setWidget(stack_widget);
    scroll->setObjectName("session.scroll");
    scroll->setFocusPolicy(Qt::NoFocus);  // its controls are the stops
    // Over the page's margin: the header and the tabs stay where the chat
    // tab's fixed page has them when the content grows a scroll bar.
    kd::kovaOverlayScrollBar(scroll)->setObjectName("session.scrollBar");
    body_ = scroll;
  }
  outer_->addWidget(body_);
  if (!focused.isEmpty()) focus_named(body_, focused);
  rebuilding_ = false;
}

SessionSidebarRow::SessionSidebarRow(const hk::HostSession& session, int unread, QWidget* parent)
    : QWidget(parent), unread_(unread) {
  // Clicks pass through to whatever lies under the row, so the row never handles the mouse itself.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  auto* avatar = new ViewerAvatar(QString::fromStdString(session.name), 24, kd::Color::kovaAccent,
                                  !session.is_connected(), this);
  row->addWidget(avatar);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title = new QHBoxLayout;
  title->setSpacing(4);
  auto* name = new kd::KovaText(QString::fromStdString(session.name), kd::Font::kovaBody(), kd::Color::kovaInk, this);
  name->setObjectName("row.name");
  name->setWordWrap(false);
  title->addWidget(name);
  if (session.org_verified) title->addWidget(verified_seal(this));
  title->addStretch(1);
  texts->addLayout(title);
  // The second line shows live activity for a connected viewer and the kept-session text for one
  // who is away. Both use the same object name.
  if (session.is_connected()) {
    auto* icons = new SessionActivityIcons(session, 10, this);
    icons->setObjectName("row.detail");
    texts->addWidget(icons);
  } else {
    auto* detail = new kd::KovaText(kept_text(session), kd::Font::kovaCaption(), kd::Color::kovaInk2, this);
    detail->setObjectName("row.detail");
    texts->addWidget(detail);
  }
  row->addLayout(texts, 1);
  if (unread > 0) {
    auto* badge = new kd::KovaText(QString::number(unread), kd::Font::kovaCaption(), kd::Color::kovaInk2, this);
    badge->setObjectName("badge");
    row->addWidget(badge);
  }
  setAccessibleName(QString::fromStdString(session.name));
  setAccessibleDescription(accessibility_value());
}

// Read out after the name. With nothing unread the description is empty rather than saying zero.
QString SessionSidebarRow::accessibility_value() const {
  return unread_ >= 1 ? tr("%1 unread").arg(unread_) : QString();
}

}  // namespace kova_host_ui

#include "kova_host_ui/moc_session_page.cpp"
