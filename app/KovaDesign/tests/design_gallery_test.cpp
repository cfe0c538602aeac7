#include <gtest/gtest.h>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

#include "kova_design/buttons.hpp"
#include "kova_design/design_gallery.hpp"
#include "kova_design/status_dot.hpp"
#include "test_support.hpp"

namespace kova_design {
namespace {

// Renders the gallery in one appearance, writing the page and each section
// to the build folder.
QImage renderGallery(Appearance appearance, const QString& name, QStringList* warnings) {
  test::WarningCatcher catcher;
  KovaDesignGallery gallery;
  setEnvironmentValue(&gallery, EnvironmentKey::darkAppearance, appearance == Appearance::dark);
  // Still pictures: the mascots rest and the arcs stand.
  setEnvironmentValue(&gallery, EnvironmentKey::reduceMotion, true);
  gallery.resize(gallery.sizeHint());
  const QImage page = test::render(gallery);
  test::writeOutput(page, name);
  const QStringList sections = {"header", "palette", "type-and-controls", "session-bar", "devices", "nixo",
                                 "empty-states"};
  int i = 0;
  for (QWidget* piece : gallery.pieces()) {
    QImage image(piece->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Color::kovaBackground.resolve(appearance));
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
  QWidget* pair = gallery.pieces()[2];
  QImage image(pair->size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Color::kovaBackground.resolve(Appearance::light));
  pair->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_EQ(test::compareWithReference(image, QStringLiteral("gallery-type-and-controls")), QString());
}

}  // namespace
}  // namespace kova_design
