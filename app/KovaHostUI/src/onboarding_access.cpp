/*
 * Shows one access mode as a selectable card, painted by hand on an abstract button, and tells
 * which modes let a viewer in by password. The mode is fixed at construction and picks the texts
 * and the symbol, while the selection is a flag of the card's own, separate from the button's
 * checked state. sizeHint and paintEvent work out the text heights and padding independently, so a
 * change to one needs the same change in the other.
 */
#include "kova_host_ui/onboarding_access.hpp"

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "kova_design/buttons.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/tokens.hpp"
#include "kova_wire/names.hpp"

namespace kova_host_ui {

namespace lv1 = kova::local::v1;
using namespace kova_design;

namespace {
int number_of(lv1::AccessMode mode) { return static_cast<int>(kova_wire::enum_number(mode)); }
}  // namespace

// Both modes that include unattended access count, so the one that also offers approval returns
// true. An unknown mode returns false.
bool admits_by_password(lv1::AccessMode mode) {
  const int n = number_of(mode);
  return n == number_of(lv1::AccessMode::ACCESS_MODE_UNATTENDED) ||
         n == number_of(lv1::AccessMode::ACCESS_MODE_APPROVAL_OR_UNATTENDED);
}

QString AccessChoiceCard::symbol(lv1::AccessMode mode) {
  switch (number_of(mode)) {
    case 1: return QStringLiteral("hand.raised");
    case 2: return QStringLiteral("key");
    case 3: return QStringLiteral("person.badge.key");
    case 4: return QStringLiteral("building.2");
    default: return QStringLiteral("questionmark.circle");
  }
}

QString AccessChoiceCard::title(lv1::AccessMode mode) {
  switch (number_of(mode)) {
    case 1: return tr("Approve each connection");
    case 2: return tr("Password only (unattended)");
    case 3: return tr("Approve, or use a password");
    case 4: return tr("Only my organisation");
    default: return tr("Not set");
  }
}

// An unknown mode gets an empty subtitle. Its line stays blank rather than closing up, because
// sizeHint and paintEvent reserve the caption height regardless.
QString AccessChoiceCard::subtitle(lv1::AccessMode mode) {
  switch (number_of(mode)) {
    case 1: return tr("Recommended");
    case 2: return tr("No one needs to be here");
    case 3: return tr("Works when you\u2019re away");
    case 4: return tr("Managed by your organisation");
    default: return {};
  }
}

AccessChoiceCard::AccessChoiceCard(lv1::AccessMode mode, bool selected, bool boxed, QWidget* parent)
    : QAbstractButton(parent), mode_(mode), selected_(selected), boxed_(boxed) {
  setText(title(mode));
  // paintEvent draws the texts itself, so assistive tools learn them through these properties.
  setAccessibleName(title(mode));
  setAccessibleDescription(subtitle(mode));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

void AccessChoiceCard::set_selected(bool selected) {
  // An unchanged value returns early and costs no repaint. No signal is emitted when the value
  // does change.
  if (selected_ == selected) return;
  selected_ = selected;
  update();
}

QSize AccessChoiceCard::sizeHint() const {
  const QFontMetrics head(Font::kovaHeadline());
  const QFontMetrics caption(Font::kovaCaption());
  // The symbol's 32-wide slot sets the least height. With line heights of 18 and 14 the text needs
  // 18 + 2 + 14 = 34, so a boxed card is 34 + 24 = 58 high and a bare one 34 + 8 = 42.
  const int inner = std::max(32, head.height() + 2 + caption.height());
  const int pad = boxed_ ? 12 : 4;
  return {320, inner + 2 * pad};
}

void AccessChoiceCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds = rect();
  if (boxed_) {
    QPainterPath path;
    // The outline is centred on this path, so the inset of 1 keeps the 2-wide selected stroke
    // inside the widget.
    path.addRoundedRect(bounds.adjusted(1, 1, -1, -1), 16, 16);
    p.fillPath(path, (selected_ ? Color::kovaAccentSoft : Color::kovaSurface).resolve(this));
    p.setPen(QPen(selected_ ? Color::kovaAccent.resolve(this) : Color::kovaStroke.resolve(this), selected_ ? 2 : 1));
    p.drawPath(path);
  }
  const double pad_x = boxed_ ? 12 : 0;
  // A bare row keeps its mark clear of the focus ring at its edge.
  const QRectF inner = bounds.adjusted(pad_x, 0, boxed_ ? -pad_x : -4, 0);
  const double side = textStyleSize(TextStyle::title2);
  drawSymbol(p, symbol(mode_), QRectF(inner.left() + (32 - side) / 2, inner.center().y() - side / 2, side, side),
             (selected_ ? Color::kovaAccent : Color::kovaInk2).resolve(this));
  const QFontMetrics head(Font::kovaHeadline());
  const QFontMetrics caption(Font::kovaCaption());
  const double text_x = inner.left() + 32 + 12;
  const double mark = textStyleSize(TextStyle::title3);
  // The text ends 8 short of the selection mark. In a boxed card 320 wide, inner ends at 308 and
  // the text starts at 56, so a mark of 20 leaves 308 - 20 - 8 - 56 = 224, and longer text is
  // elided.
  const double text_w = inner.right() - mark - 8 - text_x;
  const double top = inner.center().y() - (head.height() + 2 + caption.height()) / 2.0;
  p.setFont(Font::kovaHeadline());
  p.setPen(Color::kovaInk.resolve(this));
  p.drawText(QRectF(text_x, top, text_w, head.height()), Qt::AlignLeft | Qt::AlignVCenter,
             head.elidedText(title(mode_), Qt::ElideRight, static_cast<int>(text_w)));
  p.setFont(Font::kovaCaption());
  p.setPen(Color::kovaInk2.resolve(this));
  p.drawText(QRectF(text_x, top + head.height() + 2, text_w, caption.height()), Qt::AlignLeft | Qt::AlignVCenter,
             caption.elidedText(subtitle(mode_), Qt::ElideRight, static_cast<int>(text_w)));
  drawSymbol(p, selected_ ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"),
             QRectF(inner.right() - mark, inner.center().y() - mark / 2, mark, mark),
             (selected_ ? Color::kovaAccent : Color::kovaBorder).resolve(this));
  // Inside a box's border, with a gap: on the selected card's accent border
  // a ring of the same tint would only thicken it.
  if (hasFocus()) drawFocusRing(p, this, boxed_ ? bounds.adjusted(3, 3, -3, -3) : bounds, boxed_ ? 13 : 8);
}

}  // namespace kova_host_ui
