/*
 * Builds the pieces of a session page: the call button, the header with its menu, and the
 * overview, access and chat tabs. The overview and header are built from a copy of the session's
 * state and are replaced by the page when that state changes, while SessionAccess and ChatView
 * refresh themselves. Button clicks start model calls without waiting for them, and their effect
 * comes back as model changes. Access requests leave their outcome in a shared AccessNotes, which
 * lets a later check report to whichever view is then on screen. Sending a chat line is a
 * coroutine that checks whether its view still exists before touching it.
 */
#include "kova_host_ui/session_page_parts.hpp"

#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QTextDocument>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPainterPathStroker>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/buttons.hpp"
#include "kova_design/cards.hpp"
#include "kova_design/chat.hpp"
#include "kova_design/fields.hpp"
#include "kova_design/detail_page.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_ui/key_rules.hpp"
#include "kova_host_kit/permission_preset.hpp"
#include "kova_host_ui/session_page.hpp"
#include "kova_host_ui/settings_page_presets.hpp"

namespace kova_host_ui {

namespace hk = kova_host_kit;
namespace kd = kova_design;
namespace lv1 = kova::local::v1;
using Call = hk::HostSession::Call;
using hk::PermissionKind;

// Tells whether the input being handled was injected rather than made by hand. This default always
// says no; SessionAccess::apply() asks it before giving more access, and an empty function counts
// as no.
std::function<bool()> current_input_injected = [] { return false; };

// There is no default case, so a compiler can point out a kind that was added without a label. A
// value outside the enumeration gives an empty string.
QString permission_short_label(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::view: return QObject::tr("See screen");
    case PermissionKind::control: return QObject::tr("Control");
    case PermissionKind::clipboard: return QObject::tr("Clipboard");
    case PermissionKind::files: return QObject::tr("Files");
    case PermissionKind::audio: return QObject::tr("Hear sound");
    case PermissionKind::microphone: return QObject::tr("Talk (microphone)");
    case PermissionKind::terminal: return QObject::tr("Terminal");
    case PermissionKind::tunnel: return QObject::tr("Tunnels");
    case PermissionKind::power: return QObject::tr("Restart and lock");
    case PermissionKind::privacy: return QObject::tr("Privacy mode");
    case PermissionKind::record: return QObject::tr("Record");
  }
  return {};
}

namespace {

// Calls the function at once and drops the task it returns. The caller gets neither a result nor a
// moment when the work is done.
template <class Fn>
void start(Fn&& fn) {
  // Fire and forget: the model records a failure in its last error.
  (void)fn();
}

kd::KovaButton* button(const QString& title, bool primary, QWidget* parent) {
  return new kd::KovaButton(title, primary ? kd::KovaButton::Style::primary : kd::KovaButton::Style::secondary, parent);
}

// Takes each item out of the layout, which makes this function its owner. Widgets are hidden now
// but deleted later, because a rebuild can be started by a click on one of them. A nested layout
// is emptied first and then freed by the same delete, being its own item.
void clear(QLayout* layout) {
  while (auto* item = layout->takeAt(0)) {
    if (auto* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    if (auto* l = item->layout()) clear(l);
    delete item;
  }
}

// With the weekday the result looks like "Thu 5 Mar 09:30", without it "5 Mar 09:30", using the
// day and month names of the current locale.
QString format_date(const QDateTime& when, bool weekday) {
  return QLocale().toString(when, weekday ? QStringLiteral("ddd d MMM hh:mm") : QStringLiteral("d MMM hh:mm"));
}

// Goes through whole milliseconds since the epoch, so anything finer is cut off.
QDateTime to_qt(hk::HostSession::Time t) {
  return QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}


}  // namespace

// Returns the control that fits the session's call state; it does not follow later changes, so the
// caller builds a new one. The click handlers keep their own copy of the session but only a
// reference to the model, which must outlive the button.
QWidget* make_call_button(hk::HostModel& model, const hk::HostSession& session, bool prominent, QWidget* parent) {
  QPointer<QWidget> guard;
  const auto name = QString::fromStdString(session.name);
  switch (session.call) {
    case Call::none: {
      const bool can = model.can_call(session);
      auto* b = button(QObject::tr("Start Call"), prominent, parent);
      b->setSymbol(QStringLiteral("phone.fill"));
      // When no call is possible the button stays in place but disabled, and its tooltip says what
      // the viewer needs.
      b->setEnabled(can);
      b->setToolTip(can ? QObject::tr("Call %1 on their device").arg(name)
                        : QObject::tr("They need Orvane Kova open with chat or the screen to take a call."));
      QObject::connect(b, &QAbstractButton::clicked, b, [&model, session] { start([&] { return model.start_call(session); }); });
      b->setObjectName("call.start");
      return b;
    }
    case Call::incoming: {
      // A label, not a button: the symbol and the words in the accent.
      auto* l = new QWidget(parent);
      auto* row = new QHBoxLayout(l);
      row->setContentsMargins(8, 0, 8, 0);
      row->setSpacing(4);
      const QFont font = kd::withWeight(kd::Font::kovaBody(), QFont::Medium);
      row->addWidget(new kd::SymbolView(QStringLiteral("phone.badge.waveform.fill"), font.pointSizeF(),
                                        kd::Color::kovaAccent, l));
      row->addWidget(new kd::KovaText(QObject::tr("Ringing\u2026"), font, kd::Color::kovaAccent, l));
      l->setToolTip(QObject::tr("Answer it in the request that appeared"));
      l->setAccessibleName(QObject::tr("%1 is calling. Answer it in the request.").arg(name));
      l->setObjectName("call.ringing");
      return l;
    }
    case Call::outgoing: {
      // Drawn in the secondary style whatever the caller asked for, unlike the start and end
      // buttons.
      auto* b = button(QObject::tr("Ringing\u2026"), false, parent);
      b->setSymbol(QStringLiteral("phone.badge.waveform.fill"));
      b->setToolTip(QObject::tr("Click to stop ringing"));
      b->setAccessibleName(QObject::tr("Ringing. Stop calling"));
      // The words say "Ringing", but a click ends the attempt; the accessible name spells that out
      // for those who cannot see the tooltip.
      QObject::connect(b, &QAbstractButton::clicked, b, [&model, session] { start([&] { return model.end_call(session); }); });
      b->setObjectName("call.stop");
      return b;
    }
    case Call::active: {
      auto* b = button(QObject::tr("End Call"), prominent, parent);
      b->setSymbol(QStringLiteral("phone.down.fill"));
      b->setRole(kd::ButtonRole::destructive);
      QObject::connect(b, &QAbstractButton::clicked, b, [&model, session] { start([&] { return model.end_call(session); }); });
      b->setObjectName("call.end");
      return b;
    }
  }
  // Reached only with a call state outside the enumeration. An empty widget still gives the
  // callers something to place in their layouts.
  return new QWidget(parent);
}

// ---- header

namespace {

// Shared by the header's menu and the overview's button, so both ask the same question. The page's
// confirming flag is on from here until the box finishes, whatever the answer.
void ask_to_end(hk::HostModel& model, const hk::HostSession& session, SessionPage& page) {
  page.set_confirming_end(true);
  const bool kept = model.sessions_available() && session.is_kova_session;
  QMessageBox* box = end_session_confirmation(QString::fromStdString(session.name), kept, &page);
  // Found by object name, so this string must stay equal to the one set in
  // end_session_confirmation().
  auto* end = box->findChild<QAbstractButton*>("session.endConfirmation.end");
  box->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(box, &QMessageBox::finished, &page, [&model, session, &page, box, end](int) {
    // The session ends only if the End Session button was the one clicked. Cancel and Escape give
    // another button, and the box then closes without any call.
    if (box->clickedButton() == end) start([&] { return model.end_session(session); });
    page.set_confirming_end(false);
  });
  // open() returns at once and the answer arrives through finished. The page is both the parent
  // and the context, so if it goes away the question and its handler go with it.
  box->open();
}

}  // namespace

// Builds the box without showing it; the parent owns it. The flag chooses the second sentence:
// with a kept session, ending also closes shells and clears the chat, otherwise it only
// disconnects the viewer.
QMessageBox* end_session_confirmation(const QString& name, bool kept, QWidget* parent) {
  // The question is the dialog's text; its title bar carries the app's name
  // only, not the question again.
  auto* box = new QMessageBox(QMessageBox::Warning, QString(), QObject::tr("End the session with %1?").arg(name),
                              QMessageBox::NoButton, parent);
  box->setWindowTitle(QGuiApplication::applicationDisplayName());
  box->setObjectName("session.endConfirmation");
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(kept ? QObject::tr("This also closes their shells and clears the chat.")
                               : QObject::tr("They are disconnected from this Mac."));
  // Our own buttons: the destructive one drawn as such, the cancel one
  // without the style's icon.
  auto* end = new kd::KovaButton(QObject::tr("End Session"), kd::KovaButton::Style::primary, box);
  end->setObjectName("session.endConfirmation.end");
  end->setRole(kd::ButtonRole::destructive);
  box->addButton(end, QMessageBox::DestructiveRole);
  auto* cancel = new kd::KovaButton(QObject::tr("Cancel"), kd::KovaButton::Style::secondary, box);
  cancel->setObjectName("session.endConfirmation.cancel");
  cancel->setRole(kd::ButtonRole::cancel);
  box->addButton(cancel, QMessageBox::RejectRole);
  // The question opens with the focus on Cancel. Escape keeps the session,
  // and so do Return and Enter unless End Session has the focus and shows
  // its ring: a key ends the session only once Tab has gone there (Space
  // presses the focused button on every theme, Return on some).
  box->setEscapeButton(cancel);
  keys_run(box, {Qt::Key_Return, Qt::Key_Enter}, [cancel, end] { (end->hasFocus() ? end : cancel)->click(); });
  focus_on_show(box, cancel);
  return box;
}

namespace {

// The device key's popover: a card with a border, a soft shadow and an arrow
// pointing at the button that opened it, laid over the window's content and
// kept inside the window. A click elsewhere, Escape, or the window moving,
// resizing or losing focus closes it.
class DeviceKeyPopover final : public QWidget {
 public:
  static constexpr int kShadow = 8;  // room round the card for its shadow
  static constexpr int kArrow = 8;   // the arrow's height above the card

  // Filters the events of the whole application, since clicks outside the popover are never
  // delivered to it. Qt removes the filter when the popover is destroyed, which happens as soon as
  // it closes.
  explicit DeviceKeyPopover(QWidget* window) : QWidget(window), window_(window) {
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    qApp->installEventFilter(this);
  }

  // Below `anchor`, centred on it as far as the window allows.
  void open_below(QWidget* anchor) {
    adjustSize();
    // The middle of the button's lower edge, in window coordinates.
    const QPoint top = anchor->mapTo(window_, QPoint(anchor->width() / 2, anchor->height()));
    const int margin = 8 - kShadow;
    // The margin comes to 0, which leaves the card itself 8 from the window's edge because the
    // shadow room is 8. With a window 800 wide, a popover of 296 and a button centred at 780,
    // centring gives 632 and the limit gives 504. The inner max keeps the range valid when the
    // window is narrower than the popover.
    const int x = std::clamp(top.x() - width() / 2, margin, std::max(margin, window_->width() - width() - margin));
    // The arrow's tip lies kShadow below the popover's top edge, so this puts the tip 2 below the
    // button.
    move(x, top.y() + 2 - kShadow);
    // The arrow follows the button even when the card was pushed aside, but stays clear of the
    // ends. In the example above 780 - 504 = 276 is held to 296 - 24 = 272.
    arrow_x_ = std::clamp(top.x() - x, kShadow + 16, width() - kShadow - 16);
    // It belongs to its button: gone with it (a page built again) or hidden
    // with it (another page shown).
    anchor_ = anchor;
    connect(anchor, &QObject::destroyed, this, &QWidget::close);
    raise();
    show();
    // The popover needs the focus so that Escape reaches it.
    setFocus(Qt::PopupFocusReason);
  }
  int arrow_x() const { return arrow_x_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(kShadow, kShadow + kArrow, -kShadow, -kShadow);
    QPainterPath shape;
    shape.addRoundedRect(card, 10, 10);
    QPainterPath arrow;
    // The arrow's base sits 1 below the card's top edge. The overlap lets the union merge both
    // into one outline, with no line between card and arrow.
    arrow.moveTo(arrow_x_ - kArrow, card.top() + 1);
    arrow.lineTo(arrow_x_, card.top() - kArrow);
    arrow.lineTo(arrow_x_ + kArrow, card.top() + 1);
    arrow.closeSubpath();
    shape = shape.united(arrow);
    // A soft shadow: the shape widened in steps of fading black.
    for (int i = kShadow; i > 0; i -= 2) {
      // A stroke of width 2i reaches i beyond the outline, so the passes reach 8, 6, 4 and 2. Near
      // the card all four faint layers overlap, and at the outer edge there is just one, which
      // gives the fade.
      QPainterPathStroker widen;
      widen.setWidth(2 * i);
      widen.setJoinStyle(Qt::RoundJoin);
      p.fillPath(widen.createStroke(shape).united(shape).translated(0, 2), QColor(0, 0, 0, 4));
    }
    p.fillPath(shape, kd::Color::kovaSurface.resolve(this));
    p.setPen(QPen(kd::Color::kovaStroke.resolve(this), 1));
    p.drawPath(shape);
  }
  // Sees the events of every object in the application. It returns false for all but Escape, so a
  // click that closes the popover still does its normal work where it landed.
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress: {
        auto* w = qobject_cast<QWidget*>(watched);
        // Presses are also reported for objects that are not widgets, such as the native window;
        // the cast gives null for them and they are ignored.
        if (w != nullptr && w != this && !isAncestorOf(w)) close();
        break;
      }
      case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && (watched == this || isAncestorOf(qobject_cast<QWidget*>(watched)))) {
          close();
          // Escape is used up here, so it does not also act on something behind the popover.
          return true;
        }
        break;
      case QEvent::Resize:
      case QEvent::Move:
      case QEvent::WindowDeactivate:
        // Only the host window counts; children of the window move and resize without closing the
        // popover.
        if (watched == window_) close();
        break;
      case QEvent::Hide:
        if (watched == anchor_) close();
        break;
      default:
        break;
    }
    return false;
  }

 private:
  QWidget* window_;
  // Becomes null by itself when the button is destroyed, so the comparison in eventFilter() never
  // uses a stale address.
  QPointer<QWidget> anchor_;
  int arrow_x_ = 0;
};

}  // namespace

namespace {

// The header's "more" menu button, drawn by the design rather than the
// theme's tool button (which some dark themes fill white): the ellipsis in
// ink on a rounded second surface with a hairline border, its colours taken
// when painting so that it follows the appearance.
class MoreButton final : public QToolButton {
 public:
  explicit MoreButton(QWidget* parent) : QToolButton(parent) {
    // The button can be reached with Tab, but a click on it leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
    // Makes Qt repaint the button when the pointer enters or leaves, which the hover tint below
    // relies on.
    setAttribute(Qt::WA_Hover);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    QPainterPath shape;
    shape.addRoundedRect(bounds, 10, 10);
    p.fillPath(shape, kd::Color::kovaSurface2.resolve(this));
    QPainterPath border;
    // Half a pixel inwards puts the middle of the 1 wide line inside the button, so none of it is
    // cut off. The radius shrinks by the same half, from 10 to 9.5.
    border.addRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), 9.5, 9.5);
    p.strokePath(border, QPen(kd::Color::kovaStroke.resolve(this), 1));
    // Pressed wins over hover, so the two tints are never laid on top of each other.
    if (isDown()) p.fillPath(shape, QColor(0, 0, 0, 31));
    else if (underMouse() && isEnabled()) {
      QColor hover = kd::Color::kovaInk.resolve(this);
      hover.setAlphaF(0.08);
      p.fillPath(shape, hover);
    }
    if (hasFocus()) {
      QPainterPath ring;
      // The ring is 2 wide and inset by 1, so its outer edge meets the button's edge exactly.
      ring.addRoundedRect(bounds.adjusted(1, 1, -1, -1), 9, 9);
      p.strokePath(ring, QPen(kd::Color::kovaTint.resolve(this), 2));
    }
    const double side = 18;
    kd::drawSymbol(p, QStringLiteral("ellipsis"),
                   QRectF(bounds.center().x() - side / 2, bounds.center().y() - side / 2, side, side),
                   kd::Color::kovaInk.resolve(this));
  }
};

}  // namespace

// Builds the header for the session as it is now. The menu's handlers copy the session, but hold
// references to the model and the page, which therefore have to outlive the header.
SessionDetailHeader::SessionDetailHeader(hk::HostModel& model, const hk::HostSession& session, SessionPage& page,
                                         QWidget* parent)
    : QWidget(parent) {
  setObjectName("session.header");
  auto* badge = new ViewerAvatar(QString::fromStdString(session.name), 44, kd::Color::kovaAccent,
                                 !session.is_connected());
  auto* status = new QWidget;
  auto* status_row = new QHBoxLayout(status);
  status_row->setContentsMargins(0, 0, 0, 0);
  status_row->setSpacing(4);
  if (session.org_verified) status_row->addWidget(verified_seal(status));
  auto summary = summary_line(session);
  status_row->addWidget(new kd::KovaText(summary, kd::Font::kovaSubheadline(), kd::Color::kovaInk2, status));

  auto* actions = new QWidget;
  auto* action_row = new QHBoxLayout(actions);
  action_row->setContentsMargins(0, 0, 0, 0);
  // A call needs both a service that knows sessions and a viewer who is connected; without either
  // the header has no call button at all.
  if (model.sessions_available() && session.is_connected())
    action_row->addWidget(make_call_button(model, session, true, actions));
  auto* more = new MoreButton(actions);
  more->setObjectName("session.more");
  more->setToolTip(tr("More"));
  more->setAccessibleName(tr("More actions"));
  more->setFixedSize(32, 32);
  more->setPopupMode(QToolButton::InstantPopup);
  auto* menu = new QMenu(more);
  // Disconnecting without ending makes sense only where the session is kept afterwards, so this
  // entry needs a Kova session as well. End Session is offered in every state.
  if (session.is_connected() && model.sessions_available() && session.is_kova_session) {
    auto* disconnect = menu->addAction(QIcon(kd::symbolPixmap(QStringLiteral("xmark.circle"), kd::Color::kovaInk.resolve(this), 32)),
                                       tr("Disconnect"));
    disconnect->setObjectName("session.disconnect");
    QObject::connect(disconnect, &QAction::triggered, this,
                     [&model, session] { start([&] { return model.disconnect(session); }); });
  }
  auto* end = menu->addAction(QIcon(kd::symbolPixmap(QStringLiteral("stop.circle"), kd::Color::kovaDanger.resolve(this), 32)),
                              tr("End Session\u2026"));
  end->setObjectName("session.end");
  end->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));
  end->setShortcutContext(Qt::WindowShortcut);
  // Added to the page as well as the menu, so the window-wide shortcut works while the menu is
  // closed. The menu still owns the action, so it leaves the page when this header is destroyed
  // and does not pile up over rebuilds.
  page.addAction(end);
  QObject::connect(end, &QAction::triggered, this, [&model, session, &page] { ask_to_end(model, session, page); });
  menu->addSeparator();
  auto* key = menu->addAction(QIcon(kd::symbolPixmap(QStringLiteral("key"), kd::Color::kovaInk.resolve(this), 32)),
                              tr("Show Device Key"));
  key->setObjectName("session.showKey");
  // A new popover is made for every opening and deletes itself on closing. It shows the
  // fingerprint from the session copy taken when the header was built.
  QObject::connect(key, &QAction::triggered, this, [this, session, more] {
    auto* pop = new DeviceKeyPopover(more->window());
    pop->setObjectName("session.deviceKey");
    // The shadow takes 8 on either side, so a total of 296 leaves a card 280 wide.
    pop->setFixedWidth(280 + 2 * DeviceKeyPopover::kShadow);
    auto* col = new QVBoxLayout(pop);
    // The margins count from the popover's edge, not the card's. The sides and bottom are 16 + 8 =
    // 24; the top adds the arrow and comes to 32.
    col->setContentsMargins(16 + DeviceKeyPopover::kShadow, 16 + DeviceKeyPopover::kShadow + DeviceKeyPopover::kArrow,
                            16 + DeviceKeyPopover::kShadow, 16 + DeviceKeyPopover::kShadow);
    col->setSpacing(4);
    col->addWidget(new kd::KovaText(tr("Device key"), kd::withWeight(kd::Font::kovaCaption(), QFont::DemiBold),
                                    kd::Color::kovaInk2, pop));
    auto* text = new kd::KovaText(fingerprint_text(session.fingerprint), kd::Font::kovaCalloutMono(),
                                  kd::Color::kovaInk, pop);
    // Lets the key be selected with the mouse, for instance to copy it.
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setWordWrap(true);
    col->addWidget(text);
    auto* hint = new kd::KovaText(tr("Ask them to read theirs to you if you\u2019re not sure who this is."),
                                  kd::Font::kovaCaption(), kd::Color::kovaInk2, pop);
    hint->setWordWrap(true);
    col->addWidget(hint);
    // Tied to the menu button: if the page is rebuilt and the button destroyed, the popover closes
    // too.
    pop->open_below(more);
  });
  more->setMenu(menu);
  action_row->addWidget(more);

  auto* header = new kd::KovaDetailHeader(title_name(session), badge, status, actions, this);
  header->titleText()->setObjectName("session.title");
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(header);
}

// ---- overview

namespace {

struct PurposeLook {
  const char* symbol;
  QString detail;  // empty: the granted permissions
};

// Purposes without a fixed description share the display symbol and an empty detail, which
// connection_detail() takes as a request to list the permissions.
PurposeLook purpose_look(kova::v1::SessionPurpose purpose) {
  switch (purpose) {
    case kova::v1::SessionPurpose::SESSION_PURPOSE_FILES: return {"folder", QObject::tr("Sending and taking files")};
    case kova::v1::SessionPurpose::SESSION_PURPOSE_TERMINAL: return {"terminal", QObject::tr("Shells on this Mac")};
    case kova::v1::SessionPurpose::SESSION_PURPOSE_TUNNEL:
      return {"point.3.connected.trianglepath.dotted", QObject::tr("Network services through this Mac")};
    case kova::v1::SessionPurpose::SESSION_PURPOSE_COMPANION:
      return {"bubble.left.and.bubble.right", QObject::tr("Chat, calls and shells, without the screen")};
    default: return {"display", {}};
  }
}

// A hairline between two rows of a card, in the stroke token.
class Divider final : public QWidget {
 public:
  // Only the height is fixed; the card's layout decides the width.
  explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(1); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), kd::Color::kovaStroke.resolve(this));
  }
};

QWidget* divider(QWidget* parent) { return new Divider(parent); }

}  // namespace

// Describes a connection by its purpose if that has a fixed text, and otherwise by what it may do.
// With view and control granted, an English locale gives "See screen and Control"; with nothing
// granted it says so instead of leaving the line blank.
QString connection_detail(const lv1::SessionSummary& c) {
  auto look = purpose_look(c.purpose());
  if (!look.detail.isEmpty()) return look.detail;
  QStringList labels;
  for (auto kind : hk::enabled(c.permissions())) labels << permission_short_label(kind);
  if (labels.isEmpty()) return QObject::tr("Nothing allowed yet");
  return QLocale().createSeparatedList(labels);
}

// The device key's widest line in the overview.
constexpr int kKeyWidth = 240;

// Stacks cards for connections, call, shells and general facts, leaving out those that do not
// apply. Nothing here listens to the model, so the page has to build a new overview when the
// session changes.
SessionOverview::SessionOverview(hk::HostModel& model, const hk::HostSession& session, SessionPage& page,
                                 QWidget* parent)
    : QWidget(parent) {
  setObjectName("session.overview");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(24);
  // True when the session goes on after its connections close. It selects the disconnect tooltip
  // and whether the shells card is shown.
  const bool kept = model.sessions_available() && session.is_kova_session;

  if (session.is_connected()) {
    auto* open = new kd::KovaInfoCard(tr("Open now"), this);
    open->setObjectName("overview.openNow");
    bool first = true;
    for (const auto& c : session.connections) {
      // A line goes before every row except the first, so none is left hanging at the end of the
      // card.
      if (!first) open->addRow(divider(open));
      first = false;
      auto* disconnect = button(tr("Disconnect"), false, nullptr);
      disconnect->setObjectName("overview.disconnect");
      disconnect->setToolTip(kept ? tr("Close this connection; the session stays") : tr("Close this connection"));
      // Captures just the connection's number, so each button closes its own connection and not
      // the others of the same viewer.
      connect(disconnect, &QAbstractButton::clicked, this,
              [&model, id = c.session()] { start([&] { return model.disconnect_connection(id); }); });
      auto* row = new kd::KovaInfoRow(kind_label(c), connection_detail(c), purpose_look(c.purpose()).symbol,
                                      kd::Color::kovaAccent, disconnect, open);
      row->setObjectName("overview.connection");
      open->addRow(row);
    }
    col->addWidget(open);
  }
  // The same condition as for the header's call button, so the two appear and disappear together.
  // The button here uses the secondary style unless it is the destructive end button's role that
  // applies.
  if (model.sessions_available() && session.is_connected()) {
    auto* card = new kd::KovaInfoCard(tr("Call"), this);
    card->setObjectName("overview.call");
    const char* symbol = "phone";
    auto tint = kd::Color::kovaAccent;
    QString title, detail;
    // The texts follow the same call states as make_call_button(), so a new state needs a case in
    // both places.
    switch (session.call) {
      case Call::none:
        title = tr("No call");
        detail = model.can_call(session) ? tr("Rings them on their device.")
                                         : tr("They need Orvane Kova open with chat or the screen to take a call.");
        break;
      case Call::incoming:
        symbol = "phone.badge.waveform.fill";
        title = tr("They\u2019re calling you");
        detail = tr("Answer it in the request.");
        break;
      case Call::outgoing:
        symbol = "phone.badge.waveform.fill";
        title = tr("Ringing them\u2026");
        detail = tr("They answer on their device.");
        break;
      case Call::active:
        symbol = "phone.fill";
        tint = kd::Color::kovaSuccess;
        title = tr("On a call");
        detail = tr("You talk through this Mac\u2019s microphone and speakers.");
        break;
    }
    card->addRow(new kd::KovaInfoRow(title, detail, symbol, tint, make_call_button(model, session, false, nullptr), card));
    col->addWidget(card);
  }
  if (kept) {
    auto* card = new kd::KovaInfoCard(tr("Shells"), this);
    card->setObjectName("overview.shells");
    auto n = int(session.kept_terminals);
    // Zero, one and more have separate wordings, so 3 reads "3 shells running" and 1 avoids a
    // wrong plural.
    auto title = n < 1 ? tr("No shells running") : (n == 1 ? tr("1 shell running") : tr("%1 shells running").arg(n));
    auto* row = new kd::KovaInfoRow(title, tr("Shells keep running while they\u2019re away, until the session ends."),
                                    "terminal", kd::Color::kovaAccent, nullptr, card);
    row->setObjectName("overview.shellsRow");
    card->addRow(row);
    col->addWidget(card);
  }
  auto* about = new kd::KovaInfoCard(tr("About"), this);
  about->setObjectName("overview.about");
  if (session.org_verified)
    about->addRow(new kd::KovaInfoRow(tr("Verified organisation"), std::nullopt, "checkmark.seal.fill",
                                      kd::Color::kovaSuccess, nullptr, about));
  else
    about->addRow(new kd::KovaInfoRow(tr("Unverified device"), tr("Check who this is before giving more access."),
                                      "questionmark.circle", kd::Color::kovaInk2, nullptr, about));
  about->addRow(divider(about));
  auto* key = new kd::KovaText(fingerprint_text(session.fingerprint), kd::Font::kovaCalloutMono(), kd::Color::kovaInk2);
  key->setObjectName("overview.key");
  key->setAlignment(Qt::AlignRight);
  key->setWordWrap(true);
  key->setMaximumWidth(kKeyWidth);
  // A wrapping label asks for less than its line; a key that fits in the
  // width stays on one line, a longer one wraps inside the full width.
  key->setMinimumWidth(std::min(kKeyWidth, QFontMetrics(key->font()).horizontalAdvance(key->text()) + 1));
  key->setTextInteractionFlags(Qt::TextSelectableByMouse);
  about->addRow(new kd::KovaInfoRow(tr("Device key"), std::nullopt, "key", kd::Color::kovaAccent, key, about));
  auto trailing = [](const QString& text) {
    auto* t = new kd::KovaText(text, kd::Font::kovaBody(), kd::Color::kovaInk2);
    t->setAlignment(Qt::AlignRight);
    return t;
  };
  // Each of the dates is optional. Its divider is added inside the same condition, so a missing
  // date leaves no empty space or double line.
  if (session.created) {
    about->addRow(divider(about));
    about->addRow(new kd::KovaInfoRow(tr("Joined"), std::nullopt, "calendar", kd::Color::kovaAccent,
                                      trailing(format_date(to_qt(*session.created), false)), about));
  }
  // While the viewer is connected this row is left out even if a time is recorded.
  if (!session.is_connected() && session.last_active) {
    about->addRow(divider(about));
    auto* row = new kd::KovaInfoRow(tr("Last active"), std::nullopt, "clock", kd::Color::kovaAccent,
                                    trailing(format_date(to_qt(*session.last_active), false)), about);
    row->setObjectName("overview.lastActive");
    about->addRow(row);
  }
  if (session.expires) {
    about->addRow(divider(about));
    // This is the one date shown with its weekday.
    about->addRow(new kd::KovaInfoRow(tr("Ends"), tr("If they don\u2019t come back before then."), "hourglass",
                                      kd::Color::kovaAccent, trailing(format_date(to_qt(*session.expires), true)),
                                      about));
  }
  col->addWidget(about);
  auto* end = button(tr("End Session\u2026"), false, this);
  end->setRole(kd::ButtonRole::destructive);
  end->setObjectName("overview.endSession");
  end->setToolTip(tr("Close their connections, shells and chat"));
  connect(end, &QAbstractButton::clicked, this, [&model, session, &page] { ask_to_end(model, session, page); });
  col->addWidget(end, 0, Qt::AlignLeft);
}

// ---- access

SessionAccess::SessionAccess(hk::HostModel& model, std::string name, lv1::SessionSummary connection, bool in_call,
                             QWidget* parent, std::shared_ptr<AccessNotes> notes)
    : QWidget(parent),
      model_(model),
      name_(std::move(name)),
      connection_(std::move(connection)),
      in_call_(in_call),
      notes_(notes ? std::move(notes) : std::make_shared<AccessNotes>()) {
  // Holds a copy of one connection. The notes come from the page when it supplies them, so
  // warnings survive a rebuild of the page; otherwise the view makes its own.
  setObjectName("session.access");
  box_ = new QVBoxLayout(this);
  box_->setContentsMargins(0, 0, 0, 0);
  box_->setSpacing(24);
  // A callback set by the owner is kept: SessionPage installs one that rebuilds the whole page.
  // Only private notes get this one, guarded because a delayed check can still hold them after the
  // view is gone.
  if (!notes_->changed) {
    notes_->changed = [self = QPointer<SessionAccess>(this)] {
      if (self) self->rebuild();
    };
  }
  // The service reported the kinds since: they were taken after all.
  if (notes_->connection == connection_.session()) {
    const auto now = current();
    // Removes kinds that the connection now reports, so the warning under the card disappears when
    // a grant arrived late.
    std::erase_if(notes_->not_taken, [&](PermissionKind k) { return now.contains(k); });
  }
  rebuild();
}

// What the service last reported for this connection, not what the person has just asked for. It
// changes when the view is built again with a newer connection.
std::set<PermissionKind> SessionAccess::current() const {
  auto on = hk::enabled(connection_.permissions());
  return {on.begin(), on.end()};
}

// During a call the microphone is in use and shows as on, even if the permission itself was not
// reported.
bool SessionAccess::is_on(PermissionKind kind) const {
  return current().contains(kind) || (kind == PermissionKind::microphone && in_call_);
}

// Sends a full set of permissions, from a preset or a single switch. It returns false when the
// request was refused here and nothing was sent; true means only that it was handed to the model.
bool SessionAccess::apply(std::set<PermissionKind> requested) {
  auto now = current();
  // A preset without the microphone must not cut off a running call. With view and microphone
  // reported and only view requested, the set sent is still view and microphone.
  if (in_call_ && now.contains(PermissionKind::microphone)) requested.insert(PermissionKind::microphone);
  std::set<PermissionKind> added;
  // Only additions matter for the local check. From view and files to view and control, the added
  // set is control alone; taking files away needs no one at the Mac.
  for (auto k : requested) {
    if (!now.contains(k)) added.insert(k);
  }
  // Stops a viewer from raising their own access through the input they control. The whole request
  // is refused, including any removals in it, and the rebuild puts the switches back to the
  // reported state.
  if (!added.empty() && current_input_injected && current_input_injected()) {
    notes_->needs_local = true;
    rebuild();
    return false;
  }
  notes_->needs_local = false;
  notes_->not_taken.clear();
  // Marks earlier requests as outdated. A check still waiting from a previous call compares its
  // number and gives up, so it cannot report on a request that has been replaced.
  const std::uint64_t generation = ++notes_->generation;
  kova::v1::Permissions p;
  // Writes every kind, on or off, so that the message states the complete set and removals are
  // sent too.
  for (auto k : hk::kAllPermissionKinds) hk::set_flag(p, k, requested.contains(k));
  start([&] { return model_.set_permissions(p, connection_); });
  if (!added.empty()) {
    // A connection takes no more than its kind allows, and the service drops
    // the rest without an error: kinds still missing a moment later are
    // named under the card instead of the switch just flipping back.
    notes_->connection = connection_.session();
    // Kept in the notes rather than in this view, because a rebuilt page may have replaced the
    // view by the time the check runs.
    notes_->asked = added;
    // Captured by reference in place of this, for the same reason: the callback must not reach
    // into a view that may be gone. The model has to outlive the scheduled call.
    auto& model = model_;
    model_.clock().schedule(model_.clock().now() + kTakenWithin, [&model, notes = notes_, generation] {
      if (notes->generation != generation) return;
      for (const auto& s : model.sessions()) {
        if (s.session() != notes->connection) continue;
        const auto reported = hk::enabled(s.permissions());
        // Starts from what was asked and strikes out what is reported. Asked for control and
        // terminal with view and control reported, it leaves terminal to be named.
        std::set<PermissionKind> missing = notes->asked;
        for (auto k : reported) missing.erase(k);
        if (missing.empty()) return;
        notes->not_taken = std::move(missing);
        if (notes->changed) notes->changed();
        return;
      }
    });
  }
  // Draws the reported set again, so a switch that was just clicked goes back until the service
  // confirms it.
  rebuild();
  return true;
}

// Empties the view and builds it anew from the connection and the notes. It can run inside a click
// on one of its own switches, which works because clear() delays the deletion.
void SessionAccess::rebuild() {
  clear(box_);
  // A companion connection has no screen, so it gets no presets, a shorter list of switches and a
  // closing remark about chat.
  const bool companion = connection_.purpose() == kova::v1::SessionPurpose::SESSION_PURPOSE_COMPANION;
  if (!companion) {
    auto* quick = new QWidget(this);
    auto* quick_box = new QVBoxLayout(quick);
    quick_box->setContentsMargins(0, 0, 0, 0);
    quick_box->setSpacing(8);
    auto* heading = new kd::KovaText(tr("Quick choice"), kd::withWeight(kd::Font::kovaSubheadline(), QFont::DemiBold),
                                     kd::Color::kovaInk2, quick);
    heading->setContentsMargins(4, 0, 4, 0);
    quick_box->addWidget(heading);
    // The one preset table of the app, as the settings page shows it.
    auto* picker = new PermissionPresetPicker(current(), false,
                                              [this](const PermissionSet& kinds) { apply(kinds); }, quick);
    picker->setObjectName("access.presets");
    // Names each segment after its preset's raw value, so the names follow the table when a preset
    // is added.
    for (auto preset : hk::kAllPermissionPresets) {
      const auto raw = hk::raw_value(preset);
      picker->segment(preset)->setObjectName(QStringLiteral("access.preset.") +
                                             QString::fromLatin1(raw.data(), static_cast<int>(raw.size())));
    }
    quick_box->addWidget(picker, 0, Qt::AlignLeft);
    box_->addWidget(quick);
  }
  auto* permissions = new QWidget(this);
  auto* permissions_box = new QVBoxLayout(permissions);
  permissions_box->setContentsMargins(0, 0, 0, 0);
  permissions_box->setSpacing(8);
  auto* card = new kd::KovaInfoCard(tr("What %1 can do").arg(QString::fromStdString(name_)), permissions);
  // The second branch uses round brackets to copy the range between two iterators; braces there
  // would make a vector holding the iterators themselves.
  std::vector<PermissionKind> kinds = companion ? std::vector{PermissionKind::microphone, PermissionKind::terminal}
                                                : std::vector(hk::kAllPermissionKinds.begin(), hk::kAllPermissionKinds.end());
  bool first = true;
  for (auto kind : kinds) {
    if (!first) card->addRow(divider(card));
    first = false;
    // Ending a call is done with the call button, so its microphone switch is fixed until then and
    // says why.
    const bool locked = kind == PermissionKind::microphone && in_call_;
    auto* toggle = new QCheckBox;
    auto raw = hk::raw_value(kind);
    toggle->setObjectName(QString::fromLatin1("access.") + QString::fromLatin1(raw.data(), int(raw.size())));
    toggle->setAccessibleName(permission_short_label(kind));
    toggle->setChecked(is_on(kind));
    toggle->setEnabled(!locked);
    toggle->setToolTip(locked ? tr("End the call first") : permission_detail(kind));
    // Uses clicked, which setChecked() does not emit, so filling in the state above sends no
    // request. The new set starts from the reported permissions and changes just this kind.
    connect(toggle, &QAbstractButton::clicked, this, [this, kind](bool on) {
      auto set = current();
      if (on) set.insert(kind); else set.erase(kind);
      // The switch shows the reported set until the service answers.
      apply(set);
    });
    auto* row = new kd::KovaInfoRow(permission_short_label(kind),
                                    locked ? tr("On a call: end the call first") : permission_detail(kind),
                                    permission_symbol(kind), kd::Color::kovaAccent, toggle, card);
    row->setObjectName(QString::fromLatin1("access.row.") + QString::fromLatin1(raw.data(), int(raw.size())));
    card->addRow(row);
  }
  permissions_box->addWidget(card);
  // Appends a warning line to the permissions column. It must be called after the card was added,
  // as the order of calls is the order on screen.
  auto note = [&](const char* name, const QString& symbol, const QString& text) {
    auto* line = new QWidget(permissions);
    line->setObjectName(QString::fromLatin1(name));
    auto* h = new QHBoxLayout(line);
    h->setContentsMargins(4, 0, 4, 0);
    h->setSpacing(6);
    h->addWidget(new kd::SymbolView(symbol, 12, kd::Color::kovaWarning, line), 0, Qt::AlignTop);
    auto* label = new kd::KovaText(text, kd::Font::kovaCaption(), kd::Color::kovaWarning, line);
    label->setWordWrap(true);
    h->addWidget(label, 1);
    permissions_box->addWidget(line);
  };
  if (notes_->needs_local) {
    note("access.needsLocal", QStringLiteral("hand.raised"), tr("Giving more access needs someone at this Mac."));
  }
  // The notes may belong to an earlier connection of the same viewer, whose limits say nothing
  // about this one, so the connection has to match.
  if (notes_->connection == connection_.session() && !notes_->not_taken.empty()) {
    QStringList labels;
    // Goes through the full table of kinds, so the names follow the order of the switches above.
    for (auto k : hk::kAllPermissionKinds) {
      if (notes_->not_taken.contains(k)) labels << permission_short_label(k);
    }
    note("access.notTaken", QStringLiteral("exclamationmark.triangle"),
         tr("This connection can\u2019t have %1: its kind of connection doesn\u2019t allow it.")
             .arg(QLocale().createSeparatedList(labels)));
  }
  if (companion) {
    auto* chat_note = new kd::KovaText(tr("Chat is always on. They can\u2019t see or control this Mac."),
                                       kd::Font::kovaCaption(), kd::Color::kovaInk2, permissions);
    chat_note->setContentsMargins(4, 0, 4, 0);
    chat_note->setWordWrap(true);
    permissions_box->addWidget(chat_note);
  }
  box_->addWidget(permissions);
}

// ---- chat

SessionChatTab::SessionChatTab(hk::HostModel& model, const hk::HostSession& session, ChatView* chat,
                               QWidget* parent)
    : QWidget(parent) {
  // Wraps a conversation in a card, either the view kept from the previous build or a new one. The
  // away remark and the notice are separate: a viewer can be away while the conversation remains
  // readable.
  setObjectName("session.chatTab");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(12);
  if (!session.is_connected()) {
    auto* away = new kd::KovaText(
        tr("They\u2019re away. When they come back, they see this conversation and you can write again."),
        kd::Font::kovaSubheadline(), kd::Color::kovaInk2, this);
    away->setWordWrap(true);
    away->setObjectName("chat.away");
    col->addWidget(away);
  }
  QWidget* content = nullptr;
  if (model.chat_available()) {
    // Reusing the given view keeps its draft and scroll position. A new one is made without a
    // header, since the page already has one.
    content = chat ? chat : new ChatView(model, session.id, false);
  } else {
    auto* note = new kd::KovaText(tr("Chat needs a newer Orvane Kova Host service."), kd::Font::kovaSubheadline(),
                                  kd::Color::kovaInk2);
    note->setAlignment(Qt::AlignCenter);
    note->setObjectName("chat.unavailable");
    content = note;
  }
  col->addWidget(kd::kovaCard(content, 16, this), 1);
  if (chat) chat->show();  // taken out of the page's previous build, which hid it
}

// Puts the lines above a composer that grows with its text, then subscribes to the model. It is
// used inside the session page without a header and, with one, as a view that names the viewer
// itself.
ChatView::ChatView(hk::HostModel& model, std::string session_id, bool shows_header, QWidget* parent)
    : QWidget(parent), model_(model), id_(std::move(session_id)), shows_header_(shows_header) {
  setObjectName("chat.view");
  setMinimumSize(280, shows_header ? 360 : 120);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  if (shows_header_) {
    auto session = model_.session(id_);
    auto* head = new QHBoxLayout;
    head->setContentsMargins(16, 24, 16, 12);
    head->setSpacing(8);
    // The session may already be gone. The avatar then has no name, the title is an empty pair of
    // quotation marks and the status reads "Session ended".
    head->addWidget(new ViewerAvatar(session ? QString::fromStdString(session->name) : QString(), 32,
                                     kd::Color::kovaAccent, false, this));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    auto title = session ? title_name(*session) : QString::fromUtf8("\u201C\u201D");
    auto* t = new kd::KovaText(title, kd::Font::kovaHeadline(), kd::Color::kovaInk, this);
    t->setObjectName("chat.title");
    texts->addWidget(t);
    // connected() asks for a connection that carries chat, so a viewer connected without one is
    // shown as away here.
    auto status = !session ? tr("Session ended") : connected() ? tr("Connected to this Mac") : tr("Away \u00B7 session kept");
    auto* s = new kd::KovaText(status, kd::Font::kovaCaption(), kd::Color::kovaInk2, this);
    s->setObjectName("chat.status");
    texts->addWidget(s);
    head->addLayout(texts);
    head->addStretch(1);
    col->addLayout(head);
    col->addWidget(divider(this));
  }
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("chat.lines");
  // The lines follow the conversation to its end; the composer is the stop.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget;
  lines_ = new QVBoxLayout(list);
  lines_->setContentsMargins(12, 12, 12, 12);
  lines_->setSpacing(8);
  scroll->setWidget(list);
  col->addWidget(scroll, 1);
  col->addWidget(divider(this));
  auto* composer = new QHBoxLayout;
  composer->setContentsMargins(12, 12, 12, 12);
  composer->setSpacing(8);
  field_ = new QPlainTextEdit(this);
  field_->setObjectName("chat.field");
  field_->setPlaceholderText(tr("Message"));
  field_->setFont(kd::Font::kovaBody());
  // The vertical policy is fixed because fit_field() sets the height; the layout must not stretch
  // the editor.
  field_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  field_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  field_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Return has to be caught before the editor gets it, as the editor would insert a new line.
  field_->installEventFilter(this);
  // The rounded field look, in the box of which the editor grows.
  field_box_ = kd::kovaField(field_, 16, this);
  field_box_->setObjectName("chat.fieldBox");
  composer->addWidget(field_box_, 1, Qt::AlignBottom);
  // The button and the Return key both lead to send(), which does its own checks.
  send_ = new kd::KovaChatSendButton(false, [this] { send(); }, this);
  send_->setObjectName("chat.send");
  composer->addWidget(send_, 0, Qt::AlignBottom);
  col->addLayout(composer);
  connect(field_, &QPlainTextEdit::textChanged, this, [this] {
    fit_field();
    update_controls();
  });
  // Wrapping changes with the width; the document reports its new height.
  connect(field_->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          [this] { fit_field(); });
  fit_field();
  connect(&model_, &hk::HostModel::changed, this, [this](hk::HostModel::Property p) {
    // Only a change of the chats rebuilds the bubbles. The controls are refreshed on every change,
    // because several of them can alter whether a chat connection exists.
    if (p == hk::HostModel::Property::chats) rebuild_lines();
    // Lines that arrive while the chat is on screen never count as unread.
    if (p == hk::HostModel::Property::unread && shown_ && isVisible() && model_.unread().contains(id_))
      model_.mark_read(id_);
    update_controls();
  });
  rebuild_lines();
  update_controls();
}

// Tells a send still waiting for its answer that the view is gone. The flag is shared with the
// coroutine, so it can be read after this object is destroyed.
ChatView::~ChatView() { *alive_ = false; }

// A kept session with no chat connection counts as not connected: its lines stay readable, but
// nothing can be written.
bool ChatView::connected() const {
  auto session = model_.session(id_);
  return session && session->chat_connection();
}

// Keeps the height between one line and kFieldMaxLines. An empty field still gets one line, and
// longer text scrolls inside the field.
int ChatView::field_lines() const {
  // The plain-text layout measures its document in lines, wrapped ones included.
  const double lines = field_->document()->documentLayout()->documentSize().height();
  return std::clamp(static_cast<int>(std::ceil(lines)), 1, kFieldMaxLines);
}

void ChatView::fit_field() {
  // The editor lays its lines out a whole pixel apart, and counts its last
  // line as shown only with a pixel to spare below it: measured otherwise,
  // a scroll bar would show beside text that fits.
  const int line = static_cast<int>(std::ceil(QFontMetricsF(field_->font()).lineSpacing()));
  const QMargins margins = field_->contentsMargins();
  // All the height that is not text: frame and document margin at both top and bottom, the
  // widget's own margins, and the spare pixel.
  const int chrome = 2 * field_->frameWidth() + static_cast<int>(std::ceil(2 * field_->document()->documentMargin())) +
                     margins.top() + margins.bottom() + 1;
  const int height = field_lines() * line + chrome;
  // Setting the height can cause another layout and another call of this method. Doing it only on
  // a difference ends that circle.
  if (field_->height() != height || field_->minimumHeight() != height) field_->setFixedHeight(height);
}

QString ChatView::draft() const { return field_->toPlainText(); }
// Goes through the same textChanged signal as typing, so the field's height and the send button
// follow.
void ChatView::set_draft(const QString& text) { field_->setPlainText(text); }

// The trimmed text serves only for the test, so spaces alone cannot be sent; send() passes on the
// draft as it was typed.
bool ChatView::can_send() const { return connected() && !sending_ && !draft().trimmed().isEmpty(); }

void ChatView::update_controls() {
  field_box_->setEnabled(connected());
  send_->setEnabled(can_send());
}

// Repeats the conditions of can_send(), because Return gets here whether or not the button is
// enabled.
void ChatView::send() {
  if (!connected() || sending_ || draft().trimmed().isEmpty()) return;
  // Set before the coroutine starts, so a second Return during the wait sends nothing.
  sending_ = true;
  update_controls();
  // The lambda captures nothing and takes all it needs as parameters. Parameters are copied into
  // the coroutine's frame, while captures would stay in the lambda object, which is gone once
  // send() returns.
  auto run = [](ChatView* self, std::string text, std::string id, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
    hk::HostModel& model = self->model_;
    const bool sent = co_await model.send_chat(std::move(text), std::move(id));
    // Nothing of the view may be used after the wait until this test has passed, not even to reset
    // the flag.
    if (!*alive) co_return;
    // Clears the field only after a successful send, so a failed one leaves the text ready for
    // another try.
    if (sent) self->field_->clear();
    self->sending_ = false;
    self->update_controls();
    self->field_->setFocus();
  };
  (void)run(this, draft().toStdString(), id_, alive_);
}

// Return and the keypad's Enter send; with Shift they reach the editor and start a new line. The
// key is swallowed even when nothing can be sent, so it never adds a stray line break.
bool ChatView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == field_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
      send();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ChatView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // From now on, arriving lines are marked as read, as long as the view is also visible at that
  // moment.
  shown_ = true;
  model_.mark_read(id_);
  // Inside the session page the focus is the page's concern: it restores what was focused before.
  // Only a view with its own header takes the focus by itself.
  if (shows_header_) field_->setFocus();
}

// Replaces all bubbles with the model's current lines. A conversation without lines, or with no
// entry at all, shows the centred greeting between two stretches.
void ChatView::rebuild_lines() {
  clear(lines_);
  auto it = model_.chats().find(id_);
  // Gives the reference below something lasting to point to when the session has no entry.
  static const std::vector<hk::HostModel::ChatLine> none;
  const auto& lines = it == model_.chats().end() ? none : it->second;
  auto* list = lines_->parentWidget();
  if (lines.empty()) {
    lines_->addStretch(1);
    auto* symbol = new kd::SymbolView(QStringLiteral("bubble.left.and.bubble.right"), 32, kd::Color::kovaInk2, list);
    symbol->setObjectName("chat.emptySymbol");
    lines_->addWidget(symbol, 0, Qt::AlignHCenter);
    auto* title = new kd::KovaText(tr("No messages yet"), kd::Font::kovaHeadline(), kd::Color::kovaInk, list);
    title->setAlignment(Qt::AlignCenter);
    title->setObjectName("chat.empty");
    lines_->addWidget(title);
    auto* hint = new kd::KovaText(tr("Say hello. They see your messages in Orvane Kova."), kd::Font::kovaSubheadline(),
                                  kd::Color::kovaInk2, list);
    hint->setAlignment(Qt::AlignCenter);
    lines_->addWidget(hint);
    lines_->addStretch(1);
  } else {
    // Pushes a short conversation down to the composer; once the lines fill the area it has no
    // height left.
    lines_->addStretch(1);
    for (const auto& l : lines) {
      // The second argument is true for lines written on this Mac, the reverse of from_viewer.
      auto* bubble = new kd::KovaChatBubble(QString::fromStdString(l.text), !l.from_viewer,
                                            QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                               l.date.time_since_epoch())
                                                                               .count()),
                                            list);
      bubble->setObjectName("chat.bubble");
      lines_->addWidget(bubble);
    }
  }
  // Marks as read and moves the scroll bar only when the number of lines changed, so a rebuild
  // with the same count leaves the reader's position alone.
  if (lines.size() != line_count_) {
    line_count_ = lines.size();
    if (shown_ && isVisible()) model_.mark_read(id_);
    // The list's parent is the scroll area's viewport, and the viewport's parent is the scroll
    // area; hence two steps up.
    if (auto* scroll = qobject_cast<QScrollArea*>(list->parentWidget()->parentWidget()))
      scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  }
}

}  // namespace kova_host_ui

#include "kova_host_ui/moc_session_page_parts.cpp"
