#include "kova_host_ui/session_row_controls.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>

#include "kova_design/buttons.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_ui/approval_view.hpp"
#include "kova_host_ui/input_origin.hpp"
#include "kova_host_ui/key_rules.hpp"
#include "kova_host_ui/session_page_parts.hpp"
#include "kova_host_ui/settings_page_presets.hpp"
#include "kova_host_ui/setup_card.hpp"

namespace kova_host_ui {

namespace {

namespace kd = kova_design;
namespace hk = kova_host_kit;
using Purpose = kova::v1::SessionPurpose;

QPainterPath capsule(const QRectF& r) {
  QPainterPath path;
  path.addRoundedRect(r, r.height() / 2, r.height() / 2);
  return path;
}

QString raw_name(hk::PermissionKind k) {
  const auto raw = hk::raw_value(k);
  return QString::fromLatin1(raw.data(), static_cast<qsizetype>(raw.size()));
}

// One permission's symbol on a small rounded tile.
class PermissionTile final : public QWidget {
 public:
  PermissionTile(hk::PermissionKind kind, QWidget* parent) : QWidget(parent), kind_(kind) {
    setObjectName(QStringLiteral("permissionChip.") + raw_name(kind));
    setToolTip(short_label(kind));
    setFixedSize(20, 18);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(rect()), 5, 5);
    p.fillPath(tile, kd::Color::kovaSurface2.resolve(this));
    kd::drawSymbol(p, permission_symbol(kind_), QRectF(rect()).adjusted(5, 4, -5, -4), kd::Color::kovaInk2.resolve(this));
  }

 private:
  hk::PermissionKind kind_;
};

}  // namespace

// ---- End

void ask_before_ending(const hk::HostSession& session, bool kept, std::function<void()> end) {
  QMessageBox* box = end_session_confirmation(QString::fromStdString(session.name), kept, nullptr);
  box->setAttribute(Qt::WA_DeleteOnClose);
  auto* origin = new InputOrigin(box);
  auto* end_button = box->findChild<QAbstractButton*>(QStringLiteral("session.endConfirmation.end"));
  QObject::connect(box, &QMessageBox::finished, box, [box, origin, end_button, end = std::move(end)] {
    if (box->clickedButton() == end_button && !origin->injected()) end();
  });
  box->show();
  box->raise();
  box->activateWindow();
}

EndButton::EndButton(const QString& title, QWidget* parent) : QAbstractButton(parent) {
  setText(title);
  setFont(kd::Font::kovaSubheadline());
  QFont f = font();
  f.setWeight(QFont::DemiBold);
  setFont(f);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize EndButton::sizeHint() const {
  const QFontMetrics m(font());
  return {m.horizontalAdvance(text()) + 24, m.height() + 10};
}

void EndButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor fill = kd::Color::kovaDanger.resolve(this);
  fill.setAlphaF(isDown() ? 0.22 : 0.12);
  p.fillPath(capsule(QRectF(rect())), fill);
  p.setPen(kd::Color::kovaDanger.resolve(this));
  p.drawText(rect(), Qt::AlignCenter, text());
  if (hasFocus()) kd::drawFocusRing(p, this, QRectF(rect()), height() / 2.0);
}

bool EndButton::hitButton(const QPoint& pos) const { return capsule(QRectF(rect())).contains(QPointF(pos)); }

EndSessionMenu::EndSessionMenu(hk::HostModel& model, hk::HostSession session, const InputOrigin& origin,
                               QWidget* parent)
    : EndButton(QStringLiteral("End"), parent), menu_(new QMenu(this)) {
  setObjectName(QStringLiteral("endSessionMenu"));
  setToolTip(QStringLiteral("Disconnect or end this session"));
  setAccessibleName(QStringLiteral("End session with %1").arg(QString::fromStdString(session.name)));
  if (session.is_connected()) {
    auto* disconnect = menu_->addAction(QStringLiteral("Disconnect"));
    disconnect->setObjectName(QStringLiteral("endSessionMenu.disconnect"));
    connect(disconnect, &QAction::triggered, this, [&model, &origin, session] {
      if (origin.injected()) return;
      auto task = model.disconnect(session);
      (void)task;
    });
  }
  const auto shells = session.kept_terminals;
  auto* end = menu_->addAction(shells < 1 ? QStringLiteral("End Session")
                                          : QStringLiteral("End Session and %1 %2").arg(shells).arg(shells == 1 ? "shell" : "shells"));
  end->setObjectName(QStringLiteral("endSessionMenu.end"));
  end->setProperty("destructive", true);
  const auto end_session = [&model, session] {
    auto task = model.end_session(session);
    (void)task;
  };
  // A click ends the session at once; a key, which the arrows and a stray
  // press could bring there, asks first.
  asked_by_keys(menu_, end, [session, end_session] { ask_before_ending(session, true, end_session); });
  connect(end, &QAction::triggered, this, [&origin, end_session] {
    if (!origin.injected()) end_session();
  });
  connect(this, &QAbstractButton::clicked, this, [this] { menu_->popup(mapToGlobal(QPoint(0, height()))); });
}

// ---- chat

ChatButton::ChatButton(int unread, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), unread_(unread) {
  setObjectName(QStringLiteral("chatButton"));
  setFixedSize(30, 28);
  setToolTip(QStringLiteral("Chat"));
  setAccessibleName(unread < 1 ? QStringLiteral("Chat") : QStringLiteral("Chat, %1 unread").arg(unread));
  setProperty("badge", badge_text(unread));
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
}

QString ChatButton::badge_text(int unread) {
  if (unread < 1) return {};
  return unread < 10 ? QString::number(unread) : QStringLiteral("9+");
}

QString ChatButton::symbol() const {
  return unread_ < 1 ? QStringLiteral("bubble.left") : QStringLiteral("bubble.left.fill");
}

void ChatButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  kd::drawSymbol(p, symbol(), QRectF(7, 6.5, 16, 15),
                 (unread_ < 1 ? kd::Color::kovaInk2 : kd::Color::kovaAccent).resolve(this));
  if (hasFocus()) kd::drawFocusRing(p, this, QRectF(rect()), 6);
  if (unread_ < 1) return;
  QFont f = font();
  f.setPointSizeF(9);
  f.setBold(true);
  p.setFont(f);
  const QString badge = badge_text(unread_);
  const double w = std::max(15.0, QFontMetricsF(f).horizontalAdvance(badge) + 8);
  const QRectF pill(width() - w, 0, w, 15);
  p.fillPath(capsule(pill), kd::Color::kovaDanger.resolve(this));
  p.setPen(kd::Color::kovaOnDanger.resolve(this));
  p.drawText(pill, Qt::AlignCenter, badge);
}

// ---- permissions

std::vector<hk::PermissionKind> PermissionsMenu::offered(const kova::local::v1::SessionSummary& connection) {
  if (connection.purpose() == Purpose::SESSION_PURPOSE_COMPANION)
    return {hk::PermissionKind::microphone, hk::PermissionKind::terminal};
  return {hk::kAllPermissionKinds.begin(), hk::kAllPermissionKinds.end()};
}

PermissionsMenu::PermissionsMenu(hk::HostModel& model, kova::local::v1::SessionSummary connection, QWidget* parent)
    : QAbstractButton(parent), model_(model), connection_(std::move(connection)), menu_(new QMenu(this)) {
  setObjectName(QStringLiteral("permissionsMenu"));
  setFixedSize(28, 28);
  setToolTip(QStringLiteral("Permissions"));
  setAccessibleName(QStringLiteral("Permissions"));
  setCursor(Qt::PointingHandCursor);
  origin_ = new InputOrigin(menu_);
  menu_->addSection(QStringLiteral("What they can do"));
  for (const auto kind : offered(connection_)) {
    auto* toggle = menu_->addAction(short_label(kind));
    toggle->setObjectName(QStringLiteral("permissionsMenu.") + raw_name(kind));
    toggle->setIcon(QIcon(kd::symbolPixmap(permission_symbol(kind), kd::Color::kovaInk2.resolve(this), 32)));
    toggle->setCheckable(true);
    toggle->setChecked(hk::flag(connection_.permissions(), kind));
    connect(toggle, &QAction::triggered, this, [this, kind](bool on) { change(kind, on); });
  }
  connect(this, &QAbstractButton::clicked, this, [this] { menu_->popup(mapToGlobal(QPoint(0, height()))); });
}

void PermissionsMenu::change(hk::PermissionKind kind, bool on) {
  // The toggle shows what the daemon reports; the new value arrives with it.
  for (auto* a : menu_->actions())
    if (a->objectName() == QStringLiteral("permissionsMenu.") + raw_name(kind)) {
      const QSignalBlocker quiet(a);
      a->setChecked(hk::flag(connection_.permissions(), kind));
    }
  if (on && origin_->injected()) return;  // a viewer never widens its own access
  auto requested = connection_.permissions();
  hk::set_flag(requested, kind, on);
  auto task = model_.set_permissions(std::move(requested), connection_);
  (void)task;
}

void PermissionsMenu::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  kd::drawSymbol(p, QStringLiteral("slider.horizontal.3"), QRectF(7, 7, 14, 14), kd::Color::kovaInk2.resolve(this));
  if (hasFocus()) kd::drawFocusRing(p, this, QRectF(rect()), 6);
}

// ---- call

CallStateButton::CallStateButton(hk::HostModel& model, hk::HostSession session, QWidget* parent)
    : QAbstractButton(parent) {
  setObjectName(QStringLiteral("callStateButton"));
  setFixedSize(28, 24);
  const QString words =
      session.call == hk::HostSession::Call::active ? QStringLiteral("End Call") : QStringLiteral("Stop ringing");
  setToolTip(words);
  setAccessibleName(words);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::clicked, this, [&model, session] {
    auto task = model.end_call(session);
    (void)task;
  });
}

void CallStateButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(capsule(QRectF(rect())), kd::Color::kovaDanger.resolve(this));
  kd::drawSymbol(p, QStringLiteral("phone.down.fill"), QRectF(7, 5, 14, 14), kd::Color::kovaOnDanger.resolve(this));
  if (hasFocus()) kd::drawFocusRing(p, this, QRectF(rect()), height() / 2.0, kd::Color::kovaOnDanger.resolve(this));
}

// ---- summary

PermissionSummary::PermissionSummary(const std::vector<hk::PermissionKind>& kinds, int limit, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("permissionSummary"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  QStringList names;
  for (const auto k : kinds) names << short_label(k);
  setAccessibleName(names.join(QStringLiteral(", ")));
  if (kinds.empty()) {
    auto* none = new kd::KovaText(QStringLiteral("No permissions"), kd::Font::kovaCaption(), kd::Color::kovaInk2, this);
    none->setObjectName(QStringLiteral("permissionSummary.none"));
    row->addWidget(none);
  }
  const auto shown = std::min<std::size_t>(kinds.size(), static_cast<std::size_t>(std::max(limit, 0)));
  for (std::size_t i = 0; i < shown; ++i) row->addWidget(new PermissionTile(kinds[i], this));
  if (shown < kinds.size()) {
    QFont digits = kd::Font::kovaCaption();
    digits.setWeight(QFont::Medium);
    auto* more = new MenuPill(QStringLiteral("+%1").arg(kinds.size() - shown), digits, 4, 0, this);
    more->setFixedHeight(18);
    more->label()->setObjectName(QStringLiteral("permissionSummary.more"));
    row->addWidget(more);
  }
}

}  // namespace kova_host_ui
