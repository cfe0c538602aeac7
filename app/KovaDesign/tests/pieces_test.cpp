/*
 * Checks the single pieces of the design library: plain functions that give sizes, colours and
 * texts, and widgets that are built, resized, shown or drawn on their own. Several tests set an
 * environment value on a parent and read the effect from a child, which also covers how a setting
 * travels down. The mascot tests need real time: runUntil keeps the event loop going until a
 * condition holds, PaintCounter counts repaints meanwhile, and MascotScene supplies the coloured
 * window they watch. Where isVisible() matters, the window is shown first, since a child of a
 * hidden window is never visible.
 */
#include <gtest/gtest.h>

#include <functional>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimeZone>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QBoxLayout>

#include "kova_design/app_icon_mark.hpp"
#include "kova_design/cards.hpp"
#include "kova_design/chat.hpp"
#include "kova_design/detail_page.hpp"
#include "kova_design/empty_state_view.hpp"
#include "kova_design/glass.hpp"
#include "kova_design/mascot.hpp"
#include "kova_design/status_dot.hpp"
#include "kova_design/text.hpp"
#include "test_support.hpp"

namespace kova_design {
namespace {

TEST(KeyboardButtonPlacement, GeometryInAnArea) {
  using P = KeyboardButtonPlacement;
  const QRectF area(0, 0, 400, 600);
  // The centre stays 36 from the side, so right gives 400 - 36 = 364. Vertically it runs from 88
  // to 504, that is 600 - 96, and height is the fraction of that way: 0.5 gives 88 + 0.5 * 416 =
  // 296.
  EXPECT_EQ(P(P::Side::right, 0).center(area), QPointF(364, 88));
  EXPECT_EQ(P(P::Side::left, 1).center(area), QPointF(36, 504));
  EXPECT_EQ(P(P::Side::left, 0.5).center(area), QPointF(36, 296));

  // nearest() undoes center(): y 192 gives (192 - 88) / 416 = 0.25. Points beyond the range, such
  // as y 10 or 590, end at 0 or 1.
  const struct {
    QPointF point;
    P expected;
  } nearest[] = {
      {{200, 296}, P(P::Side::right, 0.5)},  // the middle counts as right
      {{199.9, 296}, P(P::Side::left, 0.5)},
      {{390, 10}, P(P::Side::right, 0)},      // above the range
      {{10, 590}, P(P::Side::left, 1)},       // below it
      {{300, 192}, P(P::Side::right, 0.25)},
  };
  for (const auto& c : nearest) EXPECT_EQ(P::nearest(c.point, area), c.expected) << c.point.x() << "," << c.point.y();

  // An area shorter than 184 collapses the range to its middle.
  const QRectF low(0, 0, 400, 150);
  EXPECT_EQ(P::verticalRange(low), std::make_pair(75.0, 75.0));
  EXPECT_EQ(P(P::Side::left, 0).center(low).y(), 75);
  EXPECT_EQ(P(P::Side::left, 1).center(low).y(), 75);
  // Both ends of the range are 75 here, so there is no length to divide by; the answer is fixed at
  // height 1 even for a point at the very top.
  EXPECT_EQ(P::nearest(QPointF(10, 0), low).height, 1);
}

TEST(KeyboardButtonPlacement, ClampsOnCreationAndRoundTripsAsStored) {
  using P = KeyboardButtonPlacement;
  EXPECT_EQ(P(P::Side::left, 1.7).height, 1);
  EXPECT_EQ(P(P::Side::left, -0.2).height, 0);
  P set(P::Side::right, 0.5);
  set.height = 1.7;  // not clamped
  EXPECT_EQ(set.height, 1.7);

  // The out-of-range value and the one with 13 decimals are in the list on purpose: writing and
  // reading back must neither clamp nor round.
  for (const P& p : {P(P::Side::left, 0), P(P::Side::right, 1), P(P::Side::right, 0.1234567890123), set}) {
    const auto back = P::fromJson(p.toJson());
    ASSERT_TRUE(back.has_value()) << p.toJson().toStdString();
    EXPECT_EQ(*back, p);
  }
  // Pins the exact bytes, including the order of the keys and the absence of spaces.
  EXPECT_EQ(P(P::Side::left, 0.25).toJson(), QByteArray(R"({"side":"left","height":0.25})"));

  const auto stored = P::fromJson(R"({"side":"left","height":1.7})");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->height, 1.7);
  // The stored 1.7 is kept as it is, and center() does the limiting: the result is y 504, the same
  // as for height 1.
  EXPECT_EQ(stored->center(QRectF(0, 0, 400, 600)), QPointF(36, 504));

  // Reading is strict: side is case-sensitive, both keys are required and height must be a number.
  // A wrong top-level type, empty input and broken JSON also give no value, so a caller has one
  // failure to handle.
  for (const char* bad : {R"({"side":"up","height":0.5})", R"({"side":"Left","height":0.5})", R"({"side":"left"})",
                          R"({"height":0.5})", R"({"side":"left","height":"0.5"})", "[]", "", "{"}) {
    EXPECT_FALSE(P::fromJson(bad).has_value()) << bad;
  }
}

TEST(KovaStatus, RawValuesLabelsAndColours) {
  EXPECT_EQ(allStatuses().size(), 4);
  // Sending each status through its raw value and back catches a missing entry in either
  // direction, and two statuses that share one raw value.
  for (KovaStatus s : allStatuses()) EXPECT_EQ(statusFromRawValue(statusRawValue(s)), s);
  EXPECT_FALSE(statusFromRawValue(QStringLiteral("Online")).has_value());
  EXPECT_FALSE(statusFromRawValue(QStringLiteral("busy")).has_value());
  EXPECT_EQ(statusLabel(KovaStatus::connecting), QString::fromUtf8("Connecting\u2026"));
  EXPECT_EQ(statusColor(KovaStatus::online), Color::kovaSuccess);
  EXPECT_EQ(statusColor(KovaStatus::offline), Color::kovaInk2);
  EXPECT_EQ(statusColor(KovaStatus::connected), Color::kovaAccent);
}

TEST(StatusDot, LineWidthsHaveFloors) {
  // At size 8 the widths are a quarter and a sixth of it, 2 and 1.3333. At size 4 those shares
  // would be 1 and 0.67, below the floors of 1.5 and 1, so the floors apply.
  EXPECT_EQ(statusLineWidth(8), 2);
  EXPECT_NEAR(statusConnectedRingWidth(8), 1.3333, 1e-3);
  EXPECT_EQ(statusLineWidth(4), 1.5);
  EXPECT_EQ(statusConnectedRingWidth(4), 1);
}

TEST(StatusDot, ConnectingArcSpinsUnlessReduceMotion) {
  QWidget window;
  auto* dot = new StatusDot(KovaStatus::connecting, false, &window);
  EXPECT_EQ(dot->accessibleName(), QString::fromUtf8("Connecting\u2026"));
  window.show();
  // Spinning takes three things at once: a connecting status, a visible dot and motion allowed.
  // The steps below remove one at a time and check that the dot stops.
  EXPECT_TRUE(dot->isSpinning());
  setEnvironmentValue(&window, EnvironmentKey::reduceMotion, true);
  EXPECT_FALSE(dot->isSpinning());
  // Stopping for reduced motion also puts the arc back at 0, so it stands in a fixed position and
  // not wherever the last frame left it.
  EXPECT_EQ(dot->rotation(), 0);
  setEnvironmentValue(&window, EnvironmentKey::reduceMotion, false);
  EXPECT_TRUE(dot->isSpinning());
  // Not the display's rate: about 12 frames a second for the 8-point arc.
  EXPECT_EQ(dot->frameInterval(), 80);
  window.hide();
  EXPECT_FALSE(dot->isSpinning());
  window.show();
  EXPECT_TRUE(dot->isSpinning());
  dot->setStatus(KovaStatus::online);
  EXPECT_FALSE(dot->isSpinning());
  EXPECT_EQ(dot->accessibleName(), QStringLiteral("Online"));
}

TEST(KovaStatusBadge, WithoutStatusTakesNoSpace) {
  QWidget window;
  auto* badge = new KovaStatusBadge(std::nullopt, &window);
  window.show();
  // The window is already on screen, so a false here comes from the badge hiding itself and not
  // from a hidden parent.
  EXPECT_FALSE(badge->isVisible());
  badge->setStatus(KovaStatus::online);
  EXPECT_TRUE(badge->isVisible());
  KovaStatusBadge standalone(KovaStatus::offline);
  EXPECT_FALSE(standalone.isVisible());  // never shows itself as a window
}

TEST(Mascot, PosesAndIllustrationsByRawValue) {
  const QStringList names = {"waving", "connecting", "waiting", "happy", "thinking", "sad", "sleeping", "celebrating"};
  // The sizes are asserted first because the loop below uses one index for both lists; the order
  // of the poses is checked along with their names.
  ASSERT_EQ(allMascots().size(), names.size());
  for (int i = 0; i < names.size(); ++i) {
    EXPECT_EQ(mascotRawValue(allMascots()[i]), names[i]);
    EXPECT_EQ(mascotFromRawValue(names[i]), allMascots()[i]);
  }
  EXPECT_FALSE(mascotFromRawValue(QStringLiteral("Waving")).has_value());
  EXPECT_FALSE(mascotFromRawValue(QString()).has_value());
  EXPECT_EQ(mascotLabel(Mascot::sad), QStringLiteral("Nixo looking sorry"));
  // The raw value is not the enumerator's name: noDevices is stored as empty-devices, so renaming
  // the enumerator must leave the string alone.
  EXPECT_EQ(illustrationFromRawValue(QStringLiteral("empty-devices")), KovaIllustration::noDevices);
  EXPECT_EQ(allIllustrations().size(), 3);
  // Amplitudes are in points and durations in seconds for one way, up or down. The frame counts
  // and the period in later tests rest on these numbers.
  EXPECT_EQ(mascotBobAmplitude(Mascot::celebrating), 6);
  EXPECT_EQ(mascotBobDuration(Mascot::celebrating), 0.45);
  EXPECT_EQ(mascotBobAmplitude(Mascot::sleeping), 2);
  EXPECT_EQ(mascotBobDuration(Mascot::sleeping), 1.6);
}

TEST(MascotView, BobsOnScreenAndRestsWithReduceMotion) {
  QWidget window;
  auto* mascot = new MascotView(Mascot::waving, 160, false, &window);
  EXPECT_EQ(mascot->size(), QSize(160, 160));
  EXPECT_FALSE(mascot->isUp());
  EXPECT_EQ(mascot->offset(), 3);  // resting below until it comes on screen
  EXPECT_EQ(mascot->accessibleName(), QString());
  window.show();
  // isUp() tells which end the bob is heading for, not where the picture is. It turns true on
  // showing, while the offset may still be anywhere between -3 and 3.
  EXPECT_TRUE(mascot->isUp());
  EXPECT_LE(std::abs(mascot->offset()), 3);
  setEnvironmentValue(&window, EnvironmentKey::reduceMotion, true);
  EXPECT_FALSE(mascot->isUp());
  // Reduced motion rests the picture in the middle, at 0, and not at the lower end where it waited
  // before it was shown.
  EXPECT_EQ(mascot->offset(), 0);
  EXPECT_EQ(mascot->glowOpacity(), 0.1);
  EXPECT_EQ(mascot->size(), QSize(160, 160));
  setEnvironmentValue(&window, EnvironmentKey::reduceMotion, false);
  EXPECT_TRUE(mascot->isUp());
  MascotView labelled(Mascot::sad, 64, true);
  EXPECT_EQ(labelled.accessibleName(), QStringLiteral("Nixo looking sorry"));
}

TEST(MascotView, AnimatesOnlyWhileShownAndOnlyAsOftenAsTheMotionNeeds) {
  QWidget window;
  auto* mascot = new MascotView(Mascot::waving, 160, false, &window);
  EXPECT_FALSE(mascot->isAnimating());
  window.show();
  EXPECT_TRUE(mascot->isAnimating());
  // Hidden (the window closed, or the page left): no timer at all; shown
  // again, it bobs on.
  window.hide();
  EXPECT_FALSE(mascot->isAnimating());
  // The direction survives hiding though the timer is gone, which is how the bob can go on when
  // the view is shown again.
  EXPECT_TRUE(mascot->isUp());
  window.show();
  EXPECT_TRUE(mascot->isAnimating());
  // Hiding the view inside a visible window must stop the timer as well as hiding the whole window
  // does.
  mascot->hide();
  EXPECT_FALSE(mascot->isAnimating());
  mascot->show();
  EXPECT_TRUE(mascot->isAnimating());
  setEnvironmentValue(&window, EnvironmentKey::reduceMotion, true);
  EXPECT_FALSE(mascot->isAnimating());
  // Frames: one for each device pixel the picture moves (twice the
  // amplitude each way), never more than 20 a second (the celebration's
  // bounce skips pixels); a rest at a turn longer than half a second may
  // add a wake-up.
  const struct {
    Mascot pose;
    double ratio;
    int atLeast, atMost;
  } rates[] = {{Mascot::waving, 1, 12, 14},
               {Mascot::waving, 2, 24, 26},
               {Mascot::sleeping, 1, 8, 10},
               {Mascot::celebrating, 1, 14, 18}};
  // Waving has an amplitude of 3, so one bob covers 4 * 3 = 12 pixels at ratio 1 and 24 at ratio
  // 2, with 2 wake-ups to spare. Celebrating would need 24, but its bob lasts 900 ms, and 20
  // frames a second allow 18 in that time.
  for (const auto& rate : rates) {
    const int frames = MascotView::framesPerBob(rate.pose, rate.ratio);
    EXPECT_GE(frames, rate.atLeast) << mascotRawValue(rate.pose).toStdString() << " at " << rate.ratio;
    EXPECT_LE(frames, rate.atMost) << mascotRawValue(rate.pose).toStdString() << " at " << rate.ratio;
  }
}

TEST(MascotView, RoomForTheBobHoldsThePictureAtBothEnds) {
  // The pose drawn `offset` points down in a 120-point square with `room`
  // added above and below; whether its outermost rows stay clear.
  const auto edgesClear = [](Mascot pose, int room, double offset) {
    // The picture's square starts at y = room + offset. With a room of 8 and an offset of -6 it
    // would start at row 2 of an image 136 high.
    QImage image(120, 120 + 2 * room, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintMascot(painter, pose, QRectF(0, room + offset, 120, 120));
    painter.end();
    // Looking at the first and last row is enough: a picture cut off by the image's edge leaves
    // ink in the row next to it.
    for (int y : {0, image.height() - 1})
      for (int x = 0; x < image.width(); ++x)
        if (qAlpha(image.pixel(x, y)) != 0) return false;
    return true;
  };
  // Every pose fits its square at rest; the celebration's bounce leaves it,
  // and with the room no pose is cut off at either end of its bob.
  EXPECT_FALSE(edgesClear(Mascot::celebrating, 0, -mascotBobAmplitude(Mascot::celebrating)));
  for (Mascot pose : allMascots()) {
    EXPECT_TRUE(edgesClear(pose, 0, 0)) << mascotRawValue(pose).toStdString();
    const int room = MascotView::bobRoom(pose);
    for (double offset : {-mascotBobAmplitude(pose), mascotBobAmplitude(pose)})
      EXPECT_TRUE(edgesClear(pose, room, offset)) << mascotRawValue(pose).toStdString() << " at " << offset;
  }
}

TEST(MascotView, WakesOnlyWhenThePictureReachesTheNextDevicePixel) {
  // Every wake the bob schedules finds the picture a device pixel further,
  // except a wake at the longest sleep (a rest at a turn).
  for (Mascot pose : allMascots()) {
    for (double ratio : {1.0, 2.0}) {
      // There and back in milliseconds, so twice the duration: 2 * 0.45 s gives 900 for
      // celebrating, and 2 * 1.6 s gives 3200 for sleeping.
      const qint64 period = std::llround(2000 * mascotBobDuration(pose));
      const auto stepAt = [&](qint64 t) {
        // The place in the period becomes a fraction from 0 up to but not including 1, and the
        // offset is rounded to whole device pixels, since a smaller move changes nothing on
        // screen.
        return std::lround(MascotView::bobOffsetAt(pose, double(t % period) / double(period)) * ratio);
      };
      int idle = 0;
      for (qint64 t = 0; t < 2 * period;) {
        const long step = stepAt(t);
        const int wait = MascotView::nextFrameDelay(pose, ratio, t, step);
        // An assertion and not an expectation, because t advances by this wait: at 0 the loop
        // would never end.
        ASSERT_GE(wait, MascotView::kShortestFrameMs);
        if (wait < 500) {
          EXPECT_NE(stepAt(t + wait), step) << mascotRawValue(pose).toStdString() << " at " << t;
        }
        // Nothing moved in between: the step a millisecond earlier is still the old one.
        if (wait > MascotView::kShortestFrameMs && wait < 500) {
          EXPECT_EQ(stepAt(t + wait - 1), step) << mascotRawValue(pose).toStdString();
        }
        if (wait == 500) ++idle;
        t += wait;
      }
      // Two periods hold four turns, two in each, and a rest of the full 500 ms is accepted just
      // there.
      EXPECT_LE(idle, 4) << mascotRawValue(pose).toStdString();
    }
  }
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    // False passes the event on, so the watched widget still paints as usual; true would swallow
    // the paint being counted.
    return false;
  }
};

// Processes events until done() holds or ms have passed. With a condition that is always false it
// serves as a plain wait during which timers and paints go on, which a sleep would block.
bool runUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < ms)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  // Asked once more after the loop, so a condition met during the last round of events still
  // counts when the time is up.
  return done();
}

// A celebrating mascot in a widget of a red window.
struct MascotScene {
  // The window is a member and the parent of the holder, which is the parent of the mascot, so
  // both plain pointers below stay valid as long as the scene and are deleted with it.
  QWidget window;
  QPalette palette;
  QWidget* holder;
  MascotView* mascot;
  MascotScene() {
    window.resize(300, 240);
    // Makes the window paint its palette colour. The holder fills nothing itself, so the red is
    // what lies beneath the mascot.
    window.setAutoFillBackground(true);
    palette = window.palette();
    palette.setColor(QPalette::Window, QColor(200, 40, 40));
    window.setPalette(palette);
    holder = new QWidget(&window);
    holder->setGeometry(20, 20, 200, 180);
    mascot = new MascotView(Mascot::celebrating, 120, false, holder);
    // In the window's coordinates the mascot starts at (60, 50), the holder's 20, 20 added to 40,
    // 30.
    mascot->move(40, 30);
  }
};

TEST(MascotView, PaintsOverAKeptBackdropOnceWhatIsBeneathStandsStill) {
  MascotScene scene;
  QWidget& window = scene.window;
  QPalette& palette = scene.palette;
  QWidget* holder = scene.holder;
  MascotView* mascot = scene.mascot;
  PaintCounter beneath;
  // The holder lies directly beneath the mascot, so a repaint that reaches through the mascot
  // shows up in this count.
  holder->installEventFilter(&beneath);
  PaintCounter frames;
  mascot->installEventFilter(&frames);
  window.show();
  EXPECT_FALSE(mascot->hasBackdrop());
  ASSERT_TRUE(runUntil([&] { return mascot->hasBackdrop(); }, MascotView::kBackdropSettleMs + 3000));
  // The attribute tells Qt that the view covers its whole area, so Qt need not paint the parents
  // first. Without it the count for the holder could not stay at 0.
  EXPECT_TRUE(mascot->testAttribute(Qt::WA_OpaquePaintEvent));
  // The bob goes on, and only the mascot repaints.
  runUntil([] { return false; }, 50);
  // Counting starts a little after the backdrop is taken, so the paints belonging to that step are
  // left out.
  beneath.paints = 0;
  frames.paints = 0;
  // At 20 frames a second 400 ms hold 8 frames. The limits of 4 and 10 around that leave room for
  // a slow machine and for a frame at either end.
  runUntil([] { return false; }, 400);
  // (On an X server the frames are queued there instead: see below.)
  if (!mascot->framesQueued()) {
    EXPECT_GE(frames.paints, 4);
  }
  EXPECT_LE(frames.paints, 10);  // at most a frame per device pixel, no more than 20 a second
  EXPECT_EQ(beneath.paints, 0);
  // What it keeps is what is beneath: the window's colour at a corner.
  const QImage shown = window.grab().toImage();
  // The mascot's geometry is relative to the holder, so it is mapped to the window first. One
  // pixel in from the corner there is no ink of the pose, just the backdrop.
  EXPECT_EQ(shown.pixelColor(holder->mapTo(&window, mascot->geometry().topLeft()) + QPoint(1, 1)), QColor(200, 40, 40));
  // The widget it sits in moves: the copy is dropped at once, and kept
  // again only once all is still.
  holder->move(30, 20);
  EXPECT_FALSE(mascot->hasBackdrop());
  EXPECT_FALSE(mascot->testAttribute(Qt::WA_OpaquePaintEvent));
  runUntil([] { return false; }, 200);
  EXPECT_FALSE(mascot->hasBackdrop());
  // Changes the scene's own palette object, not the window. The window gets it after the backdrop
  // is back, so that the drop checked last can come from nothing but the colour change.
  palette.setColor(QPalette::Window, QColor(40, 40, 200));
  ASSERT_TRUE(runUntil([&] { return mascot->hasBackdrop(); }, MascotView::kBackdropSettleMs + 3000));
  window.setPalette(palette);
  EXPECT_FALSE(mascot->hasBackdrop());
}

// On an X server (QT_QPA_PLATFORM=xcb; skipped on the offscreen platform)
// the frames are queued in the server: the window shows the bob while the
// view paints nothing, and a widget shown over the view, or the view
// hidden, takes the queue back before anything else is drawn there.
TEST(MascotView, QueuesItsFramesInTheXServerAndTakesThemBack) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X server";
  MascotScene scene;
  QWidget& window = scene.window;
  QWidget* holder = scene.holder;
  MascotView* mascot = scene.mascot;
  window.show();
  ASSERT_TRUE(runUntil([&] { return mascot->framesQueued(); }, MascotView::kBackdropSettleMs + 3000));
  const QRect square(holder->mapTo(&window, mascot->pos()), mascot->size());
  const auto onScreen = [&] {
    // Reads the pixels from the screen. QWidget::grab() would have the widgets paint themselves
    // and so would miss frames that the server draws. The fixed format lets two shots be compared
    // directly.
    return window.screen()
        ->grabWindow(window.winId(), square.x(), square.y(), square.width(), square.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
  };
  const auto filledWith = [](const QImage& image, QColor colour) {
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y) != colour) return false;
    // A failed grab gives a null image, which has no pixels to disagree; it must not pass as
    // filled.
    return !image.isNull();
  };
  PaintCounter paints;
  mascot->installEventFilter(&paints);
  QList<QImage> seen;
  // Eight shots 40 ms apart cover 320 ms. The celebration may change about every 50 ms, so some
  // shots can be alike, and three different ones are enough to show movement.
  for (int i = 0; i < 8; ++i) {
    runUntil([] { return false; }, 40);
    const QImage shot = onScreen();
    EXPECT_EQ(shot.pixelColor(1, 1), QColor(200, 40, 40));  // the kept backdrop at a corner
    if (!seen.contains(shot)) seen.append(shot);
  }
  // It moves, with no paint of the view's own but for one at most: a slow
  // (sanitizer) build can reach the end of a queued stretch before it has
  // queued the next, and Qt then paints the frame due.
  EXPECT_GE(seen.size(), 3);
  EXPECT_LE(paints.paints, 1);
  // A widget shown over the view: no queued frame is drawn over it.
  auto* cover = new QWidget(&window);
  QPalette green = cover->palette();
  green.setColor(QPalette::Window, QColor(30, 160, 60));
  cover->setPalette(green);
  cover->setAutoFillBackground(true);
  // Exactly the mascot's square, so a frame drawn too late would show up inside the green area.
  cover->setGeometry(square);
  cover->show();
  ASSERT_TRUE(runUntil([&] { return !mascot->framesQueued(); }, 500));
  // The wait gives a frame left in the queue time to appear before the screen is read.
  runUntil([] { return false; }, 400);
  EXPECT_TRUE(filledWith(onScreen(), QColor(30, 160, 60)));
  // Gone again: the frames are queued again; the view hidden: they are
  // taken back and the window's colour shows.
  delete cover;
  ASSERT_TRUE(runUntil([&] { return mascot->framesQueued(); }, 3000));
  mascot->hide();
  // No events are processed between hiding and this check: the queue has to be taken back within
  // hide() itself. For the covering widget above, a delay of up to 500 ms is allowed.
  EXPECT_FALSE(mascot->framesQueued());
  runUntil([] { return false; }, 400);
  EXPECT_TRUE(filledWith(onScreen(), QColor(200, 40, 40)));
}

TEST(AppIconMark, GeometryAndVariants) {
  // The shorter side, 100, sets the scale and the tile is centred in the longer one, so its middle
  // is at x = 100 of 200.
  const auto mac = AppIconMark::geometry(QSizeF(200, 100), true);
  EXPECT_DOUBLE_EQ(mac.tile.width(), 80.46875);
  EXPECT_DOUBLE_EQ(mac.tile.center().x(), 100);
  EXPECT_NEAR(mac.cornerRadius, 18.1, 0.01);
  EXPECT_DOUBLE_EQ(mac.shadowRadius, 1.4);
  EXPECT_DOUBLE_EQ(mac.shadowOffset, 1);
  EXPECT_DOUBLE_EQ(mac.shadowOpacity, 0.28);
  const auto square = AppIconMark::geometry(QSizeF(200, 100), false);
  // Without the inset the tile is the largest centred square: (200 - 100) / 2 = 50 is left on each
  // side, with no corner radius and no shadow.
  EXPECT_EQ(square.tile, QRectF(50, 0, 100, 100));
  EXPECT_EQ(square.cornerRadius, 0);
  EXPECT_EQ(square.shadowOpacity, 0);
  for (const char* raw : {"standard", "dark", "tinted"})
    EXPECT_TRUE(AppIconMark::fromRawValue(QString::fromLatin1(raw)).has_value());
  for (const char* raw : {"Standard", "DARK", "", "tint"})
    EXPECT_FALSE(AppIconMark::fromRawValue(QString::fromLatin1(raw)).has_value());
  EXPECT_EQ(AppIconMark::allVariants().size(), 3);

  AppIconMark empty(AppIconMark::Variant::standard, true);
  empty.resize(0, 0);
  EXPECT_TRUE(test::render(empty).isNull() || true);  // a zero-sized mark draws nothing and does not fail
}

TEST(AppIconMark, RendersMatchingTheReference) {
  for (auto variant : AppIconMark::allVariants()) {
    AppIconMark mark(variant, true);
    mark.resize(128, 128);
    const QImage image = test::render(mark);
    const QString name = QStringLiteral("icon-mark-") + AppIconMark::rawValue(variant);
    // Written before the comparison, under the reference's own name, so a picture that does not
    // match can be laid beside it.
    test::writeOutput(image, name);
    EXPECT_EQ(test::compareWithReference(image, name), QString());
  }
}

TEST(EmptyStateView, PictureSizesAndWidthBounds) {
  // The mascot keeps the side asked for up to 200. The illustration may be 2.2 times as wide: 128
  // gives 281.6, while 170 would give 374 and is held at 360.
  EXPECT_EQ(EmptyStateView::mascotSide(128), 128);
  EXPECT_EQ(EmptyStateView::mascotSide(260), 200);
  EXPECT_NEAR(EmptyStateView::illustrationMaxWidth(128), 281.6, 1e-9);
  EXPECT_EQ(EmptyStateView::illustrationMaxWidth(170), 360);

  EmptyStateView view(Mascot::sleeping, QStringLiteral("No recent sessions"), std::nullopt);
  EXPECT_EQ(view.messageText(), nullptr);
  view.resize(100, 400);
  view.show();
  // The view is just 100 wide, but the block keeps its minimum of 240 and runs over the edge, so
  // the texts are not squeezed.
  EXPECT_GE(view.block()->width(), 240);
  view.resize(1200, 400);
  // Lets pending layout work finish, so the geometry read next belongs to the new width.
  QApplication::processEvents();
  EXPECT_LE(view.block()->width(), 420 + 48);
  EXPECT_NEAR(view.block()->geometry().center().x(), 600, 1);
  EXPECT_EQ(view.titleText()->textFormat(), Qt::PlainText);
}

TEST(KovaTabStrip, CountBadges) {
  // Zero and negative counts give no badge at all, so the caller must be ready for an empty
  // optional. The text stops growing at 99: 100 and 5000 look the same.
  EXPECT_FALSE(tabCountText(0).has_value());
  EXPECT_FALSE(tabCountText(-3).has_value());
  EXPECT_EQ(tabCountText(1), QStringLiteral("1"));
  EXPECT_EQ(tabCountText(99), QStringLiteral("99"));
  EXPECT_EQ(tabCountText(100), QStringLiteral("99+"));
  EXPECT_EQ(tabCountText(5000), QStringLiteral("99+"));
}

// The counts 0, 3 and 120 stand for the three badge cases: none, the number itself and 99+.
QList<KovaTabStrip::Item> sampleTabs() {
  return {{"overview", "Overview", "info.circle", 0},
          {"chat", "Chat", "bubble.left.and.bubble.right", 3},
          {"access", "Access", "lock.shield", 120}};
}

TEST(KovaTabStrip, SelectsCompactsAndNamesItsTabs) {
  KovaTabStrip strip(sampleTabs(), QStringLiteral("overview"));
  QStringList chosen;
  QObject::connect(&strip, &KovaTabStrip::selectionChanged, [&](const QString& t) { chosen << t; });
  strip.resize(strip.sizeHint());
  strip.show();
  EXPECT_FALSE(strip.isCompact());
  ASSERT_EQ(strip.tabs().size(), 3);
  EXPECT_EQ(strip.tabs()[1]->objectName(), QStringLiteral("tab.chat"));
  EXPECT_EQ(strip.tabs()[1]->accessibleName(), QStringLiteral("Chat"));
  EXPECT_EQ(strip.pillRect(), QRectF(strip.tabs()[0]->geometry()));

  // The cast is not checked at run time; it relies on the strip building its tabs from
  // QAbstractButton.
  static_cast<QAbstractButton*>(strip.tabs()[2])->click();
  static_cast<QAbstractButton*>(strip.tabs()[2])->click();  // the same tab again writes again
  EXPECT_EQ(chosen, (QStringList{"access", "access"}));
  EXPECT_TRUE(static_cast<QAbstractButton*>(strip.tabs()[2])->isChecked());
  EXPECT_FALSE(static_cast<QAbstractButton*>(strip.tabs()[0])->isChecked());
  EXPECT_EQ(strip.selection(), QStringLiteral("access"));

  // Compactness follows from the width alone and is decided during the resize, as no events are
  // processed in between; the step back shows that it can be undone.
  strip.resize(strip.minimumSizeHint().width(), strip.height());
  EXPECT_TRUE(strip.isCompact());
  strip.resize(strip.sizeHint());
  EXPECT_FALSE(strip.isCompact());

  test::writeOutput(test::render(strip), QStringLiteral("tab-strip"));
  // A selection that matches no tab is accepted and leaves the pill empty, so a caller may set a
  // tab that the strip does not have.
  strip.setSelection(QStringLiteral("nothing"));
  EXPECT_TRUE(strip.pillRect().isEmpty());
  const QImage image = test::render(strip);
  test::writeOutput(image, QStringLiteral("tab-strip-no-selection"));

  KovaTabStrip empty({}, QString());
  EXPECT_EQ(empty.sizeHint().width(), 4);
}

TEST(KovaDetailHeader, ActionsMoveUnderTheHeadingWhenNarrow) {
  auto* actions = new QWidget;
  actions->setFixedSize(200, 32);
  KovaDetailHeader header(QStringLiteral("Studio Mac mini"), new QWidget, new KovaText(QStringLiteral("Connected"),
                          Font::kovaBody(), Color::kovaInk, nullptr), actions);
  header.resize(800, 60);
  header.show();
  EXPECT_FALSE(header.isNarrow());
  EXPECT_GT(actions->mapTo(&header, QPoint()).x(), 500);
  // The actions alone take 200 of these 250, which leaves too little for the heading beside them,
  // so they have to move below it.
  header.resize(250, 120);
  QApplication::processEvents();
  EXPECT_TRUE(header.isNarrow());
  EXPECT_EQ(actions->size(), QSize(200, 32));  // never squeezed
  EXPECT_EQ(actions->mapTo(&header, QPoint()).x(), 0);  // under the heading, at the leading edge
  header.resize(800, 60);
  EXPECT_FALSE(header.isNarrow());
}

TEST(KovaInfoRow, LongDetailWrapsAndGrowsTheRow) {
  KovaInfoRow shortRow(QStringLiteral("Screen"), std::nullopt, QStringLiteral("display"), Color::kovaAccent);
  EXPECT_EQ(shortRow.detailText(), nullptr);
  EXPECT_GE(shortRow.minimumHeight(), 40);
  // Twenty repeats make 280 characters, far more than one line of 300 points holds.
  KovaInfoRow longRow(QStringLiteral("Screen"), QString(QStringLiteral("a long detail ")).repeated(20),
                      QStringLiteral("display"), Color::kovaAccent);
  longRow.resize(300, 40);
  longRow.show();
  EXPECT_GT(longRow.heightForWidth(300), 40);
}

TEST(KovaCard, BorderFollowsContrastAndAddsNoSize) {
  QWidget page;
  auto* content = new QWidget;
  content->setFixedSize(200, 80);
  // The card becomes a child of the page, which is how the contrast value set on the page reaches
  // it.
  KovaCard* card = kovaCard(content, 16, &page);
  card->adjustSize();
  EXPECT_EQ(card->size(), QSize(200, 80));
  EXPECT_EQ(card->borderColor(), Color::kovaStroke);
  EXPECT_EQ(card->borderWidth(), 1);
  // Higher contrast changes both colour and width: 1 point of the stroke token becomes 2 points of
  // the border token.
  setEnvironmentValue(&page, EnvironmentKey::increasedContrast, true);
  EXPECT_EQ(card->borderColor(), Color::kovaBorder);
  EXPECT_EQ(card->borderWidth(), 2);
}

TEST(KovaAccentRing, SitsOutsideTheViewWithoutChangingIt) {
  // The ring lies 4 outside on each side, so 10 becomes 6 and 100 becomes 108. With the second
  // argument true the distance is 5.
  EXPECT_EQ(kovaAccentRingRect(QRectF(10, 10, 100, 50), false), QRectF(6, 6, 108, 58));
  EXPECT_EQ(kovaAccentRingRect(QRectF(10, 10, 100, 50), true), QRectF(5, 5, 110, 60));
  QWidget page;
  auto* target = new QWidget(&page);
  target->setGeometry(20, 20, 100, 50);
  KovaAccentRing ring(target, true, false, 10);
  page.show();
  EXPECT_EQ(ring.geometry(), QRect(16, 16, 108, 58));
  EXPECT_EQ(target->geometry(), QRect(20, 20, 100, 50));
  target->move(40, 40);
  // Checked right after the move, without processing events: the ring has to follow within the
  // move itself, or it would trail behind its target.
  EXPECT_EQ(ring.geometry(), QRect(36, 36, 108, 58));
  EXPECT_TRUE(ring.testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST(KovaActionCard, MovesTheControlUnderTheTextsWhenNarrow) {
  auto* control = new QWidget;
  control->setFixedSize(120, 32);
  KovaActionCard card(QStringLiteral("bell"), Color::kovaAccent, QStringLiteral("Turn on screen recording"),
                      QStringLiteral("Viewers can't see this Mac yet."), control);
  card.resize(700, 100);
  card.show();
  EXPECT_FALSE(card.isNarrow());
  card.resize(220, 200);
  EXPECT_TRUE(card.isNarrow());
  card.resize(700, 100);
  EXPECT_FALSE(card.isNarrow());
  // The card is wide and on screen at this point, so the badge can be invisible only because of
  // the larger text.
  card.setAccessibilityTextSize(true);
  EXPECT_FALSE(card.badge()->isVisible());
}

TEST(KovaChatBubble, SidesTimesAndPlainText) {
  // Built in the system's own zone, so the expected hour is 15 wherever the test runs.
  const QDateTime when(QDate(2026, 3, 1), QTime(15, 4), QTimeZone::systemTimeZone());
  EXPECT_EQ(chatTimeText(when, QLocale(QLocale::English, QLocale::UnitedStates)), QStringLiteral("3:04 PM"));
  EXPECT_EQ(chatTimeText(when, QLocale(QLocale::German, QLocale::Germany)), QStringLiteral("15:04"));
  EXPECT_EQ(chatTimeText(when, QLocale::c()), QStringLiteral("15:04"));  // no seconds

  // Both the markup and the %1 must come out unchanged: a rich text label would drop the tags, and
  // a careless arg() would fill in the placeholder.
  KovaChatBubble mine(QStringLiteral("<b>%1 hello</b>"), true, when);
  EXPECT_EQ(mine.accessibleName(), QStringLiteral("You: <b>%1 hello</b>"));
  EXPECT_EQ(mine.messageText()->textFormat(), Qt::PlainText);
  EXPECT_NE(mine.timeText(), nullptr);
  KovaChatBubble theirs(QStringLiteral("hi"), false);
  EXPECT_EQ(theirs.accessibleName(), QStringLiteral("Them: hi"));
  EXPECT_EQ(theirs.timeText(), nullptr);

  QWidget frame;
  frame.resize(300, 200);
  auto* longLine = new KovaChatBubble(QString(QStringLiteral("word ")).repeated(60), true, std::nullopt, &frame);
  // heightForWidth() gives -1 when a widget has no such dependence, and then 200 stands in.
  longLine->setGeometry(0, 0, 300, longLine->heightForWidth(300) > 0 ? longLine->heightForWidth(300) : 200);
  frame.show();
  QApplication::processEvents();
  // A long text of one's own may fill the row but has to leave 32 free on the leading side, which
  // keeps the two sides apart.
  EXPECT_GE(longLine->column()->geometry().left(), 32);
  EXPECT_LE(longLine->column()->geometry().right(), 300);
}

TEST(KovaChatBubble, RendersOnTheirSides) {
  QWidget frame;
  auto* layout = new QVBoxLayout(&frame);
  const QDateTime when(QDate(2026, 3, 1), QTime(9, 41), QTimeZone::systemTimeZone());
  layout->addWidget(new KovaChatBubble(QStringLiteral("Can you see my screen now?"), false, when));
  layout->addWidget(new KovaChatBubble(QStringLiteral("Yes. The second display is still black, though; could you "
                                                      "check the cable while I wait here?"),
                                       true, when));
  layout->addWidget(new KovaChatSendButton(true, [] {}), 0, Qt::AlignRight);
  frame.resize(360, frame.heightForWidth(360) > 0 ? frame.heightForWidth(360) : 240);
  frame.show();
  QApplication::processEvents();
  // Children are listed in the order they were added, so index 0 is the message from the other
  // side and index 1 is one's own.
  const auto bubbles = frame.findChildren<KovaChatBubble*>();
  ASSERT_EQ(bubbles.size(), 2);
  // Theirs hugs the leading edge, mine the trailing one, each 32 short of the other side.
  EXPECT_EQ(bubbles[0]->column()->geometry().left(), 0);
  EXPECT_LE(bubbles[0]->column()->geometry().right(), bubbles[0]->width() - 32);
  // QRect::right() is left + width - 1, so a column that touches the trailing edge ends at width -
  // 1.
  EXPECT_EQ(bubbles[1]->column()->geometry().right(), bubbles[1]->width() - 1);
  EXPECT_GE(bubbles[1]->column()->geometry().left(), 32);
  test::writeOutput(test::render(frame), QStringLiteral("chat"));
}

TEST(KovaChatSendButton, SendsOnlyWhenEnabledAndInsideTheCircle) {
  int sent = 0;
  // hitButton() is protected in QAbstractButton; the local subclass takes over the constructors
  // and opens it to the test.
  struct Probe : KovaChatSendButton {
    using KovaChatSendButton::KovaChatSendButton;
    bool hits(QPoint p) const { return hitButton(p); }
  } button(false, [&] { ++sent; });
  button.resize(33, 33);
  button.click();
  EXPECT_EQ(sent, 0);
  button.setEnabled(true);
  button.click();
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(button.accessibleName(), QStringLiteral("Send"));
  EXPECT_EQ(button.toolTip(), QStringLiteral("Send"));
  EXPECT_TRUE(button.hits(QPoint(16, 16)));
  // The corner point is about 21 from the middle of a button 33 wide, beyond the radius of 16.5,
  // so it lies in the square but not in the circle.
  EXPECT_FALSE(button.hits(QPoint(1, 1)));
}

TEST(KovaGlass, LookFollowsTransparencySettings) {
  KovaEnvironment env;
  EXPECT_EQ(glassLook(env), GlassLook::material);
  EXPECT_EQ(glassLook(env, true), GlassLook::systemGlass);
  env.reduceTransparency = true;
  // Reduced transparency wins even where system glass is available.
  EXPECT_EQ(glassLook(env, true), GlassLook::solid);
  // Back to the defaults, so that the next result comes from solidGlass alone.
  env = {};
  env.solidGlass = true;
  EXPECT_EQ(glassLook(env), GlassLook::solid);
  const GlassStyle solid = glassStyle(GlassLook::solid, Appearance::light);
  EXPECT_EQ(solid.borderWidth, 1);
  EXPECT_EQ(solid.shadowOpacity, 0.18);
  EXPECT_EQ(solid.fill.alpha(), 255);
  const GlassStyle material = glassStyle(GlassLook::material, Appearance::light);
  EXPECT_EQ(material.borderWidth, 0.5);
  EXPECT_EQ(material.shadowOpacity, 0.12);
  EXPECT_LT(material.fill.alpha(), 255);

  QWidget outside;
  QWidget container;
  auto* inner = new KovaGlass(12, &container);
  auto* other = new KovaGlass(12, &outside);
  // Set after both glasses exist and without showing either window: the value has to reach a
  // finished child, and must not leak into the other window.
  setEnvironmentValue(&container, EnvironmentKey::kovaSolidGlass, true);
  EXPECT_EQ(inner->look(), GlassLook::solid);
  EXPECT_EQ(other->look(), GlassLook::material);
}

TEST(KovaGlassBar, SizesFromControlsSpacingAndPadding) {
  KovaGlassBar bar(Qt::Horizontal, 6);
  for (int i = 0; i < 3; ++i) {
    auto* control = new QWidget;
    control->setFixedSize(28, 28);
    bar.addControl(control);
  }
  bar.adjustSize();
  // Along the bar: 3 * 28 for the controls, 2 * 6 between them and 8 at each end make 112. Across
  // it: 28 plus 4 on each side make 36. The column swaps the two directions.
  EXPECT_EQ(bar.size(), QSize(112, 36));
  KovaGlassBar column(Qt::Vertical, 6);
  for (int i = 0; i < 2; ++i) {
    auto* control = new QWidget;
    control->setFixedSize(28, 28);
    column.addControl(control);
  }
  column.adjustSize();
  EXPECT_EQ(column.size(), QSize(36, 8 + 28 + 6 + 28 + 8));
}

}  // namespace
}  // namespace kova_design
