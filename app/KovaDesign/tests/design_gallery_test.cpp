/*
 * Draws the design gallery, its pieces and the symbol table into images and checks the pixels.
 * Gallery and grid get their environment values and their size first, and the picture is taken
 * afterwards, so later settings cannot change what was measured. Some checks read a few chosen
 * pixels, some compare the symbols with one another, and others compare a whole picture with a
 * stored reference.
 */
#include <gtest/gtest.h>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtGui/QPainter>
#include <QtCore/QSet>

#include "kova_design/buttons.hpp"
#include "kova_design/design_gallery.hpp"
#include "kova_design/status_dot.hpp"
#include "kova_design/symbols.hpp"
#include "test_support.hpp"

namespace kova_design {
namespace {

// Renders the gallery in one appearance, writing the page and each section
// to the build folder.
QImage renderGallery(Appearance appearance, const QString& name, QStringList* warnings) {
  // Made before the gallery, so that warnings from its construction are caught along with those
  // from drawing.
  test::WarningCatcher catcher;
  KovaDesignGallery gallery;
  setEnvironmentValue(&gallery, EnvironmentKey::darkAppearance, appearance == Appearance::dark);
  // Still pictures: the mascots rest and the arcs stand.
  setEnvironmentValue(&gallery, EnvironmentKey::reduceMotion, true);
  gallery.resize(gallery.sizeHint());
  const QImage page = test::render(gallery);
  test::writeOutput(page, name);
  const QStringList sections = {"header", "palette", "type-and-controls", "session-bar", "devices", "nixo",
                                 "empty-states", "symbols"};
  int i = 0;
  // Names go by position, so pieces() and the list above must keep the same order. A ninth piece
  // would not fail here: value() past the end gives an empty string, and the file name would just
  // end in the dash.
  for (QWidget* piece : gallery.pieces()) {
    QImage image(piece->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Color::kovaBackground.resolve(appearance));
    // DrawChildren leaves out the piece's own background, so the token filled in above is what
    // shows in the gaps.
    piece->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    test::writeOutput(image, name + QLatin1Char('-') + sections.value(i++));
  }
  *warnings = catcher.warnings();
  return page;
}

TEST(DesignGallery, RendersEveryPieceWithoutWarningsInBothAppearances) {
  for (Appearance appearance : {Appearance::light, Appearance::dark}) {
    QStringList warnings;
    const QString name = appearance == Appearance::dark ? QStringLiteral("gallery-dark") : QStringLiteral("gallery");
    const QImage page = renderGallery(appearance, name, &warnings);
    EXPECT_EQ(page.width(), 1280);
    EXPECT_GT(page.height(), 1000);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
    // The page background is the background token of the appearance.
    EXPECT_EQ(page.pixelColor(4, 4).rgb(), Color::kovaBackground.resolve(appearance).rgb());
  }
}

TEST(DesignGallery, HeaderMarkFollowsTheAppearance) {
  QStringList warnings;
  const QImage light = renderGallery(Appearance::light, QStringLiteral("gallery"), &warnings);
  const QImage dark = renderGallery(Appearance::dark, QStringLiteral("gallery-dark"), &warnings);
  // The middle of the tile's top band: the standard and dark backgrounds differ.
  const QPoint tileTop(48 + 56, 48 + 20);
  // The point is (104, 68). The wide gap between 200 and 90 tolerates small changes of shade,
  // while a mark stuck in one appearance fails one of the two checks.
  EXPECT_GT(light.pixelColor(tileTop).blue(), 200);
  EXPECT_LT(dark.pixelColor(tileTop).blue(), 90);
}

TEST(DesignGallery, OutsideTextIsPlainAndOnlyTheDisabledButtonIgnoresClicks) {
  KovaDesignGallery gallery;
  for (QLabel* label : gallery.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  int disabled = 0;
  for (KovaButton* button : gallery.findChildren<KovaButton*>()) {
    if (!button->isEnabled()) ++disabled;
    button->click();  // every action is empty: nothing happens, nothing fails
  }
  EXPECT_EQ(disabled, 1);
  EXPECT_EQ(gallery.findChildren<StatusDot*>().size(), 4 + 3);
}

TEST(DesignGallery, ControlsMatchTheReference) {
  KovaDesignGallery gallery;
  setEnvironmentValue(&gallery, EnvironmentKey::reduceMotion, true);
  gallery.resize(gallery.sizeHint());
  // Index 2 is the piece renderGallery writes as type-and-controls; a piece put in ahead of it
  // would send the wrong picture to the comparison.
  QWidget* pair = gallery.pieces()[2];
  QImage image(pair->size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Color::kovaBackground.resolve(Appearance::light));
  pair->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_EQ(test::compareWithReference(image, QStringLiteral("gallery-type-and-controls")), QString());
}

// The pixels of one symbol drawn in black on a 48-pixel square.
QImage symbolImage(const QString& name) {
  QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  drawSymbol(painter, name, QRectF(0, 0, 48, 48), Qt::black);
  return image;
}

// Counts pixels with alpha above 64, about a quarter of full, so the faint rim that smoothing
// leaves is not taken for ink.
int inkedPixels(const QImage& image) {
  int inked = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 64 ? 1 : 0;
  }
  return inked;
}

TEST(Symbols, EveryNameOfTheTableIsDrawnAndNoneLooksLikeAnother) {
  const QStringList names = symbolNames();
  ASSERT_GT(names.size(), 50);
  const QImage fallback = symbolImage(QStringLiteral("no.such.symbol"));
  // The unknown name has to be drawn first, since drawing it is what puts it in the list. Exact
  // equality also means that no other unknown name may be listed by then.
  EXPECT_EQ(missingSymbols(), QStringList{QStringLiteral("no.such.symbol")});
  QHash<QByteArray, QString> seen;
  // Adding 11 before dividing rounds the rows up: 51 names give 62 / 12 = 5 rows, a sheet of 672
  // by 280.
  QImage sheet(12 * 56, int((names.size() + 11) / 12) * 56, QImage::Format_ARGB32_Premultiplied);
  sheet.fill(Qt::white);
  QPainter sheetPainter(&sheet);
  int cell = 0;
  for (const QString& name : names) {
    drawSymbol(sheetPainter, name, QRectF((cell % 12) * 56 + 4, (cell / 12) * 56 + 4, 48, 48), Qt::black);
    ++cell;
    SCOPED_TRACE(name.toStdString());
    EXPECT_TRUE(isKnownSymbol(name));
    const QImage image = symbolImage(name);
    // Drawn, within its square, and not the square drawn for unknown names.
    EXPECT_GT(inkedPixels(image), 48 * 48 / 20);
    // In whole numbers the bounds are above 115 and below 2073 of the 2304 pixels.
    EXPECT_LT(inkedPixels(image), 48 * 48 * 9 / 10);
    EXPECT_NE(image, fallback);
    // Tinted: every inked pixel is the colour asked for.
    const QImage red = symbolPixmap(name, QColor(200, 0, 0), 48).toImage();
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 48; ++x) {
        const QColor c = red.pixelColor(x, y);
        // Partly covered pixels are left out: their premultiplied colour is rounded, so red could
        // come back as a value near 200.
        if (c.alpha() == 255) {
          ASSERT_TRUE(c.red() == 200 && c.green() == 0 && c.blue() == 0) << x << "," << y;
        }
      }
    }
    // The raw bytes serve as the key. At 4 bytes a pixel a row takes 192 bytes without padding, so
    // equal pictures give equal keys.
    const QByteArray bytes(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes());
    // Names the table draws alike on purpose (a filled and a plain variant).
    static const QSet<QString> alike = {"bubble.left.and.bubble.right.fill", "display",
                                        "exclamationmark.triangle.fill", "phone.fill", "terminal.fill"};
    // An exempt name must come after its twin in the table, because the name tested second is the
    // one that finds the key taken. Exempt names are still stored below, so a third look-alike is
    // caught.
    if (!alike.contains(name)) {
      EXPECT_FALSE(seen.contains(bytes)) << "draws like " << seen.value(bytes).toStdString();
    }
    seen.insert(bytes, name);
  }
  sheetPainter.end();
  test::writeOutput(sheet, QStringLiteral("symbols-48"));
}

TEST(Symbols, SecondColourFillsTheDiscAndTheGlyphIsCutOutWithoutIt) {
  QImage plain(48, 48, QImage::Format_ARGB32_Premultiplied);
  plain.fill(Qt::transparent);
  // The copy shares its pixels until one of the two is painted on, so drawing on plain leaves this
  // one transparent.
  QImage layered = plain;
  {
    QPainter painter(&plain);
    drawSymbol(painter, QStringLiteral("arrow.up.circle.fill"), QRectF(0, 0, 48, 48), Qt::blue);
  }
  {
    QPainter painter(&layered);
    drawSymbol(painter, QStringLiteral("arrow.up.circle.fill"), QRectF(0, 0, 48, 48), Qt::white, Qt::blue);
  }
  // Inside the disc, the glyph: holes without a second colour, white with one;
  // the rest of the disc is blue either way.
  int holes = 0, white = 0;
  for (int y = 12; y < 36; ++y) {
    for (int x = 12; x < 36; ++x) {
      holes += plain.pixelColor(x, y).alpha() < 40 ? 1 : 0;
      white += layered.pixelColor(x, y) == QColor(Qt::white) ? 1 : 0;
    }
  }
  EXPECT_GT(holes, 20);
  EXPECT_GT(white, 20);
  EXPECT_EQ(plain.pixelColor(24, 4), QColor(Qt::blue));
  EXPECT_EQ(layered.pixelColor(24, 4), QColor(Qt::blue));
}

TEST(Symbols, MatchTheReferenceInBothAppearances) {
  for (Appearance appearance : {Appearance::light, Appearance::dark}) {
    SymbolGrid grid;
    setEnvironmentValue(&grid, EnvironmentKey::darkAppearance, appearance == Appearance::dark);
    grid.setFixedWidth(1184);
    // expandedTo() takes the larger value in each direction: at least 1184 wide, and as high as
    // the hint says.
    grid.resize(grid.sizeHint().expandedTo(QSize(1184, 0)));
    QImage image(grid.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Color::kovaBackground.resolve(appearance));
    grid.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const QString name = appearance == Appearance::dark ? QStringLiteral("symbols-dark") : QStringLiteral("symbols");
    test::writeOutput(image, name);
    EXPECT_EQ(test::compareWithReference(image, name), QString());
  }
}

}  // namespace
}  // namespace kova_design
