// The status item's glyph: names per state, one cache entry per state and
// count, the badge cut into the head's corner only where a state has one.
#include "kova_host_ui/menu_bar_label.hpp"

#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtGui/QPainter>

#include "test_application.hpp"

namespace kova_host_ui {
namespace {

using State = kova_host_kit::HostModel::MenuBarState;
using Kind = State::Kind;

QImage drawn(const State& s) {
  QImage image(MenuBarLabel::kWidth * 4, MenuBarLabel::kHeight * 4, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.scale(4, 4);
  MenuBarLabel::draw_icon(p, s);
  p.end();
  return image;
}
// Coverage at a point of the 20 x 18 space.
int alpha(const QImage& image, double x, double y) { return qAlpha(image.pixel(int(x * 4), int(y * 4))); }

TEST(MenuBarLabel, NamesFollowTheState) {
  EXPECT_EQ(MenuBarLabel::accessibility_text({Kind::connected, 1}), QStringLiteral("Orvane Kova Host, 1 connected"));
  EXPECT_EQ(MenuBarLabel::accessibility_text({Kind::connected, 12}), QStringLiteral("Orvane Kova Host, 12 connected"));
  EXPECT_EQ(MenuBarLabel::accessibility_text({Kind::idle, 0}), QStringLiteral("Orvane Kova Host"));
  EXPECT_EQ(MenuBarLabel::accessibility_text({Kind::message, 0}), QStringLiteral("Orvane Kova Host, new chat message"));
  EXPECT_EQ(MenuBarLabel::accessibility_text({Kind::attention, 0}), QStringLiteral("Orvane Kova Host needs attention"));
}

TEST(MenuBarLabel, EachStateAndCountIsCachedOnce) {
  test_application();
  const std::size_t before = MenuBarLabel::cached_count();
  const QIcon two = MenuBarLabel::icon({Kind::connected, 2});
  EXPECT_TRUE(two.isMask());
  EXPECT_EQ(MenuBarLabel::icon({Kind::connected, 2}).cacheKey(), two.cacheKey());
  MenuBarLabel::icon({Kind::connected, 3});
  EXPECT_EQ(MenuBarLabel::cached_count(), before + 2);
}

TEST(MenuBarLabel, FaceAndBadgeFollowTheState) {
  test_application();
  struct Case {
    Kind kind;
    bool solid;  // the head's middle is filled
    bool badge;  // the top right corner is cut and badged
  };
  for (const Case c : {Case{Kind::connected, true, false}, Case{Kind::idle, false, false},
                       Case{Kind::message, true, true}, Case{Kind::attention, false, true}}) {
    const QImage image = drawn({c.kind, 1});
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_GT(alpha(image, 10, 1.8), 0);  // the antenna is whole
    EXPECT_EQ(alpha(image, 5, 11) > 0, c.solid);
    EXPECT_EQ(alpha(image, 8, 11), 255 * !c.solid);  // the eyes: holes in a solid face
    EXPECT_EQ(alpha(image, 16.6, 4.2) > 0, c.badge);  // the badge's middle
    EXPECT_EQ(alpha(image, 15.5, 7.5) > 0, !c.badge);  // the head's corner, cut around the badge
    image.save(QStringLiteral(KOVA_PICTURES_DIR "/menu_bar_label_%1.png").arg(static_cast<int>(c.kind)));
  }
}

}  // namespace
}  // namespace kova_host_ui
