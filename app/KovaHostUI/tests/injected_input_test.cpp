// The one injected-input test: the tag in the source user data and the
// X server's XTEST devices both mark a viewer's input, for the event kinds
// the agent can post; both guards (the approval panel's and the one around
// the settings' controls) and the current-input answer follow it.
#include "kova_host_ui/injected_input.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QPointingDevice>
#include <QtWidgets/QPushButton>
#include <set>

#include "kova_host_macos/inject/events.hpp"
#include "kova_host_ui/settings_page_guard.hpp"
#include "test_application.hpp"

namespace kova_host_ui {
namespace {

// The agent writes the value the app looks for.
static_assert(InjectedInput::tag == kova_host_macos::inject::kInjectTag);

const QPointingDevice* xtest_pointer() {
  static auto* device = new QPointingDevice(QStringLiteral("Virtual core XTEST pointer"), 4243,
                                            QInputDevice::DeviceType::Mouse, QPointingDevice::PointerType::Generic,
                                            QInputDevice::Capability::Position, 1, 3);
  return device;
}

const QPointingDevice* local_pointer() { return QPointingDevice::primaryPointingDevice(); }

std::set<const QEvent*>& tagged_events() {
  static std::set<const QEvent*> events;
  return events;
}

struct InjectedInputTest : ::testing::Test {
  InjectedInputTest() {
    test_application();
    InjectedInput::set_source_user_data([](const QInputEvent& e) -> std::optional<std::uint64_t> {
      return tagged_events().contains(&e) ? InjectedInput::tag : 0x4B4F5641494E4A32ULL;  // "KOVAINJ2"
    });
  }
  ~InjectedInputTest() override {
    InjectedInput::set_source_user_data({});
    tagged_events().clear();
  }

  // A press and release at the middle of `w`, tagged or from `device`.
  static void click(QWidget* w, const QPointingDevice* device, bool tagged) {
    const QPointF at = QRectF(w->rect()).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {}, device);
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {},
                        device);
    if (tagged) tagged_events().insert(&press), tagged_events().insert(&release);
    QCoreApplication::sendEvent(w, &press);
    QCoreApplication::sendEvent(w, &release);
    tagged_events().clear();
  }
};

TEST_F(InjectedInputTest, TheTagOrAnXTestDeviceMarksOnlyTheKindsTheAgentPosts) {
  struct Case {
    QEvent::Type type;
    const QPointingDevice* device;
    bool tagged;
    bool injected;
  };
  for (const Case c : {
           Case{QEvent::MouseButtonPress, local_pointer(), false, false},
           Case{QEvent::MouseButtonPress, local_pointer(), true, true},
           Case{QEvent::MouseButtonRelease, xtest_pointer(), false, true},
           Case{QEvent::MouseMove, xtest_pointer(), false, true},
           Case{QEvent::MouseButtonDblClick, local_pointer(), true, true},
           Case{QEvent::Enter, xtest_pointer(), true, false},  // entering never counts
           Case{QEvent::HoverMove, xtest_pointer(), true, false},
       }) {
    SCOPED_TRACE(::testing::Message() << c.type << (c.tagged ? " tagged" : "")
                                      << (c.device == xtest_pointer() ? " xtest" : ""));
    if (c.type == QEvent::Enter || c.type == QEvent::HoverMove) {
      QEvent e(c.type);
      if (c.tagged) tagged_events().insert(&e);
      EXPECT_EQ(InjectedInput::is_injected(e), c.injected);
    } else {
      QMouseEvent e(c.type, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, Qt::LeftButton, {}, c.device);
      if (c.tagged) tagged_events().insert(&e);
      EXPECT_EQ(InjectedInput::is_injected(e), c.injected);
    }
    tagged_events().clear();
  }

  // Keys and the wheel: the tag marks them; other user data does not.
  QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  EXPECT_FALSE(InjectedInput::is_injected(key));
  tagged_events().insert(&key);
  EXPECT_TRUE(InjectedInput::is_injected(key));
  QWheelEvent wheel(QPointF(1, 1), QPointF(1, 1), {}, QPoint(0, 120), Qt::NoButton, {}, Qt::NoScrollPhase, false,
                    Qt::MouseEventNotSynthesized, xtest_pointer());
  EXPECT_TRUE(InjectedInput::is_injected(wheel));

  // Without a user-data source (X11) only the device speaks.
  InjectedInput::set_source_user_data({});
  EXPECT_FALSE(InjectedInput::is_injected(key));
  QMouseEvent xtest(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, Qt::LeftButton, {},
                    xtest_pointer());
  EXPECT_TRUE(InjectedInput::is_injected(xtest));
}

TEST_F(InjectedInputTest, TheGuardedControlAndTheCurrentInputFollowBothMarks) {
  InjectedInput::watch_current_input();
  QPushButton guarded(QStringLiteral("Allow"));
  guarded.resize(80, 24);
  ignore_injected_input(&guarded);
  int presses = 0;
  QObject::connect(&guarded, &QPushButton::clicked, [&] { ++presses; });

  QPushButton open(QStringLiteral("More"));
  open.resize(80, 24);
  std::vector<bool> seen;  // what the open button's action learns of its click
  QObject::connect(&open, &QPushButton::clicked, [&] { seen.push_back(InjectedInput::current_is_injected()); });

  click(&guarded, xtest_pointer(), false);
  click(&guarded, local_pointer(), true);
  EXPECT_EQ(presses, 0);
  click(&guarded, local_pointer(), false);
  EXPECT_EQ(presses, 1);

  click(&open, xtest_pointer(), false);
  click(&open, local_pointer(), true);
  click(&open, local_pointer(), false);
  EXPECT_EQ(seen, (std::vector<bool>{true, true, false}));
}

}  // namespace
}  // namespace kova_host_ui
