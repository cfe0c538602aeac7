/*
 * Runs a WindowCenter against a fake activation policy that writes each switch into a journal,
 * with simple widgets as the window contents. Tests show and close windows, let the event loop
 * catch up with settle(), and then read the journal, the navigation and the windows themselves.
 * The defaults belong to the fixture and not to a center, so a second center can pick up what the
 * first one stored.
 */
#include "kova_host_ui/window_center.hpp"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QWidget>

#include "fake_activation_policy.hpp"
#include "fake_defaults.hpp"
#include "test_application.hpp"

// Fontconfig keeps a cache it never frees once Qt has looked up a font; the
// leak checker is told to pass over it and nothing else.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace kova_host_ui {
namespace {

using kova_host_kit::HostDestination;

// Three passes, because handling one event may post another that a single pass would leave
// waiting.
void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// The journal is declared before the policy that writes to it, and the center last, so it is
// destroyed before everything it uses.
struct WindowCenterFixture : ::testing::Test {
  kova_host_kit::fakes::Journal journal;
  kova_host_kit::fakes::FakeActivationPolicy policy{journal};
  kova_host_kit::fakes::FakeDefaults defaults;
  std::function<void()> setup_close;
  std::unique_ptr<WindowCenter> center;

  WindowCenterFixture() {
    // Must come first: Qt allows no widget before the application object exists.
    test_application();
    center = make_center();
  }
  ~WindowCenterFixture() override {
    // Events left over from the closing windows are handled while the policy and the journal are
    // still there.
    center.reset();
    settle();
  }
  // May be called more than once in a test. The centers then share the policy, the journal and the
  // defaults, and setup_close holds the close action of the setup view built last.
  std::unique_ptr<WindowCenter> make_center() {
    WindowViews views;
    views.main = [](kova_host_kit::HostNavigation&, const kova_host_kit::HostActions&) {
      return new QLabel("main");
    };
    views.setup = [this](std::function<void()> close) {
      setup_close = std::move(close);
      auto* w = new QPushButton("Finish setup");
      w->setMinimumSize(400, 300);
      return w;
    };
    return std::make_unique<WindowCenter>(policy, defaults, std::move(views));
  }
  size_t accessory_count() const {
    return std::count(journal.lines.begin(), journal.lines.end(), "policy accessory");
  }
};

TEST_F(WindowCenterFixture, ShowingMakesTheAppRegularAndTheWindowOnce) {
  center->show_main();
  settle();
  QWidget* main = center->main_window();
  ASSERT_NE(main, nullptr);
  // The whole journal is compared, so the order counts: first regular, then activate, and nothing
  // else.
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"policy regular", "activate"}));
  EXPECT_TRUE(main->isVisible());
  EXPECT_EQ(main->windowTitle(), "Orvane Kova Host");
  EXPECT_EQ(main->minimumSize(), QSize(760, 520));
  EXPECT_EQ(main->size(), QSize(880, 600));
  EXPECT_EQ(center->nav().selection(), HostDestination::home());

  main->close();
  settle();
  center->show_main();
  EXPECT_EQ(center->main_window(), main);  // kept and reused

  center->show_setup();
  settle();
  QWidget* setup = center->setup_window();
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(setup->windowTitle(), "Set Up Orvane Kova Host");
  EXPECT_EQ(setup->minimumSize(), setup->maximumSize());  // not resizable
  // The fixed size has to leave room for the view's minimum width of 400.
  EXPECT_GE(setup->width(), 400);

  // For review: both windows as drawn, in the test's build folder.
  EXPECT_TRUE(main->grab().save(QStringLiteral(KOVA_PICTURES_DIR "/window_center_main.png")));
  EXPECT_TRUE(setup->grab().save(QStringLiteral(KOVA_PICTURES_DIR "/window_center_setup.png")));
}

TEST_F(WindowCenterFixture, AccessoryOnlyWhenTheLastTitledWindowCloses) {
  center->show_main();
  center->show_setup();
  settle();
  // Forgets the lines from showing the windows, so only what closing them causes is counted.
  journal.lines.clear();

  center->main_window()->close();
  settle();
  EXPECT_EQ(accessory_count(), 0u);  // the setup window is still open

  setup_close();  // the setup view's own close action
  settle();
  EXPECT_FALSE(center->setup_window()->isVisible());
  EXPECT_EQ(accessory_count(), 1u);

  // A panel closing while no window is open changes nothing.
  journal.lines.clear();
  QWidget panel(nullptr, Qt::Tool);
  panel.show();
  settle();
  panel.close();
  settle();
  EXPECT_TRUE(journal.lines.empty());

  // Nor does a panel open keep the app regular.
  center->show_main();
  panel.show();
  settle();
  center->main_window()->close();
  settle();
  // The count starts from the journal cleared above. One line means that closing the main window
  // switched the app back although the panel was still open.
  EXPECT_EQ(accessory_count(), 1u);
}

TEST_F(WindowCenterFixture, DestinationsAndTheShowingTest) {
  center->nav().set_selection(HostDestination::permissions());
  center->show_main();  // no destination: stays on Permissions
  EXPECT_EQ(center->nav().selection(), HostDestination::permissions());

  center->show_main(HostDestination::session("s1"));
  settle();
  QWidget* main = center->main_window();
  EXPECT_TRUE(center->is_showing("s1"));
  EXPECT_FALSE(center->is_showing("s2"));

  bool covered = true;
  // Replaces the test for being on screen. The lambda reads covered by reference, so changing the
  // variable is enough to cover or uncover the window.
  center->on_screen = [&](const QWidget*) { return !covered; };
  EXPECT_FALSE(center->is_showing("s1"));  // open on it but covered
  covered = false;
  EXPECT_TRUE(center->is_showing("s1"));

  int changes = 0;
  QObject::connect(&center->nav(), &kova_host_kit::HostNavigation::selection_changed, [&] { ++changes; });
  center->show_main(HostDestination::settings());
  center->show_main(HostDestination::settings());
  EXPECT_EQ(changes, 1);  // announced only when it changes
  EXPECT_EQ(center->nav().selection(), HostDestination::settings());
  EXPECT_EQ(center->main_window(), main);
  EXPECT_FALSE(center->is_showing("s1"));

  center->nav().open("s1", kova_host_kit::SessionTab::chat);
  EXPECT_TRUE(center->is_showing("s1"));
  EXPECT_EQ(center->nav().tab("s1"), kova_host_kit::SessionTab::chat);
  EXPECT_EQ(center->nav().tab("s9"), kova_host_kit::SessionTab::overview);
  main->close();
  settle();
  // The selection was not changed, but a closed window shows no session.
  EXPECT_FALSE(center->is_showing("s1"));
}

TEST_F(WindowCenterFixture, SavedFrameIsUsedOnTheFirstShow) {
  center->show_main();
  settle();
  // Neither the default size of 880 by 600 nor the minimum, so the second center can only have
  // this size from the stored frame.
  center->main_window()->setGeometry(40, 50, 1000, 700);
  settle();
  center->main_window()->close();
  settle();
  ASSERT_TRUE(defaults.string(WindowCenter::kFrameName));

  auto second = make_center();
  second->show_main();
  settle();
  EXPECT_EQ(second->main_window()->size(), QSize(1000, 700));
}

}  // namespace
}  // namespace kova_host_ui
