/*
 * Builds the main and setup windows when first asked for, keeps them for later showings, and
 * matches the app's activation policy to what is open. Both show methods end in bring_to_front,
 * which makes the app regular. The application-wide event filter watches titled windows close and
 * queues the check that may turn the app back into an accessory. The main window's geometry is
 * saved on close or destruction and read back when the window is built.
 */
#include "kova_host_ui/window_center.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QEvent>
#include <QtGui/QScreen>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include "kova_host_kit/defaults_store.hpp"
#include "kova_host_kit/platform/activation_policy.hpp"

namespace kova_host_ui {
namespace {

using kova_host_kit::platform::ActivationPolicy;

// Panels float over other windows (approval, chat, the menu-bar content).
bool is_panel(const QWidget* w) {
  // Compared as whole values because the window types share bits: Qt::Tool contains the bits of
  // Qt::Popup, so testing single flags would confuse them.
  const Qt::WindowType type = w->windowType();
  return type == Qt::Tool || type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen;
}

bool has_title_bar(const QWidget* w) { return !w->windowFlags().testFlag(Qt::FramelessWindowHint); }

QWidget* framed(QWidget* content) {
  auto* window = new QWidget(nullptr, Qt::Window);
  auto* layout = new QVBoxLayout(window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  return window;
}

void center_on_screen(QWidget* w) {
  const QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect frame = w->frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  w->move(frame.topLeft());
}

}  // namespace

WindowCenter::WindowCenter(kova_host_kit::platform::ActivationPolicySwitch& policy,
                           kova_host_kit::DefaultsStore& defaults, WindowViews views, QObject* parent)
    : QObject(parent), policy_(policy), defaults_(defaults), views_(std::move(views)) {
  // Kept as a replaceable callable, so a test can answer for a window that the platform never
  // exposes.
  on_screen = [](const QWidget* w) {
    return !w->isMinimized() && w->windowHandle() != nullptr && w->windowHandle()->isExposed();
  };
  qApp->installEventFilter(this);
}

WindowCenter::~WindowCenter() {
  // qApp is null once the application object has gone, which can happen before this destructor
  // runs.
  if (qApp) qApp->removeEventFilter(this);
  if (main_ && main_->isVisible()) save_main_frame();
  delete main_.data();
  delete setup_.data();
}

void WindowCenter::show_main(std::optional<kova_host_kit::HostDestination> destination) {
  if (destination) nav_.set_selection(std::move(destination));
  if (!main_) make_main_window();
  bring_to_front(main_);
}

void WindowCenter::show_setup() {
  if (!setup_) make_setup_window();
  bring_to_front(setup_);
}

// Needs the window to be visible and exposed as well as the session selected, so a minimised
// window on the right session does not count.
bool WindowCenter::is_showing(const std::string& session_id) const {
  return main_ && main_->isVisible() && on_screen(main_) &&
         nav_.selection() == kova_host_kit::HostDestination::session(session_id);
}

void WindowCenter::bring_to_front(QWidget* window) {
  policy_.set_policy(ActivationPolicy::regular);
  policy_.activate();
  if (window->isMinimized()) {
    window->showNormal();
  } else {
    window->show();
  }
  window->raise();
  window->activateWindow();
}

void WindowCenter::make_main_window() {
  QWidget* content = views_.main ? views_.main(nav_, actions) : new QWidget;
  main_ = framed(content);
  main_->setMinimumSize(kMinWidth, kMinHeight);
  main_->setWindowTitle(tr("Orvane Kova Host"));
  main_->resize(kWidth, kHeight);
  const auto saved = defaults_.string(kFrameName);
  // Geometry is binary and the store holds strings, hence the Base64. A missing or rejected value
  // leads to the default size, centred.
  if (!saved || !main_->restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(*saved)))) {
    main_->resize(kWidth, kHeight);
    center_on_screen(main_);
  }
}

void WindowCenter::make_setup_window() {
  // The view holds this callback and may call it late. The guarded pointer and the check on setup_
  // turn such a call into a no-op.
  QPointer<WindowCenter> self(this);
  auto close = [self] {
    if (self && self->setup_) self->setup_->close();
  };
  QWidget* content = views_.setup ? views_.setup(close) : new QWidget;
  setup_ = framed(content);
  setup_->setWindowTitle(tr("Set Up Orvane Kova Host"));
  setup_->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                         Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint);
  // The window takes the size its view asks for and keeps it.
  setup_->adjustSize();
  setup_->setFixedSize(setup_->sizeHint());
  center_on_screen(setup_);
}

void WindowCenter::save_main_frame() {
  defaults_.set_string(kFrameName, main_->saveGeometry().toBase64().toStdString());
}

// Returns false on each path, so the close still reaches its window.
bool WindowCenter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Close || !watched->isWidgetType()) return false;
  auto* window = static_cast<QWidget*>(watched);
  if (!window->isWindow() || is_panel(window) || !has_title_bar(window)) return false;
  if (window == main_) save_main_frame();
  // Checked on the next turn of the loop, once the closing window is hidden.
  QMetaObject::invokeMethod(this, &WindowCenter::update_activation_policy, Qt::QueuedConnection);
  return false;
}

void WindowCenter::update_activation_policy() {
  // The closing window is hidden by now; a window whose close was refused is
  // still visible and keeps the app regular.
  for (const QWidget* w : QApplication::topLevelWidgets()) {
    // Qt counts a minimised window as visible, so one in the Dock still keeps the app regular.
    if (!w->isVisible() || is_panel(w)) continue;
    if (has_title_bar(w)) return;
  }
  policy_.set_policy(ActivationPolicy::accessory);
}

}  // namespace kova_host_ui

#include "kova_host_ui/moc_window_center.cpp"
