/*
 * Builds the sample sections of the design gallery: a session bar over a remote picture, device
 * tiles, mascots, symbols and empty states. Most of them fill a layout once in their constructor
 * and leave the rest to Qt. The session bar is placed by hand on each resize, and the tiles paint
 * their picture area into space that their layout keeps free. Sample texts passed through
 * designTextLiteral() are looked up as translations.
 */
#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QGridLayout>

#include "drawing.hpp"
#include "gallery_parts.hpp"
#include "kova_design/buttons.hpp"
#include "kova_design/design_gallery.hpp"
#include "kova_design/empty_state_view.hpp"
#include "kova_design/glass.hpp"
#include "kova_design/mascot.hpp"
#include "kova_design/status_dot.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"

namespace kova_design {

SurfaceBox::SurfaceBox(double radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

void SurfaceBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(detail::roundedRect(QRectF(rect()), radius_), Color::kovaSurface.resolve(this));
}

// content must not be null. The section becomes its parent and so deletes it.
GallerySection::GallerySection(const QString& title, QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(12);
  stack->addWidget(new KovaText(title, Font::kovaHeadline(), Color::kovaInk2, this));
  content->setParent(this);
  stack->addWidget(content);
}

SessionBarSample::SessionBarSample(QWidget* parent) : QWidget(parent) {
  setFixedHeight(200);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* bar = new KovaGlassBar(Qt::Horizontal, 2, this);
  // The English titles double as translation keys, so rewording one also detaches it from its
  // existing translations.
  const struct {
    const char* title;
    const char* symbol;
  } buttons[] = {{"Display", "display"},
                 {"Quality", "gauge.with.dots.needle.67percent"},
                 {"Keyboard", "keyboard"},
                 {"Files", "folder"},
                 {"Sound", "speaker.wave.2"}};
  for (const auto& b : buttons) {
    bar->addControl(new KovaButton(designTextLiteral(b.title), QString::fromLatin1(b.symbol)));
  }
  bar->addDivider(20);
  auto* disconnect = new KovaButton(designTextLiteral("Disconnect"), QStringLiteral("xmark"));
  disconnect->setRole(ButtonRole::destructive);
  bar->addControl(disconnect);
  // The bar is in no layout, so nothing else gives it a size. It has to be fitted after all
  // controls are added.
  bar->adjustSize();
  bar_ = bar;
}

// Centres the bar 12 below the top: in a sample 800 wide, a bar 400 wide sits at x = 200. A bar
// wider than the sample gets a negative x and sticks out equally on both sides.
void SessionBarSample::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  bar_->adjustSize();
  bar_->move((width() - bar_->width()) / 2, 12);
}

void SessionBarSample::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The clip gives the picture its rounded corners. The bar is a child widget, so it is painted
  // later and is not cut by this clip.
  painter.setClipPath(detail::roundedRect(QRectF(rect()), 16));
  paintSampleRemotePicture(painter, QRectF(rect()));
}

namespace {

// One device of the sample row: a picture area, the name with a star, the
// detail with a status dot.
class SampleTile : public QWidget {
 public:
  SampleTile(const QString& name, const QString& detail, KovaStatus status, bool selected, bool picture,
             QWidget* parent)
      : QWidget(parent), selected_(selected), picture_(picture) {
    setFixedWidth(250);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(8, 8, 8, 8);
    stack->setSpacing(8);
    // Together with the top margin of 8 this reserves y 8 to 128, the same band that paintEvent()
    // fills. Change the two together, or the picture runs into the name.
    stack->addSpacing(120);  // the picture area, painted below
    auto* nameRow = new QHBoxLayout;
    nameRow->addWidget(new KovaText(name, Font::kovaHeadline(), Color::kovaInk, this));
    nameRow->addStretch(1);
    nameRow->addWidget(new SymbolView(selected ? QStringLiteral("star.fill") : QStringLiteral("star"), 14,
                                      selected ? Color::kovaAccent : Color::kovaInk2, this));
    stack->addLayout(nameRow);
    auto* detailRow = new QHBoxLayout;
    detailRow->addWidget(new KovaText(detail, Font::kovaSubheadline(), Color::kovaInk2, this));
    detailRow->addStretch(1);
    detailRow->addWidget(new StatusDot(status, true, this));
    stack->addLayout(detailRow);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds(rect());
    painter.fillPath(detail::roundedRect(bounds, 16),
                     (selected_ ? Color::kovaAccentSoft : Color::kovaSurface).resolve(this));
    detail::strokeInside(painter, bounds, 16, (selected_ ? Color::kovaAccent : Color::kovaStroke).resolve(this),
                         selected_ ? 2 : 1);
    // With the fixed width of 250 the area is 234 wide and 120 high.
    const QRectF area(8, 8, width() - 16, 120);
    const QPainterPath clip = detail::roundedRect(area, 8);
    painter.fillPath(clip, Color::kovaSurface2.resolve(this));
    // Keeps the clip, and the shift and scale of the picture branch, from reaching any drawing
    // added after the restore.
    painter.save();
    painter.setClipPath(clip);
    if (picture_) {
      // The remote picture laid out at 400 × 200 and scaled by 0.62 about its centre.
      painter.translate(area.center());
      // Moving to the centre first makes the scaling work around it. 400 × 200 becomes 248 × 124,
      // slightly more than the area's 234 × 120, so the picture leaves no bare edge and the clip
      // cuts 7 off each side and 2 off top and bottom.
      painter.scale(0.62, 0.62);
      paintSampleRemotePicture(painter, QRectF(-200, -100, 400, 200));
    } else {
      // The symbol's size follows the large title style, so it changes along with that text size.
      const double side = textStyleSize(TextStyle::largeTitle) * 1.3;
      drawSymbol(painter, QStringLiteral("desktopcomputer"),
                 QRectF(area.center().x() - side / 2, area.center().y() - side / 2, side, side),
                 Color::kovaInk2.resolve(this));
    }
    painter.restore();
  }

 private:
  bool selected_;
  bool picture_;
};

}  // namespace

// Shows three tiles, one for each of the online, connecting and offline states, followed by an
// empty state. Only the first tile is selected, and the last has no picture, so both branches of
// the tile's painting can be seen.
DeviceTileRow::DeviceTileRow(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(16);
  row->addWidget(new SampleTile(QStringLiteral("Studio Mac mini"), QStringLiteral("482 913 577"), KovaStatus::online,
                                true, true, this), 0, Qt::AlignVCenter);
  row->addWidget(new SampleTile(QStringLiteral("Office PC"), QStringLiteral("105 228 931"), KovaStatus::connecting,
                                false, true, this), 0, Qt::AlignVCenter);
  row->addWidget(new SampleTile(QStringLiteral("Render node 3"), QStringLiteral("Last seen yesterday"),
                                KovaStatus::offline, false, false, this), 0, Qt::AlignVCenter);
  auto* box = new SurfaceBox(16, this);
  auto* boxLayout = new QVBoxLayout(box);
  boxLayout->setContentsMargins(0, 0, 0, 0);
  boxLayout->addWidget(new EmptyStateView(Mascot::sleeping, designTextLiteral("No recent sessions"),
                                          designTextLiteral("Devices you connect to show up here."), nullptr,
                                          128, box));
  box->setFixedWidth(280);
  box->setMinimumHeight(230);
  row->addWidget(box);
  // Takes up the spare width, so the tiles and the box stay together on the left.
  row->addStretch(1);
}

MascotGrid::MascotGrid(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  // Runs over the full list of poses, so a pose added to allMascots() shows up here without
  // further changes.
  for (Mascot pose : allMascots()) {
    auto* cell = new QWidget(this);
    auto* stack = new QVBoxLayout(cell);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    stack->addWidget(new MascotView(pose, 128, false, cell), 0, Qt::AlignHCenter);
    stack->addWidget(new KovaText(mascotRawValue(pose), Font::kovaCaption(), Color::kovaInk2, cell), 0,
                     Qt::AlignHCenter);
    cell->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // Equal stretch gives the cells the same share of spare width, whatever the length of their
    // captions.
    row->addWidget(cell, 1);
  }
}

SymbolGrid::SymbolGrid(QWidget* parent) : QWidget(parent) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(14);
  constexpr int columns = 6;
  const QStringList names = symbolNames();
  for (int i = 0; i < names.size(); ++i) {
    auto* cell = new QWidget(this);
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new SymbolView(names[i], 22, Color::kovaInk, cell), 0, Qt::AlignVCenter);
    row->addWidget(new KovaText(names[i], Font::kovaCaption(), Color::kovaInk2, cell), 1, Qt::AlignVCenter);
    // Fills row by row: index 8 lands in row 1, column 2, counting from 0.
    grid->addWidget(cell, i / columns, i % columns);
  }
  // Equal stretch shares spare width evenly, so columns with long symbol names do not take all of
  // it.
  for (int c = 0; c < columns; ++c) grid->setColumnStretch(c, 1);
}

IllustrationRow::IllustrationRow(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(16);
  const struct {
    KovaIllustration art;
    const char* title;
    const char* message;
  } states[] = {
      {KovaIllustration::noDevices, "No devices yet", "Enter the ID shown on the other computer."},
      {KovaIllustration::connectionFailed, "Couldn\u2019t connect", "Check that the other computer is online."},
      {KovaIllustration::offline, "You\u2019re offline", "Orvane Kova reconnects when you\u2019re back."},
  };
  for (const auto& s : states) {
    auto* box = new SurfaceBox(16, this);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    // An illustration takes the other picture branch of EmptyStateView, where 128 gives a width of
    // 281 rather than a square of 128.
    boxLayout->addWidget(new EmptyStateView(s.art, designTextLiteral(s.title), designTextLiteral(s.message),
                                            nullptr, 128, box));
    // A fixed height keeps the boxes level even when one message wraps onto more lines than
    // another.
    box->setFixedHeight(330);
    row->addWidget(box, 1);
  }
}

}  // namespace kova_design
