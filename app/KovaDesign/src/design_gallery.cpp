/*
 * Builds one fixed-width page that shows the design system's pieces: header, palette, type,
 * controls and several sample sections. Free functions build some of the content as widgets
 * without a parent; the constructor collects the pieces in pieces_, takes them over and stacks
 * them in that order. The small widget classes draw themselves and resolve their colours while
 * painting, so a repaint follows the current appearance. The page's height is derived from its
 * layout for the fixed width.
 */
#include "kova_design/design_gallery.hpp"

#include <QtGui/QPainter>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QToolButton>

#include "drawing.hpp"
#include "gallery_parts.hpp"
#include "kova_design/app_icon_mark.hpp"
#include "kova_design/buttons.hpp"
#include "kova_design/mascot.hpp"
#include "kova_design/section_header.hpp"
#include "kova_design/shortcut_hint.hpp"
#include "kova_design/status_dot.hpp"
#include "kova_design/text.hpp"

namespace kova_design {
namespace {

// The icon mark of the current appearance: dark in the dark one.
class HeaderMark : public QWidget {
 public:
  explicit HeaderMark(QWidget* parent) : QWidget(parent) { setFixedSize(112, 112); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // The variant is chosen on each paint rather than stored, so no state has to be updated when
    // the appearance changes.
    const bool dark = environment(this).appearance == Appearance::dark;
    AppIconMark::paint(painter, QRectF(rect()), dark ? AppIconMark::Variant::dark : AppIconMark::Variant::standard,
                       true);
  }
};

// Returns a widget without a parent; the caller has to take it over, which the gallery's
// constructor does with setParent().
QWidget* galleryHeader() {
  auto* header = new QWidget;
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(24);
  row->addWidget(new HeaderMark(header), 0, Qt::AlignVCenter);
  auto* textBlock = new QWidget(header);
  auto* texts = new QVBoxLayout(textBlock);
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(4);
  texts->addWidget(new KovaText(QStringLiteral("Orvane Kova"), Font::kovaLargeTitleBold(), Color::kovaInk, textBlock));
  texts->addWidget(new KovaText(designTextLiteral("Calm \u00B7 Precise \u00B7 Alive \u2014 minimal base, one Iris accent"),
                                Font::kovaBody(), Color::kovaInk2, textBlock));
  row->addWidget(textBlock, 0, Qt::AlignVCenter);
  // The stretch sits between the texts and the mascot and so pushes the mascot to the far edge.
  row->addStretch(1);
  row->addWidget(new MascotView(Mascot::waving, 120, false, header), 0, Qt::AlignVCenter);
  return header;
}

// One palette swatch: the colour, its name and its code, all resolved when
// drawn so the appearance can change under it.
class Swatch : public QWidget {
 public:
  Swatch(const QString& name, ColorToken color, QWidget* parent) : QWidget(parent), name_(name), color_(color) {
    setMinimumWidth(10);
    // paintEvent() steps through the same sum, so the two must change together. With line heights
    // of 15 for the name and 14 for the code, the name starts at 60, the code at 79, and the
    // height is 93.
    setFixedHeight(56 + 4 + lineHeight(nameFont()) + 4 + lineHeight(codeFont()));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF chip(0, 0, width(), 56);
    const QColor color = color_.resolve(this);
    painter.fillPath(detail::roundedRect(chip, 10), color);
    // Outlines the chip so that a colour close to the page background still shows its edge.
    detail::strokeInside(painter, chip, 10, Color::kovaStroke.resolve(this), 1);
    double y = 56 + 4;
    painter.setFont(nameFont());
    painter.setPen(Color::kovaInk.resolve(this));
    painter.drawText(QRectF(0, y, width(), lineHeight(nameFont())), Qt::AlignLeft | Qt::AlignVCenter, name_);
    y += lineHeight(nameFont()) + 4;
    painter.setFont(codeFont());
    painter.setPen(Color::kovaInk2.resolve(this));
    // The code is made from the colour resolved above for the chip, so the two agree in either
    // appearance.
    painter.drawText(QRectF(0, y, width(), lineHeight(codeFont())), Qt::AlignLeft | Qt::AlignVCenter,
                     colorCode(color));
  }

 private:
  static QFont nameFont() { return withWeight(Font::kovaCaption(), QFont::DemiBold); }
  static QFont codeFont() { return systemFont(TextStyle::caption, QFont::Normal, true); }
  static int lineHeight(const QFont& font) { return QFontMetrics(font).height(); }

  QString name_;
  ColorToken color_;
};

QWidget* paletteGrid() {
  const std::pair<const char*, ColorToken> colors[] = {
      {"background", Color::kovaBackground}, {"surface", Color::kovaSurface}, {"surface2", Color::kovaSurface2},
      {"stroke", Color::kovaStroke},         {"border", Color::kovaBorder},   {"ink", Color::kovaInk},
      {"ink2", Color::kovaInk2},             {"accent", Color::kovaAccent},   {"onAccent", Color::kovaOnAccent},
      {"accentSoft", Color::kovaAccentSoft}, {"tint", Color::kovaTint},       {"success", Color::kovaSuccess},
      {"warning", Color::kovaWarning},       {"danger", Color::kovaDanger},   {"onDanger", Color::kovaOnDanger},
  };
  auto* grid = new QWidget;
  auto* layout = new QGridLayout(grid);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setHorizontalSpacing(12);
  layout->setVerticalSpacing(12);
  int i = 0;
  for (const auto& [name, color] : colors) {
    // Eight to a row: index 7 ends the first row, and index 9 lands in row 1, column 1. The 15
    // colours fill one row and seven cells of the next.
    layout->addWidget(new Swatch(QString::fromLatin1(name), color, grid), i / 8, i % 8);
    ++i;
  }
  // Equal stretch keeps the eight columns the same width, including the last, which the second row
  // leaves empty.
  for (int c = 0; c < 8; ++c) layout->setColumnStretch(c, 1);
  return grid;
}

QWidget* typeSamples() {
  auto* samples = new QWidget;
  // A fixed width keeps this column steady, so the controls beside it, added with stretch 1, take
  // what remains of the page.
  samples->setFixedWidth(520);
  auto* stack = new QVBoxLayout(samples);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(8);
  stack->addWidget(new KovaText(designTextLiteral("Devices"), Font::kovaLargeTitleBold(), Color::kovaInk, samples));
  stack->addWidget(
      new KovaText(designTextLiteral("Waiting for approval"), Font::kovaTitle2Semibold(), Color::kovaInk, samples));
  // Sample data such as this device name, the ID and the figures below is not passed through
  // designTextLiteral(), unlike the interface texts.
  stack->addWidget(new KovaText(QStringLiteral("Studio Mac mini"), Font::kovaHeadline(), Color::kovaInk, samples));
  stack->addWidget(new KovaText(designTextLiteral("Ask the person at the other computer to accept."),
                                Font::kovaBody(), Color::kovaInk, samples));
  stack->addWidget(new KovaText(designTextLiteral("Last seen 5 min ago \u00B7 macOS 15"), Font::kovaSubheadline(),
                                Color::kovaInk2, samples));
  stack->addWidget(kovaIDText(QStringLiteral("482913577"), Font::kovaTitle3MonoMedium(), samples));
  stack->addWidget(new KovaText(QStringLiteral("60 fps \u00B7 18 ms \u00B7 12.4 Mb/s"), Font::kovaCalloutMono(),
                                Color::kovaInk2, samples));
  return samples;
}

// The trailing "See all" of the section header sample: a plain text button.
class PlainLinkButton : public QToolButton {
 public:
  PlainLinkButton(const QString& title, QWidget* parent) : QToolButton(parent) {
    setText(title);
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  // Replaces the tool button's own painting altogether, so no frame, background, hover or pressed
  // look is drawn.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(Color::kovaAccent.resolve(this));
    painter.drawText(rect(), Qt::AlignCenter, text());
  }
  QSize sizeHint() const override {
    // Sized to the bare text with 4 of extra width and 2 of extra height, since there is no frame
    // or icon to make room for: a text 50 wide and 16 high asks for 54 by 18.
    QFontMetrics metrics(font());
    return QSize(metrics.horizontalAdvance(text()) + 4, metrics.height() + 2);
  }
};

QWidget* controlSamples() {
  auto* samples = new QWidget;
  auto* stack = new QVBoxLayout(samples);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(16);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addWidget(new KovaButton(designTextLiteral("Connect"), KovaButton::Style::primary, samples));
  buttons->addWidget(new KovaButton(designTextLiteral("Cancel"), KovaButton::Style::secondary, samples));
  auto* disconnect = new KovaButton(designTextLiteral("Disconnect"), KovaButton::Style::primary, samples);
  // The style stays primary here; the role alone marks the button as destructive.
  disconnect->setRole(ButtonRole::destructive);
  buttons->addWidget(disconnect);
  // Same title and style as the first button, so the two differ only in being enabled.
  auto* disabled = new KovaButton(designTextLiteral("Connect"), KovaButton::Style::primary, samples);
  disabled->setEnabled(false);
  buttons->addWidget(disabled);
  buttons->addStretch(1);
  stack->addLayout(buttons);

  auto* dots = new QHBoxLayout;
  dots->setSpacing(24);
  // Taken from allStatuses(), so a status added there turns up here without a change.
  for (KovaStatus status : allStatuses()) dots->addWidget(new StatusDot(status, true, samples));
  dots->addStretch(1);
  stack->addLayout(dots);

  auto* hints = new QHBoxLayout;
  hints->setSpacing(16);
  hints->addWidget(new ShortcutHint(KeyboardShortcut{Qt::Key_K, {}, KeyboardShortcut::command}, samples));
  hints->addWidget(new ShortcutHint(
      KeyboardShortcut{Qt::Key_Return, {}, KeyboardShortcut::shift | KeyboardShortcut::command}, samples));
  hints->addWidget(new ShortcutHint(QStringList{QStringLiteral("Ctrl"), QStringLiteral("Alt"), QStringLiteral("Del")},
                                    samples));
  hints->addStretch(1);
  stack->addLayout(hints);

  auto* box = new SurfaceBox(10, samples);
  auto* boxLayout = new QHBoxLayout(box);
  boxLayout->setContentsMargins(12, 0, 12, 0);
  boxLayout->addWidget(
      new KovaSectionHeader(designTextLiteral("Favourites"), 4, new PlainLinkButton(designTextLiteral("See all"), nullptr), box));
  stack->addWidget(box);
  stack->addStretch(1);
  return samples;
}

}  // namespace

KovaDesignGallery::KovaDesignGallery(QWidget* parent) : QWidget(parent) {
  setFixedWidth(1280);
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(48, 48, 48, 48);
  page->setSpacing(32);

  pieces_ << galleryHeader();
  pieces_ << new GallerySection(designTextLiteral("Palette"), paletteGrid());
  auto* typeAndControls = new QWidget;
  auto* pair = new QHBoxLayout(typeAndControls);
  pair->setContentsMargins(0, 0, 0, 0);
  pair->setSpacing(32);
  // Of the 1280, the margins take 96 and the spacing 32, leaving 1152 for the two sections; the
  // stretch of 1 gives the surplus to the controls. Top alignment keeps both headings level when
  // the heights differ.
  pair->addWidget(new GallerySection(designTextLiteral("Type"), typeSamples()), 0, Qt::AlignTop);
  pair->addWidget(new GallerySection(designTextLiteral("Controls"), controlSamples()), 1, Qt::AlignTop);
  pieces_ << typeAndControls;
  pieces_ << new GallerySection(designTextLiteral("Session bar on a remote picture"), new SessionBarSample);
  pieces_ << new GallerySection(designTextLiteral("Devices"), new DeviceTileRow);
  pieces_ << new GallerySection(designTextLiteral("Nixo"), new MascotGrid);
  pieces_ << new GallerySection(designTextLiteral("Empty states"), new IllustrationRow);
  pieces_ << new GallerySection(designTextLiteral("Symbols"), new SymbolGrid);
  for (QWidget* piece : pieces_) {
    // Gives the page ownership of each piece, so the pieces are deleted together with it.
    piece->setParent(this);
    page->addWidget(piece);
  }
  page->addStretch(1);
}

QSize KovaDesignGallery::sizeHint() const {
  // Wrapping texts need the height for the page's fixed width.
  const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(1280) : layout()->totalSizeHint().height();
  // The larger of the two heights wins, so neither estimate cuts the page short: 2100 for the
  // fixed width against a plain hint of 2000 gives 2100. The 1280 used here must match the width
  // set in the constructor, which also installs the layout this method relies on.
  return QSize(1280, std::max(height, layout()->totalSizeHint().height()));
}

void KovaDesignGallery::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Without this fill the gaps between the pieces would show whatever the parent or the style
  // paints there.
  painter.fillRect(rect(), Color::kovaBackground.resolve(this));
}

}  // namespace kova_design
