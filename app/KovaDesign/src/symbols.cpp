/*
 * Draws named symbols in one or two colours, at the pixel size of the target device. symbols.txt
 * maps names to recipes, which composeSymbol carries out from SVG icons, recoloured through their
 * alpha, or from shapes drawn on a 24-unit grid. drawSymbol is the way in for pixmaps and widgets
 * alike: it records names the table lacks, works out the pixel size and keeps finished images in a
 * cache. The table is built once and then only read; the icon cache, the image cache and the
 * missing names each have a mutex.
 */
#include "kova_design/symbols.hpp"

#include <QtCore/QCache>
#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QPixmap>
#include <QtSvg/QSvgRenderer>

#include <cmath>
#include <memory>
#include <numbers>

#include "kova_design/resource_bundle.hpp"

namespace kova_design {
namespace {

// How one name is drawn (a line of symbols.txt).
struct Recipe {
  enum class Kind {
    theme,  // the theme icon as it is
    disc,   // a filled disc, the icon cut out (or in the second colour)
    ring,   // a circle outline around the icon
    seal,   // a scalloped seal, the icon cut out
    pair,   // the icon, and again mirrored below right
    badge,  // the icon, the second icon small at its lower right
    drawn,  // by hand, below
  };
  Kind kind = Kind::theme;
  QString icon, badge;
};

struct SymbolTable {
  QStringList names;
  QHash<QString, Recipe> recipes;
};

// A line holds a name and a spec: "x ring:bell" gives a ring around the icon bell, "x
// badge:bell+plus" the icon bell with plus in the corner, and "x bell" the plain icon. A name
// listed twice appears twice in names, but its last recipe wins.
const SymbolTable& symbolTable() {
  static const SymbolTable table = [] {
    SymbolTable t;
    const QString text = QString::fromUtf8(designResource(QStringLiteral("symbols.txt")));
    static const QHash<QString, Recipe::Kind> kinds = {
        {QStringLiteral("disc"), Recipe::Kind::disc}, {QStringLiteral("ring"), Recipe::Kind::ring},
        {QStringLiteral("seal"), Recipe::Kind::seal}, {QStringLiteral("pair"), Recipe::Kind::pair},
        {QStringLiteral("badge"), Recipe::Kind::badge},
    };
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
      const QString line = raw.trimmed();
      if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
      const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
      // A line without exactly two fields is skipped without a message, so a stray space inside a
      // spec loses the whole symbol.
      if (fields.size() != 2) continue;
      Recipe recipe;
      QString spec = fields[1];
      if (spec == QLatin1String("drawn")) {
        recipe.kind = Recipe::Kind::drawn;
      } else {
        const qsizetype colon = spec.indexOf(QLatin1Char(':'));
        if (colon > 0) {
          // An unknown prefix falls back to the plain icon: "glow:bell" draws bell.
          recipe.kind = kinds.value(spec.left(colon), Recipe::Kind::theme);
          spec = spec.mid(colon + 1);
        }
        const qsizetype plus = spec.indexOf(QLatin1Char('+'));
        recipe.icon = plus > 0 ? spec.left(plus) : spec;
        if (plus > 0) recipe.badge = spec.mid(plus + 1);
      }
      t.names.append(fields[0]);
      t.recipes.insert(fields[0], recipe);
    }
    return t;
  }();
  return table;
}

// The theme's symbolic icons dim parts of a glyph with an opacity; the
// symbols are drawn in one ink, so every part is made opaque.
std::shared_ptr<QSvgRenderer> themeIcon(const QString& icon) {
  static QMutex mutex;
  static QHash<QString, std::shared_ptr<QSvgRenderer>> loaded;
  QMutexLocker lock(&mutex);
  auto found = loaded.constFind(icon);
  // A null entry is a hit too: an icon that failed to load isn't tried again.
  if (found != loaded.constEnd()) return *found;
  QByteArray svg = designResource(QStringLiteral("symbols/") + icon + QStringLiteral(".svg"));
  static const QRegularExpression opacity(QStringLiteral(R"((fill-|stroke-)?opacity\s*[:=]\s*"?[0-9.]+"?)"));
  // Removes, for instance, fill-opacity="0.35" or opacity:0.5, as an attribute or inside a style,
  // before the renderer parses the text.
  svg = QString::fromUtf8(svg).remove(opacity).toUtf8();
  auto renderer = std::make_shared<QSvgRenderer>(svg);
  if (!renderer->isValid()) renderer.reset();
  loaded.insert(icon, renderer);
  return renderer;
}

// The icon's shape in `color` on a transparent image of `size` pixels.
QImage tinted(const QString& icon, QSize size, const QColor& color, bool mirrored = false) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const auto renderer = themeIcon(icon);
  // Without the icon the image stays transparent, so the rest of the symbol is still drawn.
  if (renderer == nullptr) return image;
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  if (mirrored) {
    // Maps x to width - x: in an image 20 wide, 3 lands on 17. The shift has to come before the
    // flip, or the icon would land outside the image.
    p.translate(size.width(), 0);
    p.scale(-1, 1);
  }
  renderer->render(&p, QRectF(QPointF(0, 0), QSizeF(size)));
  // Keeps the alpha of the rendered icon and swaps its colours for the one ink.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(image.rect(), color);
  return image;
}

// Draws `icon` into `target` of painter `p`, in `color`, or cuts it out.
void placeIcon(QPainter& p, const QString& icon, const QRectF& target, const QColor& color, bool cut,
               bool mirrored = false) {
  const QSize size(std::max(1, int(std::lround(target.width()))), std::max(1, int(std::lround(target.height()))));
  // To cut, the icon is tinted opaque black: DestinationOut removes as much as the source's alpha,
  // so a translucent colour would leave part of the shape below.
  const QImage image = tinted(icon, size, cut ? QColor(Qt::black) : color, mirrored);
  p.save();
  p.setCompositionMode(cut ? QPainter::CompositionMode_DestinationOut : QPainter::CompositionMode_SourceOver);
  p.drawImage(target.topLeft(), image);
  p.restore();
}

// Corners alternate between the outer and inner radius, starting with a tip straight up, as y
// grows downward. Five points give ten corners, 36 degrees apart.
QPainterPath starPath(double cx, double cy, double outer, double inner, int points) {
  QPainterPath path;
  for (int i = 0; i < points * 2; ++i) {
    const double r = (i % 2 == 0) ? outer : inner;
    const double a = -std::numbers::pi / 2 + i * std::numbers::pi / points;
    const QPointF p(cx + r * std::cos(a), cy + r * std::sin(a));
    if (i == 0) path.moveTo(p);
    else path.lineTo(p);
  }
  path.closeSubpath();
  return path;
}

QPen linePen(const QColor& color, double width) {
  QPen pen(color, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// The symbols no theme has, on a 24-unit grid, in the theme's solid style.
void drawByHand(QPainter& p, const QString& name, const QColor& ink) {
  // Expects a painter already scaled to the grid. Each branch starts with a solid ink brush and no
  // pen; those that draw lines set their own.
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  if (name == QLatin1String("applelogo")) {
    QPainterPath body;
    body.addEllipse(QRectF(3.5, 7, 9.5, 14.5));
    body.addEllipse(QRectF(11, 7, 9.5, 14.5));
    // The two ellipses overlap from x = 11 to 13. Winding fill keeps the overlap solid, where the
    // default odd-even rule would make it a hole.
    body.setFillRule(Qt::WindingFill);
    QPainterPath bite;
    bite.addEllipse(QRectF(17.2, 10, 6, 7));
    QPainterPath notch;
    notch.addEllipse(QRectF(10, 5.4, 4, 3.2));
    p.drawPath(body.simplified().subtracted(bite).subtracted(notch));
    p.save();
    p.translate(14.6, 4.2);
    p.rotate(-40);
    p.drawEllipse(QRectF(-1.6, -3.4, 3.2, 6.8));
    p.restore();
  } else if (name == QLatin1String("bubble.left")) {
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(3, 4, 18, 13), 4, 4);
    bubble.moveTo(6.5, 16);
    bubble.lineTo(6.5, 21);
    bubble.lineTo(11.5, 16.5);
    p.setBrush(Qt::NoBrush);
    p.setPen(linePen(ink, 2.2));
    p.drawPath(bubble);
  } else if (name == QLatin1String("building.2")) {
    QPainterPath blocks;
    blocks.addRoundedRect(QRectF(3, 3, 11, 18), 1.2, 1.2);
    blocks.addRoundedRect(QRectF(15, 9, 6, 12), 1.2, 1.2);
    QPainterPath windows;
    for (int row = 0; row < 4; ++row) {
      for (int col = 0; col < 2; ++col) windows.addRect(QRectF(5.4 + col * 4, 5.5 + row * 3.6, 2.2, 2));
    }
    for (int row = 0; row < 2; ++row) windows.addRect(QRectF(17, 11.5 + row * 3.6, 2, 2));
    windows.addRect(QRectF(7.4, 18.4, 2.2, 2.6));
    // Subtracted rather than painted over, so the background shows through the windows.
    p.drawPath(blocks.subtracted(windows));
  } else if (name == QLatin1String("cursorarrow")) {
    const QPolygonF arrow({QPointF(6, 2.5), QPointF(6, 19.5), QPointF(10.2, 15.6), QPointF(13.2, 22),
                           QPointF(16, 20.8), QPointF(13.1, 14.6), QPointF(18.8, 14.4)});
    p.setPen(linePen(ink, 1.2));
    p.drawPolygon(arrow);
  } else if (name == QLatin1String("hourglass")) {
    p.drawRoundedRect(QRectF(5, 2, 14, 2.4), 1.2, 1.2);
    p.drawRoundedRect(QRectF(5, 19.6, 14, 2.4), 1.2, 1.2);
    QPainterPath glass;
    glass.moveTo(7, 4.4);
    glass.lineTo(17, 4.4);
    glass.cubicTo(17, 9, 13.2, 10.5, 13.2, 12);
    glass.cubicTo(13.2, 13.5, 17, 15, 17, 19.6);
    glass.lineTo(7, 19.6);
    glass.cubicTo(7, 15, 10.8, 13.5, 10.8, 12);
    glass.cubicTo(10.8, 10.5, 7, 9, 7, 4.4);
    p.setBrush(Qt::NoBrush);
    p.setPen(linePen(ink, 1.8));
    p.drawPath(glass);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawPolygon(QPolygonF({QPointF(8.6, 18.6), QPointF(15.4, 18.6), QPointF(12, 15)}));
    p.drawPolygon(QPolygonF({QPointF(9.6, 7.5), QPointF(14.4, 7.5), QPointF(12, 10)}));
  } else if (name == QLatin1String("questionmark.circle")) {
    p.setBrush(Qt::NoBrush);
    p.setPen(linePen(ink, 2));
    p.drawEllipse(QRectF(3, 3, 18, 18));
    QPainterPath hook;
    hook.moveTo(9.4, 9.6);
    hook.cubicTo(9.4, 6.6, 14.6, 6.6, 14.6, 9.6);
    hook.cubicTo(14.6, 11.6, 12, 11.8, 12, 14);
    p.drawPath(hook);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawEllipse(QPointF(12, 17), 1.3, 1.3);
  } else if (name == QLatin1String("slider.horizontal.3")) {
    p.setPen(linePen(ink, 2));
    const double knobs[] = {15, 8, 13};
    for (int i = 0; i < 3; ++i) {
      const double y = 5.5 + i * 6.5;
      p.drawLine(QPointF(3.5, y), QPointF(20.5, y));
    }
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 3; ++i) p.drawEllipse(QPointF(knobs[i], 5.5 + i * 6.5), 2.8, 2.8);
  } else if (name == QLatin1String("sparkles")) {
    p.drawPath(starPath(10, 13.5, 8, 2.2, 4));
    p.drawPath(starPath(18.5, 5.5, 4, 1.2, 4));
    p.drawPath(starPath(19, 18.5, 2.8, 0.9, 4));
  } else if (name == QLatin1String("star")) {
    p.setBrush(Qt::NoBrush);
    p.setPen(linePen(ink, 2));
    p.drawPath(starPath(12, 12.8, 10, 4.4, 5));
  } else {
    // Any other name gets an empty rounded square, including one the table marks as drawn but that
    // has no branch here.
    p.setBrush(Qt::NoBrush);
    p.setPen(linePen(ink, 1.8));
    p.drawRoundedRect(QRectF(4, 4, 16, 16), 4, 4);
  }
}

// The symbol on a transparent square image of `px` pixels.
QImage composeSymbol(const QString& name, int px, const QColor& primary, const QColor& secondary) {
  QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const SymbolTable& table = symbolTable();
  const auto found = table.recipes.constFind(name);
  const double s = px;
  const QRectF whole(0, 0, s, s);
  // A centred square with this share of the side: 0.5 of 50 pixels starts at 12.5, 12.5 and is 25
  // wide.
  auto inset = [&](double share) {
    const double side = s * share;
    return QRectF((s - side) / 2, (s - side) / 2, side, side);
  };
  // Checked before the recipe is used, so one listed for this name has no effect on the drawing.
  if (name == QLatin1String("arrow.up.circle.fill")) {
    // The theme's "up" is a chevron: the send arrow, shaft and head, is
    // drawn on the disc, in the second colour or cut out of the disc.
    p.setPen(Qt::NoPen);
    p.setBrush(secondary.isValid() ? secondary : primary);
    p.drawEllipse(inset(0.94));
    p.scale(s / 24.0, s / 24.0);
    if (!secondary.isValid()) p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    p.setPen(linePen(secondary.isValid() ? primary : QColor(Qt::black), 2.4));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(12, 17.6), QPointF(12, 6.8));
    p.drawPolyline(QPolygonF({QPointF(7.4, 11.4), QPointF(12, 6.8), QPointF(16.6, 11.4)}));
    return image;
  }
  if (found == table.recipes.constEnd() || found->kind == Recipe::Kind::drawn) {
    p.scale(s / 24.0, s / 24.0);
    drawByHand(p, name, primary);
    return image;
  }
  const Recipe& recipe = *found;
  switch (recipe.kind) {
    case Recipe::Kind::theme:
      placeIcon(p, recipe.icon, whole, primary, false);
      break;
    case Recipe::Kind::disc:
      p.setPen(Qt::NoPen);
      p.setBrush(secondary.isValid() ? secondary : primary);
      p.drawEllipse(inset(0.94));
      // With a second colour the disc takes it and the icon the first; without one the disc takes
      // the first and the icon becomes a hole.
      placeIcon(p, recipe.icon, inset(0.5), primary, !secondary.isValid());
      break;
    case Recipe::Kind::ring: {
      const double width = std::max(1.0, s * 0.09);
      p.setPen(QPen(primary, width));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(inset(1.0).adjusted(width / 2, width / 2, -width / 2, -width / 2));
      placeIcon(p, recipe.icon, inset(0.42), primary, false);
      break;
    }
    case Recipe::Kind::seal:
      // Ten shallow points under a round pen make the scallops. The pen adds 0.03 to the radius of
      // 0.46, so the seal stays within the half side of 0.5.
      p.setPen(QPen(primary, s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(primary);
      p.drawPath(starPath(s / 2, s / 2, s * 0.46, s * 0.38, 10));
      placeIcon(p, recipe.icon, inset(0.5), primary, true);
      break;
    case Recipe::Kind::pair: {
      // At 100 pixels the first copy spans 0 to 66 across and the second 34 to 100, so they
      // overlap. The order matters: the cut has to fall after the first copy and before the
      // second.
      const double side = s * 0.66;
      const QRectF first(0, s * 0.04, side, side);
      const QRectF second(s - side, s - side - s * 0.02, side, side);
      placeIcon(p, recipe.icon, first, primary, false);
      // A gap between the two: the second cuts a slightly larger copy first.
      placeIcon(p, recipe.icon, second.adjusted(-s * 0.07, -s * 0.07, s * 0.07, s * 0.07), primary, true, true);
      placeIcon(p, recipe.icon, second, primary, false, true);
      break;
    }
    case Recipe::Kind::badge: {
      placeIcon(p, recipe.icon, whole, primary, false);
      const double side = s * 0.52;
      const QRectF corner(s - side, s - side, side, side);
      p.save();
      p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
      p.setPen(Qt::NoPen);
      p.setBrush(Qt::black);
      // Clears a round gap before the small icon goes in: at 100 pixels the corner starts at 48
      // and the hole at 42. Done afterwards, it would erase the small icon too.
      p.drawEllipse(corner.adjusted(-s * 0.06, -s * 0.06, s * 0.06, s * 0.06));
      p.restore();
      placeIcon(p, recipe.badge, corner, primary, false);
      break;
    }
    case Recipe::Kind::drawn:
      break;
  }
  return image;
}

QMutex missingMutex;
// Callers hold missingMutex for as long as they use the reference.
QSet<QString>& missingNames() {
  static QSet<QString> names;
  return names;
}

}  // namespace

// Asks the table alone: a name that is drawn by code still has to be listed to count as known.
bool isKnownSymbol(const QString& name) { return symbolTable().recipes.contains(name); }

QStringList symbolNames() { return symbolTable().names; }

QStringList missingSymbols() {
  QMutexLocker lock(&missingMutex);
  QStringList names(missingNames().begin(), missingNames().end());
  names.sort();
  return names;
}

void drawSymbol(QPainter& painter, const QString& name, const QRectF& box, const QColor& primary,
                const QColor& secondary) {
  const double side = std::min(box.width(), box.height());
  if (side <= 0) return;
  if (!isKnownSymbol(name)) {
    QMutexLocker lock(&missingMutex);
    missingNames().insert(name);
  }
  const double ratio = painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0;
  // The length of the transformed x axis, so a rotation doesn't shrink it: at 90 degrees m11 is 0
  // and m12 is 1, which gives 1. A painter that scales down still gets the full size.
  const double scale = std::max(1.0, std::hypot(painter.worldTransform().m11(), painter.worldTransform().m12()));
  // A side of 17 at ratio 1.5 gives 25.5, so 26 pixels.
  const int px = std::max(1, int(std::ceil(side * ratio * scale)));
  // Views repaint their symbols often and in few colours and sizes.
  static QMutex cacheMutex;
  // Each image counts as one, whatever its size, so up to 512 images are kept.
  static QCache<QString, QImage> cache(512);
  // What composeSymbol depends on has to be in the key. An invalid second colour leaves its field
  // empty, since its rgba would equal opaque black and mix up the cut-out and two-colour forms.
  const QString key = name + QLatin1Char('|') + QString::number(primary.rgba(), 16) + QLatin1Char('|') +
                      (secondary.isValid() ? QString::number(secondary.rgba(), 16) : QString()) + QLatin1Char('|') +
                      QString::number(px);
  QImage image;
  {
    QMutexLocker lock(&cacheMutex);
    // Copied under the lock, as a later insert may delete the cached object; the copy shares its
    // pixels.
    if (QImage* cached = cache.object(key)) image = *cached;
  }
  if (image.isNull()) {
    // Composed outside the lock so that other threads aren't held up. Two may draw the same image;
    // the later insert then replaces the earlier.
    image = composeSymbol(name, px, primary, secondary);
    QMutexLocker lock(&cacheMutex);
    cache.insert(key, new QImage(image));
  }
  const QRectF target(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, image);
  painter.restore();
}

// side is in device pixels, as a new pixmap has a ratio of 1.
QPixmap symbolPixmap(const QString& name, const QColor& color, int side) {
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  drawSymbol(painter, name, QRectF(0, 0, side, side), color);
  return pixmap;
}

SymbolView::SymbolView(const QString& name, double side, ColorToken color, QWidget* parent)
    : QWidget(parent), name_(name), side_(side), color_(color) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(sizeHint());
}

void SymbolView::setSymbol(const QString& name) {
  name_ = name;
  update();
}

void SymbolView::setColorToken(ColorToken color) {
  color_ = color;
  // An explicit colour wins in paintEvent, so it is cleared for the token to take effect; the
  // second colour stays.
  primary_ = QColor();
  update();
}

void SymbolView::setColors(const QColor& primary, const QColor& secondary) {
  // An invalid primary goes back to the token. Unlike the token, an explicit colour isn't resolved
  // again at each paint.
  primary_ = primary;
  secondary_ = secondary;
  update();
}

QSize SymbolView::sizeHint() const {
  const int s = static_cast<int>(std::ceil(side_));
  return QSize(s, s);
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QColor primary = primary_.isValid() ? primary_ : color_.resolve(this);
  drawSymbol(painter, name_, QRectF(rect()), primary, secondary_);
}

}  // namespace kova_design
