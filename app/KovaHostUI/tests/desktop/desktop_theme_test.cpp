// The app on the desktop the process was started on (CTest runs this binary
// on an X server with no desktop, as GNOME and as KDE with a dark
// kdeglobals, each on a private session bus with the settings portal served
// here): every text reads on its surface in both appearances, the portal's
// changes reach the running app, and no key accepts a viewer, whatever has
// the focus; in the menu, the setup guide and the main window every control
// Tab stops at shows its ring, in the order drawn, and its keys do what it
// says; the panel, the uninstall sheet and each opening of the menu start
// on no unseen control; a key ends a session only through its question,
// from the focused destructive button; the end-all question draws its
// destructive answer as the others do.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtGui/QCursor>
#include <QtGui/QImage>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionButton>
#include <QtWidgets/QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "approval_traffic.hpp"
#include "fake_defaults.hpp"
#include "fake_local_api.hpp"
#include "fake_platform.hpp"
#include "fake_portal.hpp"
#include "kova_design/buttons.hpp"
#include "kova_design/text.hpp"
#include "kova_design/tokens.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/permission_preset.hpp"
#include "kova_host_kit/platform/alert.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_ui/app_delegate.hpp"
#include "kova_host_ui/approval_panel.hpp"
#include "kova_host_ui/desktop_environment.hpp"
#include "kova_host_ui/host_window.hpp"
#include "kova_host_ui/menu_view.hpp"
#include "kova_host_ui/onboarding.hpp"
#include "kova_host_ui/onboarding_access.hpp"
#include "kova_host_ui/onboarding_add_to_list.hpp"
#include "kova_host_ui/session_page_parts.hpp"
#include "kova_host_ui/session_row_controls.hpp"
#include "kova_host_ui/settings_page.hpp"
#include "kova_host_ui/status_item_host.hpp"
#include "kova_host_ui/uninstall_sheet.hpp"
#include "manual_clock.hpp"

namespace kova_host_ui {
namespace {

namespace lv1 = kova::local::v1;
using namespace std::chrono_literals;
using kova_design::Appearance;
using kova_host_kit::HostModel;
using K = kova_host_kit::PermissionKind;

// KDE's dark colour scheme as a KDE desktop writes it.
constexpr char kDarkKdeGlobals[] = R"([Colors:Button]
BackgroundNormal=49,54,59
ForegroundNormal=252,252,252
[Colors:Selection]
BackgroundNormal=61,174,233
ForegroundNormal=252,252,252
[Colors:Tooltip]
BackgroundNormal=49,54,59
ForegroundNormal=252,252,252
[Colors:View]
BackgroundNormal=27,30,32
BackgroundAlternate=35,38,41
ForegroundNormal=252,252,252
ForegroundInactive=161,169,177
[Colors:Window]
BackgroundNormal=32,35,38
ForegroundNormal=252,252,252
ForegroundInactive=161,169,177
[General]
ColorScheme=BreezeDark
)";

QString desktop() { return qEnvironmentVariable("XDG_CURRENT_DESKTOP"); }

QApplication& desktop_application() {
  static int argc = 1;
  static char name[] = "KovaHostUI-desktop-tests";
  static char* argv[] = {name, nullptr};
  static QTemporaryDir* config = nullptr;
  static QApplication* app = [] {
    if (desktop() == QLatin1String("KDE")) {
      // The theme reads the colours when the application starts.
      config = new QTemporaryDir;
      QFile globals(config->filePath(QStringLiteral("kdeglobals")));
      if (globals.open(QIODevice::WriteOnly)) globals.write(kDarkKdeGlobals);
      qputenv("XDG_CONFIG_HOME", config->path().toLocal8Bit());
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new QApplication(argc, argv);
  }();
  return *app;
}

bool wait_for(const std::function<bool()>& done, int ms = 1000) {
  QElapsedTimer waited;
  waited.start();
  while (!done() && waited.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

QCoro::Task<HostModel::Connected> never_connects() {
  co_return HostModel::Connected{std::unexpected(kova_host_kit::LocalAPIError::unavailable("test"))};
}

lv1::PendingApproval pending(char id, bool verified, std::uint64_t expires_us) {
  lv1::PendingApproval p;
  p.set_request(std::string(32, id));
  p.mutable_session()->set_session(std::string(16, id));
  p.mutable_session()->set_viewer_name("Wes Park");
  p.mutable_session()->set_org_verified(verified);
  p.mutable_session()->set_viewer_fingerprint(std::string("\x01\xab\xcd\xef", 4));
  for (auto k : {K::view, K::control}) kova_host_kit::set_flag(*p.mutable_maximum(), k, true);
  p.set_expires_monotonic_us(expires_us);
  return p;
}

struct DesktopFixture : ::testing::Test {
  testing::FakePortal portal;
  std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("kova-desktop-" + std::to_string(::getpid()) + ".ini");
  QSettings store{QString::fromStdString(file.string()), QSettings::IniFormat};
  kova_host_kit::testing::ManualClock clock;
  std::shared_ptr<kova_host_kit::testing::FakeLocalAPI> api = std::make_shared<kova_host_kit::testing::FakeLocalAPI>();
  std::unique_ptr<HostModel> model;
  kova_design::KovaEnvironment before = kova_design::defaultEnvironment();

  DesktopFixture() {
    desktop_application();
    renew_model();
  }
  // A model that has seen nothing yet.
  void renew_model() {
    store.clear();
    model = std::make_unique<HostModel>([] { return never_connects(); },
                                        std::make_shared<kova_host_kit::testing::FakeAdminAuthorizer>(), store, clock,
                                        clock);
    model->set_api(api);
    model->set_boot_id("boot-1");
  }
  ~DesktopFixture() override {
    kova_design::setDefaultEnvironment(before);
    std::filesystem::remove(file);
  }

  // The portal on the bus stating `dark`, and the app's watch of it.
  std::unique_ptr<DesktopEnvironmentWatch> watch_portal(bool dark) {
    portal.hold(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QVariant(dark ? 1u : 2u));
    portal.hold(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), QVariant(true));
    EXPECT_TRUE(portal.serve());
    auto watch = std::make_unique<DesktopEnvironmentWatch>();
    EXPECT_TRUE(wait_for([&] { return appearance() == (dark ? Appearance::dark : Appearance::light); }));
    return watch;
  }
  static Appearance appearance() { return kova_design::defaultEnvironment().appearance; }
  // The watched portal turns the desktop dark or light; the words for it in
  // the tests' messages.
  std::string turn(bool dark) {
    portal.set(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QVariant(dark ? 1u : 2u));
    wait_for([&] { return appearance() == (dark ? Appearance::dark : Appearance::light); });
    return desktop().toStdString() + (dark ? " dark" : " light");
  }

  // A model connected to a daemon online under the Kova ID 123 456 789.
  void renew_online() {
    renew_model();
    model->set_connection(HostModel::Connection::connected());
    lv1::DeviceStatus status;
    status.set_kova_id("123 456 789");
    status.set_online(true);
    model->set_status(status);
  }
  // Connected, with Kim's kept session on its one connection.
  void keep_kim() {
    model->set_connection(HostModel::Connection::connected());
    model->set_sessions_available(true);
    lv1::KovaSessionSummary kept;
    kept.set_handle("k");
    kept.set_viewer_name("Kim");
    kept.add_connections("k1");
    lv1::SessionSummary live;
    live.set_session("k1");
    live.set_viewer_name("Kim");
    live.set_kova_session("k");
    live.set_purpose(kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP);
    model->set_kova_sessions({kept});
    model->set_sessions({live});
  }
  void arrive(lv1::PendingApproval p) { kova_host_kit::testing::arrive_approval(*model, clock, std::move(p)); }
  std::uint64_t in_us(std::chrono::seconds s) const { return kova_host_kit::testing::us_from_now(clock, s); }
  std::vector<lv1::ApprovalDecision> decisions() const { return kova_host_kit::testing::decisions_sent(*api); }
};

// A key pressed and let go while `focus` has the focus: the platform hands
// both to the focused widget.
void press(QWidget* focus, int key) {
  focus->setFocus(Qt::TabFocusReason);
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
  QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
  QCoreApplication::sendEvent(focus, &down);
  QCoreApplication::sendEvent(focus, &up);
  QCoreApplication::processEvents();
}

// The colour most of `area` of `image` shows.
QColor most_common(const QImage& image, QRect area) {
  area = area.intersected(image.rect());
  QHash<QRgb, int> count;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) ++count[image.pixel(x, y)];
  QRgb surface = 0;
  int most = -1;
  for (auto it = count.cbegin(); it != count.cend(); ++it)
    if (it.value() > most) most = it.value(), surface = it.key();
  return QColor(surface);
}

// Every text of `window` whose colour falls short of the text contrast on
// the colour most of its own area shows: labels in any colour (the signal
// colours included), Qt's own text controls, and the labels of the
// design's buttons on their fills.
std::vector<std::string> unreadable(QWidget* window) {
  const QImage image = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
  std::vector<std::string> out;
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(window) || w->width() < 4 || w->height() < 4) continue;
    QColor text;
    std::string what;
    if (auto* k = qobject_cast<kova_design::KovaText*>(w)) {
      if (k->text().isEmpty()) continue;
      text = k->palette().color(QPalette::WindowText);
      what = k->text().left(40).toStdString();
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      if (l->text().isEmpty()) continue;
      text = w->palette().color(w->foregroundRole());
      what = l->text().left(40).toStdString();
    } else if (auto* b = qobject_cast<kova_design::KovaButton*>(w)) {
      if (b->style() == kova_design::KovaButton::Style::bar || b->text().isEmpty()) continue;
      text = kova_design::kovaButtonLook(b->style() == kova_design::KovaButton::Style::primary, b->isDestructive(),
                                         b->isEnabled())
                 .label.resolve(b);
      what = b->text().toStdString();
    } else if (qobject_cast<QCheckBox*>(w) || qobject_cast<QRadioButton*>(w) || qobject_cast<QLineEdit*>(w)) {
      text = w->palette().color(w->foregroundRole());
    } else {
      continue;
    }
    // Only what shows: a widget scrolled out of its page shows nothing.
    const QRect shown = w->visibleRegion().boundingRect();
    if (shown.width() < 4 || shown.height() < 4) continue;
    const QColor surface = most_common(image, shown.translated(w->mapTo(window, QPoint(0, 0))));
    const double ratio = kova_design::contrastRatio(text, surface);
    if (ratio < kova_design::kMinimumTextContrast)
      out.push_back(w->objectName().toStdString() + " (" + w->metaObject()->className() + ") \"" + what + "\" " +
                    text.name().toStdString() + " on " + surface.name().toStdString() + ": " + std::to_string(ratio));
  }
  return out;
}

// A window of Qt's own widgets as the pages use them.
std::unique_ptr<QWidget> plain_widgets() {
  auto window = std::make_unique<QWidget>();
  auto* v = new QVBoxLayout(window.get());
  auto* label = new QLabel(QStringLiteral("A plain label"));
  label->setObjectName(QStringLiteral("plainLabel"));
  v->addWidget(label);
  auto* check = new QCheckBox(QStringLiteral("A choice"));
  check->setObjectName(QStringLiteral("plainCheck"));
  v->addWidget(check);
  auto* radio = new QRadioButton(QStringLiteral("One of several"));
  radio->setObjectName(QStringLiteral("plainRadio"));
  v->addWidget(radio);
  auto* field = new QLineEdit(QStringLiteral("typed"));
  field->setObjectName(QStringLiteral("plainField"));
  v->addWidget(field);
  auto* design = new kova_design::KovaText(QStringLiteral("Wes Park wants to connect"),
                                           kova_design::Font::kovaTitle2Semibold(), kova_design::Color::kovaInk);
  design->setObjectName(QStringLiteral("designTitle"));
  v->addWidget(design);
  window->setAutoFillBackground(true);
  return window;
}

// ---- pictures and focus

QString picture(const std::string& what, bool dark) {
  const QString on = desktop().isEmpty() ? QStringLiteral("none") : desktop();
  return QStringLiteral(KOVA_PICTURES_DIR "/desktop-%1-%2-%3.png")
      .arg(on, dark ? QStringLiteral("dark") : QStringLiteral("light"), QString::fromStdString(what));
}

// A stop as the tests name it: its object name, else its title.
std::string stop_name(const QWidget* w) {
  if (!w->objectName().isEmpty()) return w->objectName().toStdString();
  if (const auto* b = qobject_cast<const QAbstractButton*>(w); b && !b->text().isEmpty())
    return b->text().toStdString();
  if (!w->accessibleName().isEmpty()) return w->accessibleName().toStdString();
  return std::string("(") + w->metaObject()->className() + ")";
}

// A view in a plain frame, as the window center shows it, active.
struct Framed {
  QWidget frame;
  Framed(QWidget* view, QSize size) {
    auto* layout = new QVBoxLayout(&frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    frame.resize(size);
    frame.show();
    frame.activateWindow();
    wait_for([&] { return frame.isActiveWindow(); });
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

QImage grab_rgb(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

// The strongest change between two grabs inside `area` grown by 2.
double change_in(const QImage& focused, const QImage& unfocused, QRect area) {
  area = area.adjusted(-2, -2, 2, 2).intersected(focused.rect()).intersected(unfocused.rect());
  double most = 1;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      most = std::max(most, kova_design::contrastRatio(focused.pixelColor(x, y), unfocused.pixelColor(x, y)));
  return most;
}

// Where `w` is laid out in `window`, whatever its scroll areas show.
QRect laid_out(const QWidget* w, const QWidget* window) {
  QPoint at = w->mapTo(window, QPoint(0, 0));
  for (const QWidget* p = w->parentWidget(); p != nullptr && p != window; p = p->parentWidget())
    if (const auto* scroll = qobject_cast<const QAbstractScrollArea*>(p))
      at += QPoint(scroll->horizontalScrollBar()->value(), scroll->verticalScrollBar()->value());
  return QRect(at, w->size());
}

// Tab once round `window`, from nothing focused: the stops in the order
// visited, from the one `first` names (else the first visited). Each stop
// must show its focus, at least 3:1 against what the window shows there
// without it; the stops must be drawn in that order, each below the one
// before or to the right of it; and Shift+Tab visits them backwards.
std::vector<std::string> walk(QWidget* window, const std::string& look, const std::string& what, bool dark,
                              const std::string& first = {}) {
  if (auto* f = QApplication::focusWidget()) f->clearFocus();
  QCoreApplication::processEvents();
  const auto tab = [&](bool forward) {
    QWidget* at = QApplication::focusWidget() ? QApplication::focusWidget() : window;
    QKeyEvent key(QEvent::KeyPress, forward ? Qt::Key_Tab : Qt::Key_Backtab,
                  forward ? Qt::NoModifier : Qt::ShiftModifier);
    QCoreApplication::sendEvent(at, &key);
    QCoreApplication::processEvents();
    return QApplication::focusWidget();
  };
  struct Seen {
    QWidget* widget;
    std::string name;
    QRect at;
    double ring;
  };
  std::vector<Seen> seen;
  for (QWidget* stop = tab(true); stop != nullptr && seen.size() < 60; stop = tab(true)) {
    if (!seen.empty() && stop == seen.front().widget) break;
    const QRect shown(stop->mapTo(window, QPoint(0, 0)), stop->size());
    const QImage focused = grab_rgb(window);
    // The same view without the focus (Tab may have scrolled it there).
    stop->clearFocus();
    QCoreApplication::processEvents();
    const QImage unfocused = grab_rgb(window);
    stop->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    seen.push_back({stop, stop_name(stop), laid_out(stop, window), change_in(focused, unfocused, shown)});
    const QString numbered = QStringLiteral("%1-focus-%2-").arg(QString::fromStdString(what)).arg(seen.size(), 2, 10,
                                                                                              QLatin1Char('0'));
    focused.save(picture(numbered.toStdString() + seen.back().name, dark));
  }
  const auto from = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.name == first; });
  if (from != seen.end()) std::rotate(seen.begin(), from, seen.end());
  std::vector<std::string> names;
  QRect last;
  for (const auto& s : seen) {
    names.push_back(s.name);
    EXPECT_GE(s.ring, 3.0) << look << " " << what << ": " << s.name << " shows no focus";
    EXPECT_TRUE(!last.isValid() || s.at.top() > last.bottom() || s.at.left() > last.left())
        << look << " " << what << ": " << s.name << " after a stop at " << last.x() << "," << last.y();
    last = s.at;
  }
  // Backwards from the first: the last, then on up.
  if (!seen.empty()) {
    seen.front().widget->setFocus(Qt::TabFocusReason);
    std::vector<std::string> back;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      QWidget* stop = tab(false);
      back.push_back(stop ? stop_name(stop) : "(nothing)");
    }
    std::vector<std::string> expected(names.rbegin(), names.rend() - 1);
    expected.push_back(names.front());
    EXPECT_EQ(back, expected) << look << " " << what << " backwards";
  }
  return names;
}

// The windows open while the desktop is light and turn dark and back with
// it (the app's windows may open before the portal answers): the panel, the
// menu with its request card, the main window's home and session overview,
// every onboarding page, the end-session question and Qt's own widgets.
TEST_F(DesktopFixture, EveryTextReadsOnItsSurfaceInBothAppearances) {
  auto watch = watch_portal(false);
  model->set_connection(HostModel::Connection::connected());
  lv1::SessionSummary ann;
  ann.set_session(std::string(16, 's'));
  ann.set_viewer_name("Ann Lee");
  ann.set_org_verified(true);
  model->set_sessions({ann});
  ApprovalPresenter presenter(*model);
  arrive(pending('a', false, in_us(60s)));
  clock.advance(1s);  // Accept is open, so its label is drawn on the accent
  ASSERT_NE(presenter.panel(), nullptr);
  kova_host_kit::fakes::FakeDefaults defaults;
  kova_host_kit::SetupGuide guide{defaults};
  MenuView menu(*model, guide, MenuActions{});
  menu.show();
  kova_host_kit::HostNavigation nav;
  HostWindow home(*model, guide, nav, kova_host_kit::HostActions{});
  home.resize(900, 640);
  home.show();
  kova_host_kit::HostNavigation session_nav;
  HostWindow overview(*model, guide, session_nav, kova_host_kit::HostActions{});
  overview.resize(900, 640);
  overview.show();
  session_nav.open(model->all_sessions().front().id, kova_host_kit::SessionTab::overview);
  // In a plain frame, as the window center shows it: the frame takes the
  // design's palette, the view inside must keep up on its own.
  QWidget setup_window;
  auto* frame = new QVBoxLayout(&setup_window);
  frame->setContentsMargins(0, 0, 0, 0);
  auto* onboarding_view = new OnboardingView(*model, guide, [] {});
  frame->addWidget(onboarding_view);
  setup_window.show();
  OnboardingView& onboarding = *onboarding_view;
  auto plain = plain_widgets();
  plain->show();
  QMessageBox* question = end_session_confirmation(QStringLiteral("Ann Lee"), true, nullptr);
  question->show();
  wait_for([] { return false; }, 100);
  for (const bool dark : {true, false}) {
    portal.set(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QVariant(dark ? 1u : 2u));
    ASSERT_TRUE(wait_for([&] { return appearance() == (dark ? Appearance::dark : Appearance::light); }))
        << desktop().toStdString();
    QCoreApplication::processEvents();
    const std::string look = desktop().toStdString() + (dark ? " dark " : " light ");
    const auto check = [&](QWidget* window, const std::string& name) {
      QCoreApplication::processEvents();
      EXPECT_EQ(window->palette().color(QPalette::Window), kova_design::Color::kovaBackground.resolve(window))
          << look << name;
      std::string faults;
      for (const auto& fault : unreadable(window)) faults += "\n  " + fault;
      EXPECT_EQ(faults, "") << look << name;
    };
    check(presenter.panel(), "approval panel");
    check(&menu, "menu");
    check(&home, "home");
    check(&overview, "session overview");
    check(plain.get(), "Qt widgets");
    check(question, "end-session question");
    for (const auto step : {kova_host_kit::SetupGuide::Step::welcome, kova_host_kit::SetupGuide::Step::access,
                            kova_host_kit::SetupGuide::Step::permissions, kova_host_kit::SetupGuide::Step::done}) {
      guide.go_to(step);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      check(&onboarding, "onboarding page " + std::to_string(int(step)));
      // The page itself shows the background (a stale one kept the light
      // colour under dark text).
      EXPECT_EQ(most_common(onboarding.grab().toImage().convertToFormat(QImage::Format_RGB32), onboarding.rect()),
                kova_design::Color::kovaBackground.resolve(&onboarding))
          << look << int(step);
    }
    // The header's "more" button shows the second surface, not a square of
    // the theme's button colour.
    auto* more = overview.findChild<QWidget*>(QStringLiteral("session.more"));
    ASSERT_NE(more, nullptr);
    const QImage face = more->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(most_common(face, face.rect().adjusted(3, 3, -3, -3)), kova_design::Color::kovaSurface2.resolve(more))
        << look;
    double dots = 1;
    for (int y = 0; y < face.height(); ++y)
      for (int x = 0; x < face.width(); ++x)
        dots = std::max(dots, kova_design::contrastRatio(face.pixelColor(x, y), kova_design::Color::kovaSurface2.resolve(more)));
    EXPECT_GE(dots, kova_design::kMinimumTextContrast) << look;
  }
  delete question;
}

// A checkbox's box shows on the card it sits on, ticked or not, in both
// appearances (a KDE dark theme's field colour nearly matched the dark
// card).
TEST_F(DesktopFixture, ACheckboxShowsOnACard) {
  auto watch = watch_portal(true);
  for (const bool dark : {true, false}) {
    portal.set(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QVariant(dark ? 1u : 2u));
    ASSERT_TRUE(wait_for([&] { return appearance() == (dark ? Appearance::dark : Appearance::light); }));
    for (const bool ticked : {false, true}) {
      QWidget window;
      auto* card = new QWidget(&window);
      QPalette surface = card->palette();
      const QColor card_colour = kova_design::Color::kovaSurface.resolve(card);
      surface.setColor(QPalette::Window, card_colour);
      card->setPalette(surface);
      card->setAutoFillBackground(true);
      auto* box = new QCheckBox(QStringLiteral("Use less CPU"), card);
      box->setChecked(ticked);
      card->resize(200, 40);
      box->move(10, 10);
      box->adjustSize();
      window.resize(220, 60);
      window.show();
      const QImage image = window.grab().toImage();
      QStyleOptionButton option;
      option.initFrom(box);
      const QRect indicator =
          box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).translated(box->mapTo(&window, QPoint()));
      double strongest = 1;
      for (int y = indicator.top(); y <= indicator.bottom(); ++y)
        for (int x = indicator.left(); x <= indicator.right(); ++x)
          strongest = std::max(strongest, kova_design::contrastRatio(image.pixelColor(x, y), card_colour));
      EXPECT_GE(strongest, 3.0) << desktop().toStdString() << (dark ? " dark" : " light") << (ticked ? " ticked" : "");
    }
  }
}

// A page's scroll bar is drawn on the page's own background, and its
// handle shows on it, in both appearances (the platform's bar drew a light
// track, and in the dark a handle that barely differed from it).
TEST_F(DesktopFixture, AScrollBarShowsOnItsPage) {
  auto watch = watch_portal(true);
  for (const bool dark : {true, false}) {
    portal.set(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QVariant(dark ? 1u : 2u));
    ASSERT_TRUE(wait_for([&] { return appearance() == (dark ? Appearance::dark : Appearance::light); }));
    QScrollArea page;
    page.setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    content->setFixedSize(200, 900);
    page.setWidget(content);
    page.resize(240, 300);
    page.show();
    QCoreApplication::processEvents();
    QScrollBar* bar = page.verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    const QColor track = kova_design::Color::kovaBackground.resolve(bar);
    const QImage image = bar->grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(most_common(image, image.rect()).name(), track.name()) << desktop().toStdString() << (dark ? " dark" : " light");
    // The handle is in the upper third at the top of the page.
    double strongest = 1;
    for (int y = 0; y < image.height() / 3; ++y)
      for (int x = 0; x < image.width(); ++x)
        strongest = std::max(strongest, kova_design::contrastRatio(image.pixelColor(x, y), track));
    EXPECT_GE(strongest, 3.0) << desktop().toStdString() << (dark ? " dark" : " light");
  }
}

// The desktop switched while the app runs: dark, light and reduce motion
// follow within a second, and so does the palette of an open window.
TEST_F(DesktopFixture, ThePortalsChangesReachTheRunningApp) {
  auto watch = watch_portal(false);
  EXPECT_TRUE(watch->subscribed());
  QWidget open;
  open.show();
  EXPECT_EQ(open.palette().color(QPalette::WindowText), kova_design::Color::kovaInk.resolve(Appearance::light));
  portal.set(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QVariant(1u));
  EXPECT_TRUE(wait_for([] { return appearance() == Appearance::dark; }));
  EXPECT_EQ(open.palette().color(QPalette::WindowText), kova_design::Color::kovaInk.resolve(Appearance::dark));
  portal.set(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), QVariant(false));
  EXPECT_TRUE(wait_for([] { return kova_design::defaultEnvironment().reduceMotion; }));
  portal.set(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QVariant(2u));
  EXPECT_TRUE(wait_for([] { return appearance() == Appearance::light; }));
  portal.set(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), QVariant(true));
  EXPECT_TRUE(wait_for([] { return !kova_design::defaultEnvironment().reduceMotion; }));
}

// Return and Enter refuse from every control of the panel, Space presses no
// Accept, and a checkbox keeps its tick; the session goes on only through
// a click.
TEST_F(DesktopFixture, NoKeyAcceptsAndReturnRefusesWhateverHasTheFocus) {
  ApprovalPresenter presenter(*model);
  const char* controls[] = {"approvalPermission.view", "approvalPermission.control", "approvalRemember",
                            "approvalDeny", "approvalAccept"};
  char id = 'a';
  for (const char* name : controls) {
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
      arrive(pending(id++, true, in_us(60s)));
      clock.advance(1s);  // Accept is open
      auto* control = presenter.panel()->findChild<QWidget*>(QString::fromLatin1(name));
      ASSERT_NE(control, nullptr) << name;
      int toggled = 0;
      if (auto* box = qobject_cast<QCheckBox*>(control)) QObject::connect(box, &QCheckBox::toggled, [&] { ++toggled; });
      const std::size_t before = decisions().size();
      press(control, key);
      ASSERT_EQ(decisions().size(), before + 1) << desktop().toStdString() << " " << name;
      EXPECT_FALSE(decisions().back().accept()) << desktop().toStdString() << " " << name;
      EXPECT_EQ(toggled, 0) << desktop().toStdString() << " " << name;
    }
  }
  arrive(pending(id++, true, in_us(60s)));
  clock.advance(1s);
  auto* accept = presenter.panel()->findChild<QAbstractButton*>(QStringLiteral("approvalAccept"));
  ASSERT_TRUE(accept && accept->isEnabled());
  const std::size_t before = decisions().size();
  for (const int key : {Qt::Key_Space, Qt::Key_Select}) press(accept, key);
  EXPECT_EQ(decisions().size(), before) << desktop().toStdString();
  EXPECT_TRUE(model->prompt());
  accept->click();  // a click still accepts
  ASSERT_EQ(decisions().size(), before + 1);
  EXPECT_TRUE(decisions().back().accept());
}

// The question a key opened, once it shows (it is closed then), and
// whether it has the focus on Cancel; "" when none comes.
// The question shown on its own, once it shows; null when none comes.
QMessageBox* question_box(int ms = 1000) {
  QMessageBox* box = nullptr;
  wait_for([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if ((box = qobject_cast<QMessageBox*>(w)) && box->isVisible()) return true;
    return false;
  }, ms);
  return box && box->isVisible() ? box : nullptr;
}

std::string question_shown(int ms = 1000) {
  QMessageBox* box = question_box(ms);
  if (box == nullptr) return "";
  const std::string text = box->text().toStdString() + " " + box->informativeText().toStdString();
  const bool on_cancel = wait_for([&] {
    return QApplication::focusWidget() == box->findChild<QWidget*>(QStringLiteral("session.endConfirmation.cancel"));
  }, 500);
  box->reject();
  return text + (on_cancel ? " (on Cancel)" : " (focus elsewhere)");
}

// Tab from `from`, as the keyboard sends it.
void tab_from(QWidget* from) {
  QKeyEvent key(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
  QCoreApplication::sendEvent(from, &key);
  QCoreApplication::processEvents();
}

// The question opens with the focus on Cancel, where Return, Enter and
// Space cancel; Tab takes the focus to End Session, whose ring then shows,
// and only there a key ends the session.
TEST_F(DesktopFixture, TheEndSessionQuestionEndsOnlyFromItsFocusedButton) {
  for (const int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space, Qt::Key_Escape}) {
    QWidget page;
    QMessageBox* box = end_session_confirmation(QStringLiteral("Ann Lee"), false, &page);
    box->show();
    auto* cancel = box->findChild<QAbstractButton*>("session.endConfirmation.cancel");
    EXPECT_TRUE(wait_for([&] { return QApplication::focusWidget() == cancel; }))
        << desktop().toStdString() << " focus on "
        << (QApplication::focusWidget() ? stop_name(QApplication::focusWidget()) : "nothing");
    press(cancel, key);
    EXPECT_TRUE(wait_for([&] { return !box->isVisible(); })) << desktop().toStdString() << " key " << key;
    EXPECT_EQ(box->clickedButton(), cancel) << desktop().toStdString() << " key " << key;
  }
  for (const int key : {Qt::Key_Space, Qt::Key_Select, Qt::Key_Return, Qt::Key_Enter}) {
    QWidget page;
    QMessageBox* box = end_session_confirmation(QStringLiteral("Ann Lee"), false, &page);
    box->show();
    auto* cancel = box->findChild<QAbstractButton*>("session.endConfirmation.cancel");
    auto* end = box->findChild<QAbstractButton*>("session.endConfirmation.end");
    ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == cancel; }));
    const QImage on_cancel = grab_rgb(box);
    tab_from(cancel);
    ASSERT_EQ(QApplication::focusWidget(), end) << desktop().toStdString();
    EXPECT_GE(change_in(grab_rgb(box), on_cancel, QRect(end->mapTo(box, QPoint(0, 0)), end->size())), 3.0)
        << desktop().toStdString();
    int ended = 0;
    QObject::connect(end, &QAbstractButton::clicked, [&] { ++ended; });
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, key == Qt::Key_Space ? QStringLiteral(" ") : QString());
    QCoreApplication::sendEvent(end, &down);
    QCoreApplication::sendEvent(end, &up);
    EXPECT_TRUE(wait_for([&] { return !box->isVisible(); })) << desktop().toStdString() << " key " << key;
    EXPECT_EQ(ended, 1) << desktop().toStdString() << " key " << key;
  }
}

// From a session row of the menu a click ends at once, as it always did;
// a key asks first with the session page's question, which opens on Cancel
// and ends the session only from its focused End Session. The keys still
// choose the End menu's Disconnect.
TEST_F(DesktopFixture, AKeyEndsASessionFromItsRowOnlyThroughTheQuestion) {
  keep_kim();
  kova_host_kit::fakes::FakeDefaults defaults;
  kova_host_kit::SetupGuide guide{defaults};
  MenuView menu(*model, guide, MenuActions{});
  menu.show();
  QCoreApplication::processEvents();
  const auto sent = [&](auto which) {
    return std::count_if(api->requests.begin(), api->requests.end(), which);
  };
  const auto ends = [](const lv1::LocalRequest& r) { return r.has_end_kova_session(); };
  const auto disconnects = [](const lv1::LocalRequest& r) { return r.has_disconnect(); };
  const std::string kept_question = "End the session with Kim? This also closes their shells and clears the chat.";

  auto* face = static_cast<EndSessionMenu*>(menu.findChild<QWidget*>(QStringLiteral("endSessionMenu")));
  ASSERT_NE(face, nullptr);
  QMenu* items = face->menu();
  QAction* end = items->findChild<QAction*>(QStringLiteral("endSessionMenu.end"));
  ASSERT_NE(end, nullptr);
  const auto key = [&](int k) {
    QKeyEvent down(QEvent::KeyPress, k, Qt::NoModifier, k == Qt::Key_Space ? QStringLiteral(" ") : QString());
    QKeyEvent up(QEvent::KeyRelease, k, Qt::NoModifier, k == Qt::Key_Space ? QStringLiteral(" ") : QString());
    QCoreApplication::sendEvent(items, &down);
    QCoreApplication::sendEvent(items, &up);
    QCoreApplication::processEvents();
  };
  const auto open_on_end = [&] {
    face->click();
    if (!wait_for([&] { return items->isVisible(); })) return false;
    for (int i = 0; i < 3 && items->activeAction() != end; ++i) key(Qt::Key_Down);
    return items->activeAction() == end;
  };
  for (const int k : {Qt::Key_Space, Qt::Key_Select, Qt::Key_Return, Qt::Key_Enter}) {
    ASSERT_TRUE(open_on_end()) << desktop().toStdString();
    key(k);
    EXPECT_EQ(question_shown(), kept_question + " (on Cancel)") << desktop().toStdString() << " key " << k;
    EXPECT_EQ(sent(ends), 0) << desktop().toStdString() << " key " << k;
  }
  // Through the question: Tab to End Session, then Space.
  ASSERT_TRUE(open_on_end());
  key(Qt::Key_Return);
  QMessageBox* box = nullptr;
  ASSERT_NE(box = question_box(), nullptr) << desktop().toStdString();
  auto* cancel = box->findChild<QAbstractButton*>("session.endConfirmation.cancel");
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == cancel; }));
  tab_from(cancel);
  press(QApplication::focusWidget(), Qt::Key_Space);
  EXPECT_TRUE(wait_for([&] { return sent(ends) == 1; })) << desktop().toStdString();
  // The keys still choose the item beside it.
  ASSERT_TRUE(open_on_end());
  key(Qt::Key_Up);
  ASSERT_NE(items->activeAction(), end);
  key(Qt::Key_Return);
  EXPECT_TRUE(wait_for([&] { return sent(disconnects) == 1; })) << desktop().toStdString();
  // A click ends at once.
  face->click();
  ASSERT_TRUE(wait_for([&] { return items->isVisible(); }));
  const QPoint at = items->actionGeometry(end).center();
  QMouseEvent down(QEvent::MouseButtonPress, at, items->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
  QMouseEvent up(QEvent::MouseButtonRelease, at, items->mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {});
  QCoreApplication::sendEvent(items, &down);
  QCoreApplication::sendEvent(items, &up);
  EXPECT_TRUE(wait_for([&] { return sent(ends) == 2; })) << desktop().toStdString();
  EXPECT_EQ(question_shown(100), "");

  // Without kept sessions the row's plain End disconnects: the same.
  model->set_sessions_available(false);
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  const auto plain = [&] { return menu.findChild<QAbstractButton*>(QStringLiteral("sessionRow.end")); };
  ASSERT_TRUE(plain());
  for (const int k : {Qt::Key_Space, Qt::Key_Select, Qt::Key_Return, Qt::Key_Enter}) {
    press(plain(), k);
    EXPECT_EQ(question_shown(), "End the session with Kim? They are disconnected from this Mac. (on Cancel)")
        << desktop().toStdString() << " key " << k;
  }
  EXPECT_EQ(sent(disconnects), 1) << desktop().toStdString();
  press(plain(), Qt::Key_Space);
  ASSERT_NE(box = question_box(), nullptr) << desktop().toStdString();
  cancel = box->findChild<QAbstractButton*>("session.endConfirmation.cancel");
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == cancel; }));
  tab_from(cancel);
  press(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_TRUE(wait_for([&] { return sent(disconnects) == 2; })) << desktop().toStdString();
  plain()->click();
  EXPECT_TRUE(wait_for([&] { return sent(disconnects) == 3; }));
  EXPECT_EQ(question_shown(100), "");
}

// The request card's Accept, in the menu and on the home page alike, is
// pressed by no key either.
TEST_F(DesktopFixture, NoKeyAcceptsOnTheRequestCard) {
  model->set_connection(HostModel::Connection::connected());
  kova_host_kit::fakes::FakeDefaults defaults;
  kova_host_kit::SetupGuide guide{defaults};
  MenuView menu(*model, guide, MenuActions{});
  menu.show();
  arrive(pending('c', true, in_us(60s)));
  clock.advance(1s);
  QCoreApplication::processEvents();
  for (const int key : {Qt::Key_Space, Qt::Key_Select, Qt::Key_Return, Qt::Key_Enter}) {
    // An answer rebuilds the card: its button is looked up afresh.
    QPointer<QAbstractButton> accept = menu.findChild<QAbstractButton*>(QStringLiteral("requestCard.accept"));
    ASSERT_TRUE(accept && accept->isEnabled());
    press(accept, key);
    ASSERT_TRUE(decisions().empty()) << desktop().toStdString() << " key " << key;
  }
  auto* accept = menu.findChild<QAbstractButton*>(QStringLiteral("requestCard.accept"));
  ASSERT_NE(accept, nullptr);
  accept->click();
  ASSERT_EQ(decisions().size(), 1u);
  EXPECT_TRUE(decisions().back().accept());
}

// ---- the menu's keyboard

// The controls Tab stops at in the menu of `EveryStop`, top to bottom and
// left to right, and what Return, Enter and Space on each do there.
const struct {
  const char* stop;
  const char* keys_do;
} kMenuStops[] = {
    {"kovaIDBadge.copy", "copy 123456789"},
    {"requestChip.view", "view off"},
    {"requestChip.control", "control off"},
    {"requestCard.deny", "refused"},
    {"requestCard.accept", ""},  // no key accepts
    {"setupCard", "setup"},
    {"setupCard.dismiss", "setup card dismissed"},
    {"callStateButton", "call ended"},
    {"chatButton", "chat k"},
    {"endSessionMenu", "endSessionMenu open"},  // a key on its End Session asks first
    {"permissionsMenu", "permissionsMenu open"},
    {"chatButton", "chat p1"},
    // A key asks first; the question opens on Cancel.
    {"sessionRow.end", "asked End the session with Pat? They are disconnected from this Mac. (on Cancel)"},
    {"menuFooter.open", "window"},
    {"menuFooter.copyID", "copy 123456789"},
    {"menuFooter.endAll", "confirm"},  // asks first (and is told no here)
    {"menuFooter.settings", "settings"},
    {"menuFooter.quit", ""},  // never quits unseen
};

// The menu with a control of every kind while sessions run: the Kova ID,
// a waiting request whose Accept is open, the setup card, a kept session on
// a call and a plain one, each with chat; what it asks of the app is
// recorded.
struct EveryStop {
  DesktopFixture& f;
  kova_host_kit::fakes::FakeDefaults defaults;
  kova_host_kit::SetupGuide guide{defaults};
  std::vector<std::string> calls;
  std::unique_ptr<MenuView> menu;
  std::size_t requests = 0;  // those sent before the keys

  EveryStop(DesktopFixture& fixture, char request) : f(fixture) {
    f.renew_model();
    HostModel& model = *f.model;
    model.set_connection(HostModel::Connection::connected());
    lv1::DeviceStatus status;
    status.set_kova_id("123 456 789");
    status.set_online(true);
    status.set_console_present(true);
    status.set_approval_ui_available(true);
    model.set_status(status);
    model.set_chat_available(true);
    model.set_sessions_available(true);
    lv1::KovaSessionSummary kept;
    kept.set_handle("k");
    kept.set_viewer_name("Kim");
    kept.add_connections("k1");
    lv1::SessionSummary on_call;
    on_call.set_session("k1");
    on_call.set_viewer_name("Kim");
    on_call.set_kova_session("k");
    on_call.set_call(lv1::CallState::CALL_STATE_ACTIVE);
    lv1::SessionSummary plain;
    plain.set_session("p1");
    plain.set_viewer_name("Pat");
    plain.set_purpose(kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP);
    model.set_kova_sessions({kept});
    model.set_sessions({on_call, plain});
    MenuActions a;
    const auto record = [this](std::string what) { return [this, what] { calls.push_back(what); }; };
    a.open_setup = record("setup");
    a.open_settings = record("settings");
    a.open_window = record("window");
    a.open_chat = [this](const std::string& id) { calls.push_back("chat " + id); };
    a.copy_text = [this](const std::string& text) { calls.push_back("copy " + text); };
    a.confirm_end_all = [this] {
      calls.push_back("confirm");
      return false;
    };
    a.quit = record("quit");
    // A popup, as the status item opens it: nothing has the focus at first.
    menu = std::make_unique<MenuView>(model, guide, std::move(a));
    menu->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    menu->show();
    f.arrive(pending(request, true, f.in_us(60s)));
    f.clock.advance(1s);  // Accept opens
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    requests = f.api->requests.size();
  }

  QWidget* tab() {
    QWidget* at = QApplication::focusWidget() ? QApplication::focusWidget() : menu.get();
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QCoreApplication::sendEvent(at, &key);
    QCoreApplication::processEvents();
    return QApplication::focusWidget();
  }

  // What the menu did since it opened, in words.
  std::string done() const {
    std::string out;
    const auto say = [&out](const std::string& what) { out += (out.empty() ? "" : ", ") + what; };
    for (const auto& c : calls) say(c);
    for (std::size_t i = requests; i < f.api->requests.size(); ++i) {
      const auto& r = f.api->requests[i];
      if (r.has_decide_approval()) say(r.decide_approval().accept() ? "accepted" : "refused");
      if (r.has_end_call()) say("call ended");
      if (r.has_disconnect()) say("disconnected");
      if (r.has_end_kova_session()) say("session ended");
    }
    if (const auto& prompt = f.model->prompt())
      for (const auto k : {K::view, K::control})
        if (!kova_host_kit::flag(prompt->permissions, k)) say(std::string(kova_host_kit::raw_value(k)) + " off");
    if (guide.card_dismissed()) say("setup card dismissed");
    for (auto* m : menu->findChildren<QMenu*>())
      if (m->isVisible()) say(m->parent()->objectName().toStdString() + " open");
    if (const std::string asked = question_shown(0); !asked.empty()) say("asked " + asked);
    return out;
  }
};

// Each stop in turn draws a ring where the unfocused menu showed none (at
// least 3:1 against what was there, so also in the dark), and Tab visits
// the stops as they are drawn, wrapping round.
TEST_F(DesktopFixture, EveryStopOfTheMenuShowsItsRingInTheDrawnOrder) {
  auto watch = watch_portal(false);
  char request = 'a';
  for (const bool dark : {false, true}) {
    portal.set(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QVariant(dark ? 1u : 2u));
    ASSERT_TRUE(wait_for([&] { return appearance() == (dark ? Appearance::dark : Appearance::light); }));
    const std::string look = desktop().toStdString() + (dark ? " dark" : " light");
    EveryStop menu(*this, request++);
    const QImage unfocused = menu.menu->grab().toImage().convertToFormat(QImage::Format_RGB32);
    std::vector<std::string> names;
    QWidget* first = menu.tab();
    QRect last;
    for (QWidget* stop = first; stop != nullptr && names.size() <= std::size(kMenuStops); stop = menu.tab()) {
      if (stop == first && !names.empty()) break;  // round again
      const QRect at(stop->mapTo(menu.menu.get(), QPoint(0, 0)), stop->size());
      names.push_back(stop->objectName().toStdString());
      // Below the last stop, or beside it to the right.
      EXPECT_TRUE(!last.isValid() || at.top() > last.bottom() || at.left() > last.left())
          << look << " " << names.back() << " after a stop at " << last.x() << "," << last.y();
      last = at;
      const QImage focused = menu.menu->grab().toImage().convertToFormat(QImage::Format_RGB32);
      focused.save(picture(QStringLiteral("menu-focus-%1-").arg(names.size(), 2, 10, QLatin1Char('0')).toStdString() +
                               names.back(),
                           dark));
      double ring = 1;
      for (int y = at.top(); y <= at.bottom(); ++y)
        for (int x = at.left(); x <= at.right(); ++x)
          if (std::min({x - at.left(), at.right() - x, y - at.top(), at.bottom() - y}) < 5)
            ring = std::max(ring, kova_design::contrastRatio(focused.pixelColor(x, y), unfocused.pixelColor(x, y)));
      EXPECT_GE(ring, 3.0) << look << " " << names.back();
    }
    std::vector<std::string> expected;
    for (const auto& s : kMenuStops) expected.push_back(s.stop);
    EXPECT_EQ(names, expected) << look;
  }
}

// Return, Enter and Space on every stop, with sessions running: each does
// what its control does on a click, except where a click alone may (accept,
// end a session, quit).
TEST_F(DesktopFixture, ReturnEnterAndSpaceOnEveryStopOfTheMenu) {
  char request = 'a';
  for (const int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
    for (std::size_t i = 0; i < std::size(kMenuStops); ++i) {
      EveryStop menu(*this, request++);
      // The stop of that name, the first, second, ... from the top.
      std::vector<QWidget*> named;
      for (auto* w : menu.menu->findChildren<QWidget*>(QString::fromLatin1(kMenuStops[i].stop)))
        if (w->isVisibleTo(menu.menu.get())) named.push_back(w);
      std::sort(named.begin(), named.end(), [&](QWidget* a, QWidget* b) {
        return a->mapTo(menu.menu.get(), QPoint(0, 0)).y() < b->mapTo(menu.menu.get(), QPoint(0, 0)).y();
      });
      const auto nth = static_cast<std::size_t>(std::count_if(
          kMenuStops, kMenuStops + i, [&](const auto& s) { return std::string(s.stop) == kMenuStops[i].stop; }));
      ASSERT_LT(nth, named.size()) << kMenuStops[i].stop;
      press(named[nth], key);
      wait_for([] { return false; }, 20);
      EXPECT_EQ(menu.done(), kMenuStops[i].keys_do)
          << desktop().toStdString() << " key " << std::hex << key << " on " << kMenuStops[i].stop;
    }
  }
}

// The end-all question draws "End All Sessions" as the end-session question
// draws End Session (the danger fill) and Cancel as its Cancel, in both
// appearances. It opens on Cancel; Return and Enter answer Cancel whatever
// else has the focus; End All Sessions takes a key only once Tab has given
// it the focus, and shows its ring then.
TEST_F(DesktopFixture, TheEndAllQuestionDrawsItsDestructiveAnswerAsTheOthersAndReturnCancels) {
  auto watch = watch_portal(false);
  QCursor::setPos(0, 0);  // no button under the pointer, where the questions open
  auto alerts = kova_host_kit::platform::make_alerts();
  const auto alert = EndAllConfirmation::make_alert();
  const auto button = [](QWidget* box, const QString& text) -> QAbstractButton* {
    for (auto* b : box->findChildren<QAbstractButton*>())
      if (b->text() == text) return b;
    return nullptr;
  };
  // Runs the question and `with` it once it shows; whatever stays open
  // afterwards is closed (its answer is then Cancel) and told.
  const auto run = [&](const std::function<void(QMessageBox&)>& with, bool* left_open = nullptr) {
    QTimer::singleShot(0, [&] {
      QMessageBox* box = nullptr;
      wait_for([&] { return (box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) != nullptr; });
      ASSERT_NE(box, nullptr);
      with(*box);
      wait_for([&] { return !box->isVisible(); }, 200);
      if (left_open) *left_open = box->isVisible();
      if (box->isVisible()) box->reject();
    });
    return alerts->run_modal(alert);
  };
  const auto face = [](QAbstractButton* b) {
    const QImage image = b->grab().toImage().convertToFormat(QImage::Format_RGB32);
    return most_common(image, image.rect().adjusted(5, 5, -5, -5));
  };

  for (const bool dark : {false, true}) {
    portal.set(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QVariant(dark ? 1u : 2u));
    ASSERT_TRUE(wait_for([&] { return appearance() == (dark ? Appearance::dark : Appearance::light); }));
    const std::string look = desktop().toStdString() + (dark ? " dark" : " light");
    QMessageBox* question = end_session_confirmation(QStringLiteral("Ann Lee"), false, nullptr);
    question->show();
    wait_for([] { return false; }, 50);
    question->grab().save(picture("end-session-question", dark));
    const QColor end_session = face(question->findChild<QAbstractButton*>("session.endConfirmation.end"));
    const QColor keep_session = face(question->findChild<QAbstractButton*>("session.endConfirmation.cancel"));
    delete question;
    EXPECT_EQ(end_session, kova_design::Color::kovaDanger.resolve(dark ? Appearance::dark : Appearance::light)) << look;
    QColor end_all, cancel;
    EXPECT_EQ(run([&](QMessageBox& box) {
                box.grab().save(picture("end-all-question", dark));
                EXPECT_TRUE(wait_for([&] { return QApplication::focusWidget() == button(&box, "Cancel"); })) << look;
                end_all = face(button(&box, "End All Sessions"));
                cancel = face(button(&box, "Cancel"));
                for (auto* b : box.buttons())  // the whole title, on one line
                  EXPECT_GE(b->width(), b->sizeHint().width()) << look << " " << b->text().toStdString();
              }),
              1u);
    EXPECT_EQ(end_all, end_session) << look;
    EXPECT_EQ(cancel, keep_session) << look;
  }

  for (const int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
    bool left_open = true;
    EXPECT_EQ(run([&](QMessageBox& box) { press(button(&box, "Cancel"), key); }, &left_open), 1u)
        << desktop().toStdString() << " key " << std::hex << key;
    EXPECT_FALSE(left_open) << desktop().toStdString() << " key " << std::hex << key;
  }
  for (const int key : {Qt::Key_Space, Qt::Key_Select, Qt::Key_Return, Qt::Key_Enter}) {
    bool left_open = true;
    EXPECT_EQ(run([&](QMessageBox& box) {
                QAbstractButton* cancel = button(&box, "Cancel");
                ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == cancel; }));
                const QImage on_cancel = grab_rgb(&box);
                tab_from(cancel);
                QAbstractButton* end_all = button(&box, "End All Sessions");
                ASSERT_EQ(QApplication::focusWidget(), end_all) << desktop().toStdString();
                const QRect at(end_all->mapTo(&box, QPoint(0, 0)), end_all->size());
                EXPECT_GE(change_in(grab_rgb(&box), on_cancel, at), 3.0) << desktop().toStdString();
                press(end_all, key);
              }, &left_open),
              0u)
        << desktop().toStdString() << " key " << std::hex << key;
    EXPECT_FALSE(left_open) << desktop().toStdString() << " key " << std::hex << key;
  }
  EXPECT_EQ(run([&](QMessageBox& box) { button(&box, "End All Sessions")->click(); }), 0u);
}


// The setup guide on a connected host with the screen allowed and the
// microphone not, in both appearances: each page's stops, their rings and
// their order (the page's controls, then Back, Later and the primary
// button as the bar draws them).
TEST_F(DesktopFixture, EveryStopOfTheSetupGuideShowsItsFocusInTheDrawnOrder) {
  auto watch = watch_portal(false);
  QCursor::setPos(0, 0);
  for (const bool dark : {false, true}) {
    const std::string look = turn(dark);
    ASSERT_EQ(appearance(), dark ? Appearance::dark : Appearance::light) << look;
    renew_online();
    lv1::OsPermissionStatus screen, microphone;
    screen.set_permission(lv1::OsPermission::OS_PERMISSION_SCREEN);
    screen.set_granted(true);
    microphone.set_permission(lv1::OsPermission::OS_PERMISSION_MICROPHONE);
    microphone.set_can_request_here(true);
    model->set_os_permissions({screen, microphone});
    kova_host_kit::fakes::FakeDefaults defaults;
    kova_host_kit::SetupGuide guide{defaults};
    Framed window(new OnboardingView(*model, guide, [] {}), QSize(560, 520));
    const struct {
      kova_host_kit::SetupGuide::Step step;
      std::vector<std::string> stops;
    } pages[] = {
        {kova_host_kit::SetupGuide::Step::welcome, {"Later", "Get started"}},
        {kova_host_kit::SetupGuide::Step::access,
         {"Approve each connection", "Approve, or use a password", "Password only (unattended)", "Back", "Later",
          "Continue"}},
        {kova_host_kit::SetupGuide::Step::permissions,
         {"Turn On", "Orvane Kova Host isn\u2019t in the list?", "Back", "Later", "Continue"}},
        {kova_host_kit::SetupGuide::Step::done, {"kovaIDBadge.copy", "Back", "Done"}},
    };
    for (const auto& page : pages) {
      guide.go_to(page.step);
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      EXPECT_EQ(walk(&window.frame, look, "setup-" + std::to_string(int(page.step)), dark, page.stops.front()),
                page.stops)
          << look << " page " << int(page.step);
    }
  }
}


// The main window with a kept session and the settings page, in both
// appearances: the sidebar's stops, then the page's, on every page, each
// with its ring, in the order drawn (the invisible stops of the scroll
// areas gone).
TEST_F(DesktopFixture, EveryStopOfTheMainWindowShowsItsFocusInTheDrawnOrder) {
  auto watch = watch_portal(false);
  QCursor::setPos(0, 0);
  for (const bool dark : {false, true}) {
    const std::string look = turn(dark);
    ASSERT_EQ(appearance(), dark ? Appearance::dark : Appearance::light) << look;
    renew_online();
    model->set_chat_available(true);
    keep_kim();
    kova_host_kit::fakes::FakeDefaults defaults;
    kova_host_kit::SetupGuide guide{defaults};
    kova_host_kit::HostNavigation nav;
    HostPages pages;
    pages.settings = [&] { return new SettingsPage(*model, guide, kova_host_kit::HostActions{}); };
    Framed window(new HostWindow(*model, guide, nav, kova_host_kit::HostActions{}, pages), QSize(900, 640));
    const std::string session = model->all_sessions().front().id;
    const std::vector<std::string> sidebar = {"sidebar.home", "sidebar.session.6b", "sidebar.permissions",
                                              "sidebar.settings", "sidebar.footer"};
    const std::vector<std::string> header = {"call.start", "session.more", "tab.overview", "tab.chat", "tab.access"};
    const auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    const struct {
      const char* what;
      std::function<void()> go;
      std::vector<std::string> page;  // empty: only the sidebar is checked by name
    } destinations[] = {
        {"home", [&] { nav.set_selection(kova_host_kit::HostDestination::home()); }, {}},
        {"overview", [&] { nav.open(session, kova_host_kit::SessionTab::overview); },
         then(header, {"overview.disconnect", "call.start", "overview.endSession"})},
        // The presets are one stop, the focused one; the arrows move along.
        {"access", [&] { nav.open(session, kova_host_kit::SessionTab::access); },
         then(header, {"access.preset.viewOnly", "access.view", "access.control", "access.clipboard", "access.files",
                       "access.audio", "access.microphone", "access.terminal", "access.tunnel", "access.power",
                       "access.privacy", "access.record"})},
        {"chat", [&] { nav.open(session, kova_host_kit::SessionTab::chat); }, then(header, {"chat.field"})},
        {"permissions", [&] { nav.set_selection(kova_host_kit::HostDestination::permissions()); },
         {"Orvane Kova Host isn\u2019t in the list?"}},
        {"settings", [&] { nav.set_selection(kova_host_kit::HostDestination::settings()); },
         {"Approve each connection", "Approve, or use a password", "Password only (unattended)",
          "Only my organisation", "Set\u2026", "View only", "Customize\u2026", "+", "+", "Use less CPU",
          "Share anonymous diagnostics", "Open Setup Guide\u2026", "orvane.io", "Uninstall Orvane Kova Host\u2026"}},
    };
    for (const auto& d : destinations) {
      d.go();
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      auto names = walk(&window.frame, look, std::string("main-") + d.what, dark, "sidebar.home");
      if (d.page.empty() && names.size() > sidebar.size()) names.resize(sidebar.size());
      EXPECT_EQ(names, then(sidebar, d.page)) << look << " " << d.what;
    }
  }
}

// The stop named `name` inside `window` (as `stop_name` names it).
QWidget* stop_named(QWidget* window, const std::string& name) {
  for (auto* w : window->findChildren<QWidget*>())
    if (w->isVisibleTo(window) && (w->focusPolicy() & Qt::TabFocus) && stop_name(w) == name) return w;
  return nullptr;
}

// Space on each control the setup guide and the main window showed no
// focus on does what the control does; Return presses the setup page's
// primary button (its default), and in the main window the focused control
// as Space does, on every desktop. A fresh window for every key.
TEST_F(DesktopFixture, SpaceAndReturnOnTheStopsOfTheSetupGuideAndTheMainWindow) {
  QCursor::setPos(0, 0);
  using Step = kova_host_kit::SetupGuide::Step;
  const struct {
    Step page;
    const char* stop;
    const char* space;
    const char* enter;  // Return and Enter
  } setup[] = {
      {Step::access, "Password only (unattended)", "access, Password only (unattended)", "permissions"},
      {Step::access, "Back", "welcome", "permissions"},
      {Step::access, "Later", "access, postponed, closed", "permissions"},
      {Step::permissions, "Orvane Kova Host isn\u2019t in the list?", "permissions, help open", "done"},
  };
  for (const auto& row : setup) {
    for (const int key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
      renew_model();
      model->set_connection(HostModel::Connection::connected());
      kova_host_kit::fakes::FakeDefaults defaults;
      kova_host_kit::SetupGuide guide{defaults};
      guide.go_to(row.page);
      int closed = 0;
      auto* view = new OnboardingView(*model, guide, [&closed] { ++closed; });
      Framed window(view, QSize(560, 520));
      QWidget* stop = stop_named(&window.frame, row.stop);
      ASSERT_NE(stop, nullptr) << row.stop;
      press(stop, key);
      QCoreApplication::processEvents();
      const char* steps[] = {"welcome", "access", "permissions", "done"};
      std::string done = steps[int(guide.step())];
      if (guide.step() == Step::access)
        for (auto* card : view->findChildren<AccessChoiceCard*>())
          if (card->selected() && card->isVisible()) done += ", " + card->text().toStdString();
      if (done == "access, Approve each connection") done = "access";  // the choice it opened with
      if (guide.is_postponed()) done += ", postponed";
      if (closed > 0) done += ", closed";
      for (auto* help : view->findChildren<AddToListHelp*>())
        if (help->expanded()) done += ", help open";
      EXPECT_EQ(done, key == Qt::Key_Space ? row.space : row.enter)
          << desktop().toStdString() << " key " << std::hex << key << " on " << row.stop;
    }
  }

  const struct {
    const char* where;
    const char* stop;
    const char* does;  // Space, Return and Enter alike
  } main[] = {
      {"home", "sidebar.settings", "settings"},
      {"home", "sidebar.session.6b31", "session overview"},
      {"overview", "tab.access", "session access"},
      {"overview", "tab.chat", "session chat"},
      {"settings", "Password only (unattended)", "settings, draft Password only (unattended)"},
      {"settings", "View only", "settings, new requests viewOnly"},
  };
  for (const auto& row : main) {
    for (const int key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
      renew_model();
      model->set_connection(HostModel::Connection::connected());
      model->set_chat_available(true);
      lv1::SessionSummary live;
      live.set_session("k1");
      live.set_viewer_name("Kim");
      live.set_purpose(kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP);
      model->set_sessions({live});
      kova_host_kit::fakes::FakeDefaults defaults;
      kova_host_kit::SetupGuide guide{defaults};
      kova_host_kit::HostNavigation nav;
      const std::string id = model->all_sessions().front().id;
      if (std::string(row.where) == "overview") nav.open(id, kova_host_kit::SessionTab::overview);
      if (std::string(row.where) == "settings") nav.set_selection(kova_host_kit::HostDestination::settings());
      HostPages pages;
      pages.settings = [&] { return new SettingsPage(*model, guide, kova_host_kit::HostActions{}); };
      Framed window(new HostWindow(*model, guide, nav, kova_host_kit::HostActions{}, pages), QSize(900, 640));
      const auto before = model->approval_defaults();
      QWidget* stop = stop_named(&window.frame, row.stop);
      ASSERT_NE(stop, nullptr) << row.stop;
      press(stop, key);
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      std::string done;
      const auto& sel = nav.selection();
      if (sel && sel->kind == kova_host_kit::HostDestination::Kind::settings) done = "settings";
      else if (sel && sel->kind == kova_host_kit::HostDestination::Kind::session)
        done = "session " + std::string(kova_host_kit::raw_value(nav.tab(id)));
      else done = "home";
      for (auto* card : window.frame.findChildren<AccessChoiceCard*>())
        if (card->selected() && card->isVisible() && !card->text().startsWith(QStringLiteral("Approve each")))
          done += ", draft " + card->text().toStdString();
      if (model->approval_defaults() != before)
        if (const auto preset = kova_host_kit::matching(model->approval_defaults()))
          done += ", new requests " + std::string(kova_host_kit::raw_value(*preset));
      EXPECT_EQ(done, row.does) << desktop().toStdString() << " key " << std::hex << key << " on " << row.stop;
      // The focus stays on the control pressed, or its like on the page
      // built anew.
      ASSERT_NE(QApplication::focusWidget(), nullptr) << row.stop;
      EXPECT_EQ(stop_name(QApplication::focusWidget()), row.stop)
          << desktop().toStdString() << " key " << std::hex << key;
    }
  }
}

// The approval panel opens on Deny and the uninstall sheet on Cancel, each
// with its ring drawn: Space there refuses or closes, and changes nothing a
// viewer gets or the uninstall keeps.
TEST_F(DesktopFixture, ThePanelAndTheUninstallSheetOpenOnTheirSafeChoiceWithItsRing) {
  auto watch = watch_portal(false);
  for (const bool dark : {false, true}) {
    const std::string look = turn(dark);
    ASSERT_EQ(appearance(), dark ? Appearance::dark : Appearance::light) << look;
    renew_model();
    ApprovalPresenter presenter(*model);
    for (const char id : {'a', 'b'}) {  // the second replaces the first on screen
      arrive(pending(id, true, in_us(60s)));
      QCoreApplication::processEvents();
      auto* deny = presenter.panel()->findChild<QAbstractButton*>(QStringLiteral("approvalDeny"));
      ASSERT_NE(deny, nullptr);
      EXPECT_TRUE(wait_for([&] { return QApplication::focusWidget() == deny; }))
          << look << " " << id << " opens on "
          << (QApplication::focusWidget() ? stop_name(QApplication::focusWidget()) : "nothing");
      QWidget* panel = presenter.panel();
      const QImage focused = grab_rgb(panel);
      focused.save(picture(std::string("approval-opens-on-deny-") + id, dark));
      deny->clearFocus();
      const QImage unfocused = grab_rgb(panel);
      deny->setFocus(Qt::OtherFocusReason);
      EXPECT_GE(change_in(focused, unfocused, QRect(deny->mapTo(panel, QPoint(0, 0)), deny->size())), 3.0) << look;
    }
    const std::size_t before = decisions().size();
    press(QApplication::focusWidget(), Qt::Key_Space);
    ASSERT_EQ(decisions().size(), before + 1) << look;
    EXPECT_FALSE(decisions().back().accept());

    kova_host_kit::fakes::FakeDefaults defaults;
    kova_host_kit::SetupGuide guide{defaults};
    std::vector<bool> uninstalled;
    kova_host_kit::HostActions actions;
    actions.uninstall = [&](bool keep) { uninstalled.push_back(keep); };
    auto* page = new SettingsPage(*model, guide, actions);
    Framed window(page, QSize(700, 640));
    auto* open = stop_named(&window.frame, "Uninstall Orvane Kova Host\u2026");
    ASSERT_NE(open, nullptr);
    press(open, Qt::Key_Space);
    UninstallSheet* sheet = nullptr;
    ASSERT_TRUE(wait_for([&] { return (sheet = page->findChild<UninstallSheet*>()) && sheet->isVisible(); })) << look;
    EXPECT_TRUE(wait_for([&] { return QApplication::focusWidget() == sheet->cancel_button(); }))
        << look << " opens on " << (QApplication::focusWidget() ? stop_name(QApplication::focusWidget()) : "nothing");
    const QImage focused = grab_rgb(sheet);
    focused.save(picture("uninstall-opens-on-cancel", dark));
    sheet->cancel_button()->clearFocus();
    const QImage unfocused = grab_rgb(sheet);
    QAbstractButton* cancel = sheet->cancel_button();
    EXPECT_GE(change_in(focused, unfocused, QRect(cancel->mapTo(sheet, QPoint(0, 0)), cancel->size())), 3.0) << look;
    // Cancel closes the sheet, and the page deletes it soon after.
    const QPointer<UninstallSheet> open_sheet(sheet);
    press(cancel, Qt::Key_Space);
    EXPECT_TRUE(wait_for([&] { return !open_sheet || !open_sheet->isVisible(); })) << look;
    EXPECT_TRUE(uninstalled.empty());
  }
}

// A menu opened with the pointer starts with nothing focused, however its
// last opening ended: Tab, Escape, then a click on the icon leaves no ring
// and Return presses nothing.
TEST_F(DesktopFixture, EachOpeningOfTheMenuStartsWithNothingFocused) {
  class Tray final : public StatusItemHost {
   public:
    bool available() const override { return true; }
    void show(const QIcon&, const QString&) override {}
  } tray;
  EveryStop stops(*this, 'm');
  std::vector<std::string>& calls = stops.calls;
  StatusItem item(*model, tray, [&] { return stops.menu.release(); });
  const QRect icon(600, 0, 20, 20);
  const auto click_icon = [&] {
    tray.on_activated(icon);
    QCoreApplication::processEvents();
  };
  click_icon();
  QWidget* popup = item.popup();
  ASSERT_TRUE(wait_for([&] { return popup && popup->isVisible(); }));
  click_icon();  // closed, and opened again as a person would see it
  click_icon();
  ASSERT_TRUE(wait_for([&] { return popup->isVisible(); }));
  const QImage fresh = grab_rgb(popup);
  for (const int tabs : {1, 3}) {
    for (int i = 0; i < tabs; ++i) {
      QWidget* focus = QApplication::focusWidget();
      QKeyEvent key(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
      QCoreApplication::sendEvent(focus && popup->isAncestorOf(focus) ? focus : popup, &key);
      QCoreApplication::processEvents();
    }
    ASSERT_TRUE(popup->isAncestorOf(QApplication::focusWidget())) << desktop().toStdString();
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(QApplication::focusWidget(), &escape);
    ASSERT_TRUE(wait_for([&] { return !popup->isVisible(); })) << desktop().toStdString();
    click_icon();
    ASSERT_TRUE(wait_for([&] { return popup->isVisible(); }));
    EXPECT_FALSE(popup->isAncestorOf(QApplication::focusWidget()))
        << desktop().toStdString() << " focus on " << stop_name(QApplication::focusWidget());
    const QImage reopened = grab_rgb(popup);
    reopened.save(picture("menu-reopened-after-" + std::to_string(tabs) + "-tabs", false));
    EXPECT_LT(change_in(reopened, fresh, popup->rect()), 1.5) << desktop().toStdString();
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(popup, &enter);
    QCoreApplication::processEvents();
    EXPECT_TRUE(calls.empty()) << desktop().toStdString() << " " << calls.front();
  }
}

// A session ends from its page by keys alone: Tab to the header's More,
// Space opens its menu, End Session… with the arrows and Return asks (as
// the page's End Session… button and Ctrl+Shift+E do); the question opens
// on Cancel, Return there keeps the session, and Tab to End Session, then
// Space, ends it.
TEST_F(DesktopFixture, ASessionEndsFromItsPageByKeysThroughTheQuestion) {
  keep_kim();
  kova_host_kit::fakes::FakeDefaults defaults;
  kova_host_kit::SetupGuide guide{defaults};
  kova_host_kit::HostNavigation nav;
  nav.open(model->all_sessions().front().id, kova_host_kit::SessionTab::overview);
  Framed window(new HostWindow(*model, guide, nav, kova_host_kit::HostActions{}), QSize(900, 640));
  const auto ends = [&] {
    return std::count_if(api->requests.begin(), api->requests.end(),
                         [](const lv1::LocalRequest& r) { return r.has_end_kova_session(); });
  };
  const auto cancel_of = [](QMessageBox* box) {
    return box->findChild<QAbstractButton*>(QStringLiteral("session.endConfirmation.cancel"));
  };
  // Tab from the first stop to More.
  stop_named(&window.frame, "sidebar.home")->setFocus(Qt::TabFocusReason);
  for (int i = 0; i < 12 && stop_name(QApplication::focusWidget()) != "session.more"; ++i)
    tab_from(QApplication::focusWidget());
  QWidget* more = QApplication::focusWidget();
  ASSERT_EQ(stop_name(more), "session.more");
  // Its menu runs a loop of its own: the arrows and Return go in from there.
  QTimer::singleShot(0, [&] {
    QMenu* menu = nullptr;
    wait_for([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; });
    ASSERT_NE(menu, nullptr);
    for (int i = 0; i < 4 && (!menu->activeAction() || menu->activeAction()->objectName() != "session.end"); ++i) {
      QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
      QCoreApplication::sendEvent(menu, &down);
    }
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(menu, &enter);
  });
  press(more, Qt::Key_Space);
  QMessageBox* box = question_box();
  ASSERT_NE(box, nullptr) << desktop().toStdString();
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == cancel_of(box); })) << desktop().toStdString();
  press(cancel_of(box), Qt::Key_Return);
  EXPECT_TRUE(wait_for([&] { return !window.frame.findChild<QMessageBox*>(); })) << desktop().toStdString();
  EXPECT_EQ(ends(), 0);

  // The overview's own button asks the same.
  press(stop_named(&window.frame, "overview.endSession"), Qt::Key_Space);
  ASSERT_NE(box = question_box(), nullptr) << desktop().toStdString();
  ASSERT_TRUE(wait_for([&] { return QApplication::focusWidget() == cancel_of(box); }));
  tab_from(cancel_of(box));
  ASSERT_EQ(stop_name(QApplication::focusWidget()), "session.endConfirmation.end") << desktop().toStdString();
  press(QApplication::focusWidget(), Qt::Key_Space);
  EXPECT_TRUE(wait_for([&] { return ends() == 1; })) << desktop().toStdString();
}
}  // namespace
}  // namespace kova_host_ui
