/*
 * Draws a device's status as a small dot, with or without a label, and as a labelled dot on a
 * capsule badge. A status selects the raw string, label, colour token and shape; the token is
 * resolved to a colour only at paint time. A change of status, visibility or environment goes
 * through updateSpin, which alone starts and stops the timer of the connecting arc. The badge
 * passes its status on to the dot and hides itself when there is none.
 */
#include "kova_design/status_dot.hpp"

#include <algorithm>
#include <numbers>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>

#include <cmath>

#include "drawing.hpp"
#include "kova_design/resource_bundle.hpp"

namespace kova_design {
namespace {

// sizeHint reserves this gap and paintEvent starts the text after it, so both must use the same
// value.
constexpr double kLabelGap = 6;

QFont statusLabelFont() { return withWeight(Font::kovaCaption(), QFont::Medium); }

}  // namespace

QString statusRawValue(KovaStatus status) {
  switch (status) {
    case KovaStatus::online: return QStringLiteral("online");
    case KovaStatus::offline: return QStringLiteral("offline");
    case KovaStatus::connecting: return QStringLiteral("connecting");
    case KovaStatus::connected: return QStringLiteral("connected");
  }
  return {};
}

// Matches exactly and by case, so "Online" or an empty string gives no status. The search runs
// over allStatuses, so a status left out of that list could be written by statusRawValue but not
// read back.
std::optional<KovaStatus> statusFromRawValue(const QString& raw) {
  for (KovaStatus s : allStatuses())
    if (raw == statusRawValue(s)) return s;
  return std::nullopt;
}

const QList<KovaStatus>& allStatuses() {
  static const QList<KovaStatus> all = {KovaStatus::online, KovaStatus::offline, KovaStatus::connecting,
                                        KovaStatus::connected};
  return all;
}

// Looked up at each call, so the text follows the installed translator. The last argument is part
// of the lookup: changing it loses existing translations.
QString statusLabel(KovaStatus status) {
  switch (status) {
    case KovaStatus::online: return QCoreApplication::translate("KovaDesign", "Online", "Device status");
    case KovaStatus::offline: return QCoreApplication::translate("KovaDesign", "Offline", "Device status");
    case KovaStatus::connecting:
      return QCoreApplication::translate("KovaDesign", "Connecting\u2026", "Device status");
    case KovaStatus::connected:
      return QCoreApplication::translate("KovaDesign", "Connected", "Device status: a session is open");
  }
  return {};
}

ColorToken statusColor(KovaStatus status) {
  switch (status) {
    case KovaStatus::online: return Color::kovaSuccess;
    case KovaStatus::offline: return Color::kovaInk2;
    case KovaStatus::connecting:
    case KovaStatus::connected: return Color::kovaAccent;
  }
  return Color::kovaInk2;
}

// A quarter of the size, but at least 1.5: size 8 gives 2, size 4 would give 1 and gets 1.5.
double statusLineWidth(double size) { return std::max(size * 0.25, 1.5); }
double statusConnectedRingWidth(double size) { return std::max(size / 6, 1.0); }

StatusDot::StatusDot(KovaStatus status, bool showsLabel, QWidget* parent)
    : QWidget(parent), status_(status), showsLabel_(showsLabel), spin_(new QTimer(this)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(statusLabel(status_));
  spin_->setTimerType(Qt::CoarseTimer);
  connect(spin_, &QTimer::timeout, this, [this] {
    // Taken from the clock, not added up per tick, so late ticks of the coarse timer don't slow
    // the turn: 1250 ms gives 450, which wraps to 90 degrees.
    rotation_ = std::fmod(spinClock_.elapsed() * 0.36, 360.0);  // a turn a second
    update();
  });
}

int StatusDot::frameInterval() const {
  // A frame per pixel at the rim, but no more than 12 or so a second: the
  // arc of a small dot reads as turning at that rate already, and a spinner
  // may turn for as long as a connection is being made.
  const double rim = std::numbers::pi * size_ * std::max(1.0, devicePixelRatioF());
  // A dot of 8 at ratio 1 has a rim of about 25 pixels, so 40 ms, raised to 80; the interval grows
  // only for dots under about 4 pixels across.
  return std::clamp(static_cast<int>(std::lround(1000 / rim)), 80, 250);
}

void StatusDot::setStatus(KovaStatus status) {
  status_ = status;
  setAccessibleName(statusLabel(status_));
  // The new label may be wider or narrower, and the fixed size policy makes a layout go by
  // sizeHint.
  updateGeometry();
  updateSpin();
  update();
}

QSize StatusDot::sizeHint() const {
  double w = size_;
  double h = size_;
  if (showsLabel_) {
    QFontMetricsF metrics(statusLabelFont());
    w += kLabelGap + std::ceil(metrics.horizontalAdvance(statusLabel(status_)));
    h = std::max(h, std::ceil(metrics.height()));
  }
  return QSize(static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h)));
}

void StatusDot::updateSpin() {
  // The arc turns once a second while a connecting dot is on screen, unless
  // reduce motion is on; it then stands at its start.
  const bool spin = status_ == KovaStatus::connecting && isVisible() && !environment(this).reduceMotion;
  // Acts only on a change, so setting connecting again doesn't restart the clock and make the arc
  // jump.
  if (spin && !spinning_) {
    spinning_ = true;
    spinClock_.start();
    spin_->start(frameInterval());
  } else if (!spin && spinning_) {
    spinning_ = false;
    spin_->stop();
    rotation_ = 0;
  }
}

void StatusDot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The widget counts as visible by now. The constructor starts no timer, so a dot created as
  // connecting begins to turn here.
  updateSpin();
}

void StatusDot::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  updateSpin();
}

bool StatusDot::event(QEvent* event) {
  if (event->type() == environmentChangeEvent()) updateSpin();
  return QWidget::event(event);
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF dot(0, (height() - size_) / 2, size_, size_);
  const QColor color = statusColor(status_).resolve(this);
  const double w = statusLineWidth(size_);
  QPen pen(color, w, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  pen.setMiterLimit(10);
  switch (status_) {
    case KovaStatus::online:
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      painter.drawEllipse(dot);
      break;
    case KovaStatus::offline:
      painter.setPen(pen);
      painter.setBrush(Qt::NoBrush);
      // The pen straddles the outline, so half its width is taken off each side: at size 8 the pen
      // is 2 and the ellipse 6 across, which together fill the 8.
      painter.drawEllipse(dot.adjusted(w / 2, w / 2, -w / 2, -w / 2));
      break;
    case KovaStatus::connected: {
      const double ring = statusConnectedRingWidth(size_);
      pen.setWidthF(ring);
      painter.setPen(pen);
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(dot.adjusted(ring / 2, ring / 2, -ring / 2, -ring / 2));
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      // At size 12 the ring covers the outer 2 and the disc starts 3 in, which leaves a gap of 1.
      const double inset = size_ * 0.25;
      painter.drawEllipse(dot.adjusted(inset, inset, -inset, -inset));
      break;
    }
    case KovaStatus::connecting: {
      QColor track = color;
      track.setAlphaF(0.3);
      pen.setColor(track);
      painter.setPen(pen);
      painter.setBrush(Qt::NoBrush);
      const QRectF middle = dot.adjusted(w / 2, w / 2, -w / 2, -w / 2);
      painter.drawEllipse(middle);
      painter.save();
      // Turns the painter about the dot's centre; restore undoes it before the label is drawn.
      painter.translate(dot.center());
      painter.rotate(rotation_);
      painter.translate(-dot.center());
      QPen arc(color, w, Qt::SolidLine, Qt::RoundCap);
      painter.setPen(arc);
      // The first 35 % of the outline, from three o'clock, clockwise.
      painter.drawArc(middle, 0, static_cast<int>(std::lround(-0.35 * 360 * 16)));
      painter.restore();
      break;
    }
  }
  if (showsLabel_) {
    painter.setFont(statusLabelFont());
    painter.setPen(Color::kovaInk2.resolve(this));
    painter.drawText(QRectF(size_ + kLabelGap, 0, width() - size_ - kLabelGap, height()),
                     Qt::AlignLeft | Qt::AlignVCenter, statusLabel(status_));
  }
}

KovaStatusBadge::KovaStatusBadge(std::optional<KovaStatus> status, QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 4, 8, 4);
  dot_ = new StatusDot(status.value_or(KovaStatus::offline), true, this);
  layout->addWidget(dot_);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setStatus(status);
}

void KovaStatusBadge::setStatus(std::optional<KovaStatus> status) {
  if (status) dot_->setStatus(*status);
  // Hidden widgets take no room in their layout.
  if (!status) {
    hide();
    // Remembers that the badge hid itself. show is called only then, so a badge its owner hid
    // while it had a status stays hidden, and one without a parent doesn't open as a window just
    // for getting a status.
    hiddenForNoStatus_ = true;
  } else if (hiddenForNoStatus_) {
    hiddenForNoStatus_ = false;
    show();
  }
}

void KovaStatusBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds(rect());
  const double radius = bounds.height() / 2;
  painter.fillPath(detail::capsule(bounds), Color::kovaSurface.resolve(this));
  detail::strokeInside(painter, bounds, radius, Color::kovaStroke.resolve(this), 1);
}

}  // namespace kova_design
