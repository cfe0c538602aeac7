/*
 * Runs the main window: a sidebar of destinations, a footer that copies the ID, and a detail page
 * for the current selection. The selection lives in the navigation object, not in the widgets: a
 * row click sets it, and its change signal moves the highlight and swaps the page, both matched by
 * string keys. A change in the sessions first prunes the selection and tabs of those that have
 * gone, so the redraw after it reads settled navigation. Sidebar rows are replaced rather than
 * edited, with keyboard focus carried over, while a page stays as long as its key does.
 */
#include "kova_host_ui/host_window.hpp"

#include "kova_host_ui/incoming_request_card.hpp"

#include <algorithm>

#include <QtCore/QTimer>
#include <QtGui/QAccessible>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/buttons.hpp"
#include "kova_design/split_shell.hpp"
#include "kova_design/status_dot.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_ui/home_page.hpp"
#include "kova_host_ui/key_rules.hpp"
#include "kova_host_ui/session_page.hpp"
#include "kova_host_ui/tab_order.hpp"

namespace kova_host_ui {

namespace hk = kova_host_kit;
namespace kd = kova_design;

namespace {

// One selectable row of the sidebar; its labels pass clicks on to it.
class SidebarRow final : public QAbstractButton {
 public:
  explicit SidebarRow(QWidget* parent = nullptr) : QAbstractButton(parent) {
    setCheckable(true);
    // Qt's own exclusivity is off: update_highlight decides from the navigation's selection which
    // row is checked.
    setAutoExclusive(false);
    setFocusPolicy(Qt::StrongFocus);
    auto* box = new QHBoxLayout(this);
    box->setContentsMargins(8, 4, 8, 4);
    box->setSpacing(8);
  }
  QHBoxLayout* box() const { return static_cast<QHBoxLayout*>(layout()); }
  QSize sizeHint() const override { return layout()->sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!isChecked() && !hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF face = QRectF(rect()).adjusted(2, 1, -2, -1);
    if (isChecked()) {
      QColor tint = kd::Color::kovaTint.resolve(this);
      tint.setAlphaF(0.2);
      p.setPen(Qt::NoPen);
      p.setBrush(tint);
      p.drawRoundedRect(face, 6, 6);
    }
    if (hasFocus()) kd::drawFocusRing(p, this, face, 6);
  }
};

// The destination a row stands for, kept as the row's property.
constexpr const char* kKey = "kovaDestination";

// Session rows get a prefixed key, so an id of "home" becomes "session:home" and cannot be taken
// for the home row. No selection gives an empty key, which update_highlight treats as matching no
// row.
std::string key_of(const std::optional<hk::HostDestination>& d) {
  if (!d) return "";
  switch (d->kind) {
    case hk::HostDestination::Kind::home: return "home";
    case hk::HostDestination::Kind::permissions: return "permissions";
    case hk::HostDestination::Kind::settings: return "settings";
    case hk::HostDestination::Kind::session: return "session:" + d->session_id;
  }
  return "";
}

kd::KovaStatus footer_status(const hk::HostModel& model) {
  using K = hk::HostModel::Connection::Kind;
  switch (model.connection().kind) {
    case K::connecting: return kd::KovaStatus::connecting;
    case K::unavailable: return kd::KovaStatus::offline;
    case K::connected: break;
  }
  if (model.connected_count() > 0) return kd::KovaStatus::connected;
  return model.is_online() ? kd::KovaStatus::online : kd::KovaStatus::offline;
}

std::vector<std::string> ids_of(const std::vector<hk::HostSession>& sessions, bool ringing_only) {
  std::vector<std::string> ids;
  for (const auto& s : sessions)
    if (!ringing_only || s.call == hk::HostSession::Call::incoming) ids.push_back(s.id);
  return ids;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

kd::KovaText* section_heading(const QString& title, QWidget* parent) {
  auto* t = new kd::KovaText(title, kd::Font::kovaCaption(), kd::Color::kovaInk2, parent);
  t->setContentsMargins(8, 12, 8, 2);
  return t;
}

}  // namespace

void copy_kova_id(const std::string& id, QWidget* from) {
  std::string bare;
  // A grouped ID such as "12 34 56" goes to the clipboard as "123456". One made of blanks alone
  // stops below, with the clipboard untouched and nothing announced.
  for (char c : id)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') bare += c;
  if (bare.empty()) return;
  if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(QString::fromStdString(bare));
  announce(from, QObject::tr("Kova ID copied"));
}

// Passes a short message to assistive technology through a control's accessible description, and
// falls back to the focused widget when given no control; with neither, the message is dropped.
// The description is set before the alert is sent, so a screen reader answering the alert finds
// the new text.
void announce(QWidget* control, const QString& text) {
  if (control == nullptr) control = QApplication::focusWidget();
  if (control == nullptr) return;
  control->setAccessibleDescription(text);
  QAccessibleEvent alert(control, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
  // control is also the timer's context, so the callback does not run once it is deleted. The text
  // is compared first, as a different announcement may have replaced it and must not be cut short.
  QTimer::singleShot(kAnnouncementMs, control, [control, text] {
    if (control->accessibleDescription() == text) control->setAccessibleDescription(QString());
  });
}

HostWindow::HostWindow(hk::HostModel& model, hk::SetupGuide& guide, hk::HostNavigation& nav, hk::HostActions actions,
                       HostPages pages, QWidget* parent)
    : QWidget(parent), model_(model), guide_(guide), nav_(nav), actions_(std::move(actions)), pages_(std::move(pages)) {
  // A request card supplied by the caller takes precedence. The default captures model by
  // reference, so the model has to outlive this window and its pages.
  if (!pages_.request_card) pages_.request_card = [&model] { return new IncomingRequestCard(model); };
  auto sessions = model_.all_sessions();
  // Calls already ringing are recorded here without going through incoming_calls_changed, so
  // opening the window leaves their tabs alone.
  session_ids_ = ids_of(sessions, false);
  ringing_ids_ = ids_of(sessions, true);

  sidebar_ = new QWidget;
  sidebar_->setObjectName("sidebar");
  auto* side = new QVBoxLayout(sidebar_);
  side->setContentsMargins(0, 0, 0, 0);
  side->setSpacing(0);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFocusPolicy(Qt::NoFocus);  // the rows are the stops
  auto* list = new QWidget;
  rows_ = new QVBoxLayout(list);
  rows_->setContentsMargins(8, 8, 8, 8);
  rows_->setSpacing(2);
  scroll->setWidget(list);
  side->addWidget(scroll, 1);
  kd::kovaSidebarTint(list);

  auto* detail_host = new QWidget;
  detail_box_ = new QVBoxLayout(detail_host);
  detail_box_->setContentsMargins(0, 0, 0, 0);

  auto* split = new kd::KovaSplitView(sidebar_, detail_host);
  split->setMinimumSize(kd::KovaWindowMetrics::minimumSize);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(split);

  rebuild_sidebar();
  update_footer();
  show_detail();

  connect(&model_, &hk::HostModel::changed, this, [this](hk::HostModel::Property p) {
    using P = hk::HostModel::Property;
    // Only the footer reads the connection and the status: the reconnect
    // loop's attempts while the daemon is away leave the sidebar as it is.
    if (p == P::connection || p == P::status) {
      update_footer();
      return;
    }
    // What the sidebar and the choice of the detail page read.
    if (p == P::sessions || p == P::kovaSessions || p == P::unread || p == P::osPermissions ||
        p == P::sessionsAvailable)
      model_changed();
  });
  connect(&nav_, &hk::HostNavigation::selection_changed, this, [this] {
    update_highlight();
    show_detail();
  });
  connect(&guide_, &hk::SetupGuide::finished_changed, this, [this] { show_detail(); });
}

HostWindow::~HostWindow() = default;

void HostWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The permissions may have changed while the window was away.
  (void)model_.refresh();
}

bool HostWindow::focusNextPrevChild(bool next) {
  // Tab runs through the sidebar and then the detail page as one list. The stops are gathered
  // afresh on each call, since rows and pages get replaced.
  auto stops = drawn_tab_stops(sidebar_);
  for (QWidget* stop : drawn_tab_stops(detail_box_->parentWidget())) stops.push_back(stop);
  return focus_next_stop(stops, next);
}

void HostWindow::keyPressEvent(QKeyEvent* event) {
  if (!return_presses_focused(this, event)) QWidget::keyPressEvent(event);
}

// The order matters: dropping sessions that have gone may move the selection to home, and the
// rebuilds below read that selection.
void HostWindow::model_changed() {
  auto sessions = model_.all_sessions();
  auto ids = ids_of(sessions, false);
  auto ringing = ids_of(sessions, true);
  if (ids != session_ids_) {
    session_ids_ = ids;
    sessions_changed(ids);
  }
  if (ringing != ringing_ids_) {
    auto old = std::exchange(ringing_ids_, ringing);
    incoming_calls_changed(old, ringing);
  }
  rebuild_sidebar();
  update_footer();
  show_detail();
}

// Clears navigation state for sessions not in ids: a selected one falls back to home and its
// stored tab goes, so an id that turns up again later starts without a remembered tab.
void HostWindow::sessions_changed(const std::vector<std::string>& ids) {
  const auto& sel = nav_.selection();
  if (sel && sel->kind == hk::HostDestination::Kind::session && !contains(ids, sel->session_id))
    nav_.set_selection(hk::HostDestination::home());
  std::map<std::string, hk::SessionTab> kept;
  for (const auto& [id, tab] : nav_.tabs())
    if (contains(ids, id)) kept.emplace(id, tab);
  nav_.set_tabs(std::move(kept));
}

// Only ids absent from the former list are moved: going from a to a and b changes the tab for b
// alone, and a tab picked while a was already ringing stays.
void HostWindow::incoming_calls_changed(const std::vector<std::string>& from, const std::vector<std::string>& to) {
  for (const auto& id : to)
    if (!contains(from, id)) nav_.set_tab(id, hk::SessionTab::overview);
}

void HostWindow::rebuild_sidebar() {
  auto* list = rows_->parentWidget();
  // The focused row's like keeps the focus; none has it meanwhile (a
  // hidden focused row would hand it on to the next stop).
  const QString focused = focused_name(list);
  if (!focused.isEmpty()) QApplication::focusWidget()->clearFocus();
  // Taking an item out of the layout leaves its widget a child of the list, still drawn where it
  // was, so it is hidden at once. deleteLater keeps it alive until the event loop runs again, in
  // case the rebuild was set off from the row's own click.
  while (auto* item = rows_->takeAt(0)) {
    if (auto* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  auto add_row = [&](const char* name, const QString& title, const QString& symbol, const hk::HostDestination& dest,
                     int badge) -> SidebarRow* {
    auto* row = new SidebarRow(list);
    if (name) row->setObjectName(name);
    row->setProperty(kKey, QString::fromStdString(key_of(dest)));
    row->setAccessibleName(title);
    row->setToolTip({});
    row->box()->addWidget(new kd::SymbolView(symbol, 16, kd::Color::kovaAccent, row));
    row->box()->addWidget(new kd::KovaText(title, kd::Font::kovaBody(), kd::Color::kovaInk, row), 1);
    if (badge > 0) {
      auto* b = new kd::KovaText(QString::number(badge), kd::Font::kovaCaption(), kd::Color::kovaInk2, row);
      b->setObjectName("badge");
      row->box()->addWidget(b);
    }
    connect(row, &QAbstractButton::clicked, this, [this, dest] {
      nav_.set_selection(dest);
      // A click toggles a checkable button, so clicking the row already selected would clear its
      // tint; the state is set again from the selection.
      update_highlight();
    });
    rows_->addWidget(row);
    return row;
  };

  add_row("sidebar.home", tr("Home"), "house", hk::HostDestination::home(), 0);
  rows_->addWidget(section_heading(tr("Sessions"), list));
  auto sessions = model_.all_sessions();
  if (sessions.empty()) {
    auto* none = new kd::KovaText(tr("No one yet"), kd::Font::kovaBody(), kd::Color::kovaInk2, list);
    none->setObjectName("sidebar.empty");
    none->setContentsMargins(8, 4, 8, 4);
    rows_->addWidget(none);
  }
  for (const auto& s : sessions) {
    auto unread_it = model_.unread().find(s.id);
    int unread = unread_it == model_.unread().end() ? 0 : unread_it->second;
    auto* row = new SidebarRow(list);
    // Hex keeps the object name plain ASCII whatever bytes the id holds: "a1" becomes "6131". The
    // name comes out the same at each rebuild, so the focus can be given back by name.
    row->setObjectName(QString::fromLatin1("sidebar.session.") + QString::fromLatin1(QByteArray::fromStdString(s.id).toHex()));
    row->setProperty(kKey, QString::fromStdString(key_of(hk::HostDestination::session(s.id))));
    auto* content = new SessionSidebarRow(s, unread, row);
    row->box()->addWidget(content, 1);
    row->setAccessibleName(QString::fromStdString(s.name));
    row->setAccessibleDescription(content->accessibility_value());
    // The id is copied into the handler because s belongs to a local list that is gone by the time
    // of a click.
    connect(row, &QAbstractButton::clicked, this, [this, id = s.id] {
      nav_.set_selection(hk::HostDestination::session(id));
      update_highlight();
    });
    rows_->addWidget(row);
  }
  rows_->addWidget(section_heading(tr("This Mac"), list));
  add_row("sidebar.permissions", tr("Permissions"), "checkmark.shield", hk::HostDestination::permissions(),
          static_cast<int>(model_.missing_permissions().size()));
  add_row("sidebar.settings", tr("Settings"), "gearshape", hk::HostDestination::settings(), 0);
  rows_->addStretch(1);
  update_highlight();
  if (!focused.isEmpty()) focus_named(list, focused);
}

void HostWindow::update_highlight() {
  auto key = QString::fromStdString(key_of(nav_.selection()));
  // Replaced rows waiting for deletion are still children of the list and are set as well, which
  // does not show because they are hidden.
  for (auto* row : rows_->parentWidget()->findChildren<SidebarRow*>(Qt::FindDirectChildrenOnly)) {
    row->setChecked(!key.isEmpty() && row->property(kKey).toString() == key);
    row->update();
  }
}

void HostWindow::update_footer() {
  auto id = model_.kova_id();
  // The same ID and copy state: only the status dot follows.
  if (footer_ && footer_dot_ && id == footer_id_ && copied_ == footer_copied_) {
    if (footer_dot_->status() != footer_status(model_)) footer_dot_->setStatus(footer_status(model_));
    return;
  }
  // The focus is taken off before the old footer is hidden and given to the new one at the end, so
  // copying by keyboard leaves the user on the footer.
  const bool focused = footer_ && footer_->hasFocus();
  if (focused) footer_->clearFocus();
  if (footer_) {
    footer_->hide();
    // This can run inside the old footer's own click, so the button has to live on until that
    // handler returns.
    footer_->deleteLater();
  }
  footer_id_ = id;
  footer_copied_ = copied_;
  auto* button = new SidebarRow;
  // The footer is no destination: not being checkable, it gets the focus ring but never the
  // selection tint, and it sits outside the list that update_highlight walks.
  button->setCheckable(false);
  button->setObjectName("sidebar.footer");
  auto* dot = new kd::StatusDot(footer_status(model_), false, button);
  footer_dot_ = dot;
  dot->setObjectName("sidebar.footer.status");
  button->box()->addWidget(dot);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  texts->addWidget(new kd::KovaText(tr("Kova ID"), kd::Font::kovaCaption(), kd::Color::kovaInk2, button));
  QFont id_font = kd::withWeight(kd::Font::kovaSubheadline(), QFont::Medium);
  kd::KovaText* id_text = id.empty() ? new kd::KovaText(QString::fromUtf8("\u2014"), id_font, kd::Color::kovaInk, button)
                                     : kd::kovaIDText(QString::fromStdString(id), id_font, button);
  id_text->setObjectName("sidebar.footer.id");
  texts->addWidget(id_text);
  button->box()->addLayout(texts);
  button->box()->addStretch(1);
  button->box()->setContentsMargins(16, 12, 16, 12);
  if (id.empty()) {
    // Nothing to copy: no copy symbol, tip or label, which on the disabled
    // row read as a live "copy" that copied nothing.
    button->setAccessibleName(tr("Kova ID"));
  } else {
    auto* mark = new kd::SymbolView(copied_ ? "checkmark" : "doc.on.doc", 14,
                                    copied_ ? kd::Color::kovaSuccess : kd::Color::kovaInk2, button);
    mark->setObjectName("sidebar.footer.mark");
    button->box()->addWidget(mark);
    button->setToolTip(tr("Copy Kova ID"));
    button->setAccessibleName(copied_ ? tr("Kova ID copied") : tr("Copy Kova ID %1").arg(QString::fromStdString(id)));
  }
  button->setEnabled(!id.empty());
  connect(button, &QAbstractButton::clicked, this, [this] {
    // A second click while the check mark is up copies and announces again but starts no new wait:
    // with clicks at 0 and 1.0 seconds the mark still goes at 1.5.
    const bool again = copied_;
    copied_ = true;
    update_footer();
    // Announced from the row shown now (a new one while the check mark is up).
    copy_kova_id(model_.kova_id(), footer_);
    if (again) return;
    // The check mark goes back 1.5 seconds after the first copy.
    auto reset = [](HostWindow* self, hk::platform::ContinuousClock& clock) -> QCoro::Task<void> {
      // The window comes in as a parameter, which the coroutine keeps in its frame, since the
      // lambda object itself is gone after the click. The guard turns null if the window is
      // destroyed during the wait.
      QPointer<HostWindow> guard(self);
      co_await hk::pause(clock, std::chrono::milliseconds(1500));
      if (!guard) co_return;
      guard->copied_ = false;
      guard->update_footer();
    };
    (void)reset(this, model_.clock());
  });
  static_cast<QVBoxLayout*>(sidebar_->layout())->addWidget(button);
  footer_ = button;
  if (focused) button->setFocus(Qt::OtherFocusReason);
}

void HostWindow::show_detail() {
  const auto& sel = nav_.selection();
  std::string key = "home";
  std::optional<hk::HostSession> session;
  if (sel) {
    switch (sel->kind) {
      case hk::HostDestination::Kind::home: break;
      case hk::HostDestination::Kind::permissions: key = "permissions"; break;
      case hk::HostDestination::Kind::settings: key = "settings"; break;
      case hk::HostDestination::Kind::session:
        session = model_.session(sel->session_id);
        // A session the model no longer knows shows the home page.
        if (session) key = "session:" + session->id;
        break;
    }
  }
  // The home and permissions pages follow the model themselves; a session
  // page is built afresh only when another session is selected.
  if (detail_ && key == detail_key_) return;
  // A key in the page that left it hands the focus to the next page.
  const bool focused = detail_ && detail_->isAncestorOf(QApplication::focusWidget());
  // Cleared before the page is hidden, as hiding a focused widget would pass the focus to another
  // stop.
  if (focused) QApplication::focusWidget()->clearFocus();
  if (detail_) {
    detail_->hide();
    detail_->deleteLater();
  }
  QWidget* page = nullptr;
  if (key == "home")
    page = new HomePage(model_, guide_, nav_, actions_, pages_.request_card);
  else if (key == "permissions")
    page = new PermissionsPage(model_);
  else if (key == "settings")
    page = pages_.settings ? pages_.settings() : new QWidget;
  else
    page = new SessionPage(model_, session->id, nav_);
  // A page without a name is named after its key up to the colon, so "session:42" gives
  // "page.session". "home" has no colon: find returns npos and substr takes the whole key.
  page->setObjectName(page->objectName().isEmpty() ? QString::fromStdString("page." + key.substr(0, key.find(':')))
                                                   : page->objectName());
  detail_box_->addWidget(page);
  detail_ = page;
  detail_key_ = key;
  // Only a page change that took the focus away gives it to the new page; a change made from the
  // sidebar leaves it there.
  if (focused) {
    const auto stops = drawn_tab_stops(page);
    if (!stops.empty()) stops.front()->setFocus(Qt::OtherFocusReason);
  }
}

// Returns a factory that can be called more than once, as each window gets its own copy of pages.
// The model and guide are held by reference and have to outlive the factory and its windows. A new
// window has no parent, so it is up to the caller to own it.
std::function<QWidget*(hk::HostNavigation&, const hk::HostActions&)> host_window_view(hk::HostModel& model,
                                                                                   hk::SetupGuide& guide,
                                                                                   HostPages pages) {
  return [&model, &guide, pages = std::move(pages)](hk::HostNavigation& nav, const hk::HostActions& actions) {
    return new HostWindow(model, guide, nav, actions, pages);
  };
}

}  // namespace kova_host_ui

#include "kova_host_ui/moc_host_window.cpp"
