/*
 * Draws a round badge with the first character of a viewer's name. The constructor cuts the name
 * down to that character, and paintEvent draws the stored result using the stored size, tint and
 * muted flag.
 */
#include "kova_host_ui/viewer_avatar.hpp"

#include <QtCore/QTextBoundaryFinder>
#include <QtGui/QPainter>

namespace kova_host_ui {

namespace kd = kova_design;

ViewerAvatar::ViewerAvatar(const QString& name, int size, kd::ColorToken tint, bool muted, QWidget* parent)
    : QWidget(parent), initials_(initials_of(name)), size_(size), tint_(tint), muted_(muted) {
  setObjectName(QStringLiteral("viewerAvatar"));
  setFixedSize(size, size);
  setAccessibleName(QString());  // the row around it names the viewer
}

// Works on code points, so that a character stored as a surrogate pair is tested whole.
// Punctuation goes from both ends: "(ada)" becomes "ada" and yields "A". An empty name, or one of
// punctuation alone, yields an empty string.
QString ViewerAvatar::initials_of(const QString& name) {
  const QList<uint> points = name.toUcs4();
  qsizetype begin = 0, end = points.size();
  while (begin < end && QChar::isPunct(points[begin])) ++begin;
  while (end > begin && QChar::isPunct(points[end - 1])) --end;
  if (begin >= end) return {};
  const QString rest = QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData() + begin), end - begin);
  // One whole character (grapheme), accents and joiners included.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, rest);
  const qsizetype next = finder.toNextBoundary();
  return rest.left(next > 0 ? next : rest.size()).toUpper();
}

void ViewerAvatar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A pen is centred on its path, so the half-pixel inset keeps the 1-pixel outline inside the
  // widget: size 32 gives a disc from 0.5 to 31.5.
  const QRectF disc(0.5, 0.5, size_ - 1.0, size_ - 1.0);
  p.setPen(muted_ ? QPen(kd::Color::kovaStroke.resolve(this), 1) : QPen(Qt::NoPen));
  p.setBrush(muted_ ? kd::Color::kovaSurface2.resolve(this) : tint_.resolve(this));
  p.drawEllipse(disc);
  QFont f = font();
  f.setPointSizeF(size_ * 0.45);
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  p.setPen((muted_ ? kd::Color::kovaInk2 : kd::Color::kovaOnAccent).resolve(this));
  p.drawText(rect(), Qt::AlignCenter, initials_);
}

}  // namespace kova_host_ui
