// The app's sheets, questions, popovers and panels as the X server shows
// them: each is read back from the root window with XGetImage on a
// connection of the test's own, not with QWidget::grab(), which paints the
// widgets again into an image of its own and so shows what they would draw
// whether or not it ever reached the screen. Within a second of being shown
// (and again after it grows) each shows on the screen what it draws: its
// texts and buttons, not an empty or black window. CTest runs this on an X
// server of its own without a window manager, and again managed by openbox
// (KOVA_SCREEN_WM names the window manager the test starts).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QSettings>
#include <QtCore/QTimer>
#include <QtGui/QAction>
#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QWindow>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "approval_traffic.hpp"
#include "fake_defaults.hpp"
#include "fake_local_api.hpp"
#include "fake_platform.hpp"
#include "kova_design/buttons.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/platform/activation_policy.hpp"
#include "kova_host_kit/platform/alert.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_ui/app_delegate.hpp"
#include "kova_host_ui/approval_panel.hpp"
#include "kova_host_ui/chat_presenter.hpp"
#include "kova_host_ui/host_window.hpp"
#include "kova_host_ui/password_sheet.hpp"
#include "kova_host_ui/settings_page.hpp"
#include "kova_host_ui/settings_page_presets.hpp"
#include "kova_host_ui/window_center.hpp"
#include "manual_clock.hpp"

// Last: Xlib's macros (None, Bool, KeyPress, ...) would break Qt's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kova_host_ui {
namespace {

namespace lv1 = kova::local::v1;
namespace hk = kova_host_kit;
using namespace std::chrono_literals;
using hk::HostModel;

// How long a window may take from being shown to showing what it draws.
constexpr int kShowMs = 1000;

// The window manager KOVA_SCREEN_WM names, started before the first window
// and stopped after the last; nothing without it.
class WindowManager final : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* wm = std::getenv("KOVA_SCREEN_WM");
    if (wm == nullptr || *wm == '\0') return;
    char* argv[] = {const_cast<char*>(wm), nullptr};
    ASSERT_EQ(::posix_spawnp(&pid_, wm, nullptr, nullptr, argv, environ), 0) << wm;
    // It manages the screen once it has named itself on the root window.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    bool managing = false;
    for (int i = 0; i < 200 && !managing; ++i) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after, &data);
      managing = items == 1;
      if (data != nullptr) XFree(data);
      if (!managing) ::usleep(50'000);
    }
    XCloseDisplay(d);
    ASSERT_TRUE(managing) << wm << " never managed the screen";
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = 0;
};
const auto* const window_manager = ::testing::AddGlobalTestEnvironment(new WindowManager);

QApplication& screen_application() {
  static int argc = 1;
  static char name[] = "KovaHostUI-screen-tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

bool wait_for(const std::function<bool()>& done, int ms) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// The X server's screen, read on a connection of its own.
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {}
  ~Screen() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  bool open() const { return display_ != nullptr; }

  // What the screen shows in `area` (global coordinates); the part off the
  // screen stays black.
  QImage pixels(QRect area) const {
    QImage out(area.size(), QImage::Format_RGB32);
    out.fill(Qt::black);
    const Window root = DefaultRootWindow(display_);
    const QRect shown = area.intersected(
        QRect(0, 0, DisplayWidth(display_, DefaultScreen(display_)), DisplayHeight(display_, DefaultScreen(display_))));
    if (shown.isEmpty()) return out;
    XImage* image = XGetImage(display_, root, shown.x(), shown.y(), unsigned(shown.width()), unsigned(shown.height()),
                              AllPlanes, ZPixmap);
    if (image == nullptr) return out;
    for (int y = 0; y < shown.height(); ++y)
      for (int x = 0; x < shown.width(); ++x)
        out.setPixel(shown.x() - area.x() + x, shown.y() - area.y() + y,
                     0xff000000u | (XGetPixel(image, x, y) & 0xffffffu));
    XDestroyImage(image);
    return out;
  }

 private:
  Display* display_;
};

QString picture(const std::string& name) {
  return QStringLiteral(KOVA_PICTURES_DIR "/screen-%1%2.png")
      .arg(std::getenv("KOVA_SCREEN_WM") ? QStringLiteral("wm-") : QString(), QString::fromStdString(name));
}

double share_equal(const QImage& a, const QImage& b, QRect area) {
  area &= a.rect() & b.rect();
  if (area.isEmpty()) return 0;
  long same = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) same += a.pixel(x, y) == b.pixel(x, y);
  return double(same) / double(area.width() * area.height());
}

// Whether `area` of `image` holds more than one colour: a text or a button
// drawn, not a blank.
bool shows_something(const QImage& image, QRect area) {
  area &= image.rect();
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (image.pixel(x, y) != image.pixel(area.topLeft())) return true;
  return false;
}

QColor most_common(const QImage& image) {
  QHash<QRgb, int> count;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ++count[image.pixel(x, y)];
  QRgb most = 0;
  int n = -1;
  for (auto it = count.cbegin(); it != count.cend(); ++it)
    if (it.value() > n) n = it.value(), most = it.key();
  return QColor(most);
}

// The texts, buttons and fields of `w` that show, as "name (class)" and
// their rectangle in `w`.
std::vector<std::pair<std::string, QRect>> parts_of(QWidget* w) {
  std::vector<std::pair<std::string, QRect>> out;
  for (QWidget* c : w->findChildren<QWidget*>()) {
    const bool text = qobject_cast<QLabel*>(c) != nullptr && !qobject_cast<QLabel*>(c)->text().isEmpty();
    if (!text && !qobject_cast<QAbstractButton*>(c) && !qobject_cast<QLineEdit*>(c)) continue;
    // Only what shows: a part scrolled out of its page shows nothing.
    const QRect shown = c->visibleRegion().boundingRect().translated(c->mapTo(w, QPoint(0, 0))) & w->rect();
    if (!c->isVisibleTo(w) || shown.width() < 4 || shown.height() < 4) continue;
    std::string what = c->metaObject()->className();
    if (auto* l = qobject_cast<QLabel*>(c)) what += " \"" + l->text().left(30).toStdString() + "\"";
    if (auto* b = qobject_cast<QAbstractButton*>(c)) what += " \"" + b->text().toStdString() + "\"";
    out.emplace_back(what, shown);
  }
  return out;
}

// Waits until the screen shows what `w` draws (a window, or a widget laid
// over its window), at most `ms`; says what it shows instead otherwise. The
// screen must match the window's own picture of that place almost
// everywhere (a text cursor may blink between the two), and every text,
// button and field must show there, as drawn and not as a blank.
::testing::AssertionResult shows_what_it_draws(const Screen& screen, QWidget* w, const std::string& name,
                                               int ms = kShowMs) {
  if (w == nullptr) return ::testing::AssertionFailure() << name << ": no such widget";
  if (!wait_for([w] { return w->isVisible() && w->window()->windowHandle() != nullptr &&
                             w->window()->windowHandle()->isExposed(); },
                ms))
    return ::testing::AssertionFailure() << name << ": never exposed";
  QElapsedTimer waited;
  waited.start();
  const auto parts = parts_of(w);
  QImage on_screen, drawn;
  std::string faults;
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const QRect area(w->mapToGlobal(QPoint(0, 0)), w->size());
    drawn = w->window()->grab(QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size())).toImage().convertToFormat(
        QImage::Format_RGB32);
    on_screen = screen.pixels(area);
    faults.clear();
    if (const double same = share_equal(on_screen, drawn, on_screen.rect()); same < 0.98)
      faults += "\n  the screen matches the drawing in " + std::to_string(int(same * 100)) + "% only";
    for (const auto& [what, rect] : parts) {
      if (!shows_something(on_screen, rect))
        faults += "\n  " + what + " is blank: " + on_screen.pixelColor(rect.topLeft()).name().toStdString();
      else if (const double same = share_equal(on_screen, drawn, rect); same < 0.9)
        faults += "\n  " + what + " shows " + std::to_string(int(same * 100)) + "% as drawn";
    }
  } while (!faults.empty() && waited.elapsed() < ms);
  on_screen.save(picture(name));
  if (faults.empty()) return ::testing::AssertionSuccess();
  drawn.save(picture(name + "-drawn"));
  return ::testing::AssertionFailure() << name << " after " << waited.elapsed() << " ms, mostly "
                                       << most_common(on_screen).name().toStdString() << " on the screen:" << faults;
}

QCoro::Task<HostModel::Connected> never_connects() {
  co_return HostModel::Connected{std::unexpected(hk::LocalAPIError::unavailable("test"))};
}

struct ScreenFixture : ::testing::Test {
  std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("kova-screen-" + std::to_string(::getpid()) + ".ini");
  QSettings store{QString::fromStdString(file.string()), QSettings::IniFormat};
  hk::testing::ManualClock clock;
  std::shared_ptr<hk::testing::FakeLocalAPI> api = std::make_shared<hk::testing::FakeLocalAPI>();
  std::unique_ptr<HostModel> model;
  hk::fakes::FakeDefaults defaults;
  hk::SetupGuide guide{defaults};
  std::unique_ptr<hk::platform::ActivationPolicySwitch> policy = hk::platform::make_linux_activation_policy();
  std::unique_ptr<WindowCenter> windows;
  Screen screen;

  ScreenFixture() {
    screen_application();
    model = std::make_unique<HostModel>([] { return never_connects(); },
                                        std::make_shared<hk::testing::FakeAdminAuthorizer>(), store, clock, clock);
    model->set_api(api);
    model->set_boot_id("boot-1");
    model->set_connection(HostModel::Connection::connected());
    lv1::DeviceStatus status;
    status.set_kova_id("123456789");
    status.set_online(true);
    status.set_console_present(true);
    status.set_approval_ui_available(true);
    model->set_status(status);
    model->set_chat_available(true);
    lv1::SessionSummary ann;
    ann.set_session(std::string(16, 'a'));
    ann.set_viewer_name("Ann Lee");
    ann.set_org_verified(true);
    ann.set_viewer_fingerprint(std::string("\x01\xab\xcd\xef\x10\x20\x30\x40", 8));
    model->set_sessions({ann});
    // The main window as the app makes it, with its settings page.
    WindowViews views;
    views.main = [this](hk::HostNavigation& nav, const hk::HostActions& actions) -> QWidget* {
      HostPages pages;
      pages.settings = [this, actions]() -> QWidget* { return new SettingsPage(*model, guide, actions); };
      return host_window_view(*model, guide, std::move(pages))(nav, actions);
    };
    windows = std::make_unique<WindowCenter>(*policy, defaults, std::move(views));
    // No control under the pointer, where the windows open: none is hovered.
    QCursor::setPos(0, 0);
  }
  ~ScreenFixture() override {
    windows.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::filesystem::remove(file);
  }
  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !screen.open())
      GTEST_SKIP() << "needs an X server (QT_QPA_PLATFORM=xcb)";
  }

  QWidget* main_at(hk::HostDestination destination) {
    windows->show_main(std::move(destination));
    QWidget* main = windows->main_window();
    wait_for([main] { return main->windowHandle() && main->windowHandle()->isExposed(); }, 2000);
    // Settled: the window manager's placement done, the page built.
    wait_for([] { return false; }, 300);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return main;
  }
  std::string session_id() const { return model->all_sessions().front().id; }
};

// Both sheets of the settings page, as its buttons open them, and the
// permission customizer's popover: the password sheet also once it has
// grown by the strength row (typed into after it showed) and it stays
// where it opened.
TEST_F(ScreenFixture, TheSettingsSheetsAndTheCustomizerShowWhatTheyDraw) {
  QWidget* main = main_at(hk::HostDestination::settings());
  auto* settings = main->findChild<SettingsPage*>();
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(shows_what_it_draws(screen, main, "settings-page"));

  settings->open_password_sheet();
  QDialog* password = settings->password_sheet();
  EXPECT_TRUE(shows_what_it_draws(screen, password, "password-sheet"));
  // Where its content is on the screen: pos() counts the window manager's
  // frame once its extents arrive, which under load can be after this.
  const QPoint opened = password->geometry().topLeft();
  const int height = password->height();
  static_cast<SetPasswordSheet*>(password)->fields()->password()->setText(QStringLiteral("kova-pass"));
  ASSERT_TRUE(wait_for([&] { return password->height() > height; }, 1000));
  EXPECT_TRUE(shows_what_it_draws(screen, password, "password-sheet-typed"));
  EXPECT_EQ(password->geometry().topLeft(), opened);
  password->reject();
  ASSERT_TRUE(wait_for([&] { return settings->password_sheet() == nullptr; }, 1000));

  settings->open_uninstall_sheet();
  EXPECT_TRUE(shows_what_it_draws(screen, settings->uninstall_sheet(), "uninstall-sheet"));
  settings->uninstall_sheet()->reject();
  ASSERT_TRUE(wait_for([&] { return settings->uninstall_sheet() == nullptr; }, 1000));

  PermissionPresetPicker* picker = settings->preset_picker();
  ASSERT_NE(picker, nullptr);
  picker->set_customizing(true);
  QWidget* popover = nullptr;
  for (auto* w : picker->findChildren<QWidget*>())
    if (w->isWindow() && w->isVisible()) popover = w;
  EXPECT_TRUE(shows_what_it_draws(screen, popover, "permission-customizer"));
  picker->set_customizing(false);
}

// A session's device-key popover, laid over the main window, and the
// end-session question its page asks.
TEST_F(ScreenFixture, TheDeviceKeyPopoverAndTheEndSessionQuestionShowWhatTheyDraw) {
  QWidget* main = main_at(hk::HostDestination::session(session_id()));
  EXPECT_TRUE(shows_what_it_draws(screen, main, "session-page"));
  auto* key = main->findChild<QAction*>(QStringLiteral("session.showKey"));
  ASSERT_NE(key, nullptr);
  key->trigger();
  EXPECT_TRUE(shows_what_it_draws(screen, main->findChild<QWidget*>(QStringLiteral("session.deviceKey")),
                                  "device-key-popover"));
  if (auto* popover = main->findChild<QWidget*>(QStringLiteral("session.deviceKey"))) popover->close();

  auto* end = main->findChild<QAction*>(QStringLiteral("session.end"));
  ASSERT_NE(end, nullptr);
  end->trigger();
  auto* question = main->findChild<QMessageBox*>(QStringLiteral("session.endConfirmation"));
  EXPECT_TRUE(shows_what_it_draws(screen, question, "end-session-question"));
  if (question != nullptr) question->reject();
}

// The end-all alert, in its own modal loop.
TEST_F(ScreenFixture, TheEndAllAlertShowsWhatItDraws) {
  main_at(hk::HostDestination::home());
  auto alerts = hk::platform::make_alerts();
  QTimer::singleShot(0, [&] {
    QMessageBox* box = nullptr;
    wait_for([&] { return (box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) != nullptr; }, 2000);
    EXPECT_TRUE(shows_what_it_draws(screen, box, "end-all-alert"));
    if (box != nullptr) box->reject();
  });
  EXPECT_EQ(alerts->run_modal(EndAllConfirmation::make_alert()), 1u);  // Cancel
}

// The approval panel for a waiting viewer, and a session's chat panel.
TEST_F(ScreenFixture, TheApprovalAndChatPanelsShowWhatTheyDraw) {
  ApprovalPresenter approvals(*model);
  lv1::PendingApproval p;
  p.set_request(std::string(32, 'w'));
  p.mutable_session()->set_session(std::string(16, 'w'));
  p.mutable_session()->set_viewer_name("Wes Park");
  p.mutable_session()->set_viewer_fingerprint(std::string("\x01\xab\xcd\xef", 4));
  for (auto k : {hk::PermissionKind::view, hk::PermissionKind::control}) hk::set_flag(*p.mutable_maximum(), k, true);
  p.set_expires_monotonic_us(hk::testing::us_from_now(clock, 60s));
  hk::testing::arrive_approval(*model, clock, p);
  clock.advance(1s);  // Accept is open
  EXPECT_TRUE(shows_what_it_draws(screen, approvals.panel(), "approval-panel"));

  ChatPresenter chats(*model, [](const std::string&) { return false; });
  chats.show(session_id());
  EXPECT_TRUE(shows_what_it_draws(screen, chats.panel(session_id()), "chat-panel"));
}

}  // namespace
}  // namespace kova_host_ui
