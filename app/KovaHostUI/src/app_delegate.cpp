/*
 * Builds the application around one host model and connects its windows, panels, tray item,
 * updater and account to it. The model is made with the delegate, while the account, the updater
 * and the window center are made on first request and then kept. Launching sets up the actions and
 * the panels first, then starts the model, and last decides which window opens, if any. Menu
 * commands and view actions end in the same few methods, which go through the window center.
 * Callbacks handed to other parts mostly hold a guarded pointer, so they do nothing once the
 * delegate is gone.
 */
#include "kova_host_ui/app_delegate.hpp"

#include <cctype>

#include <QtCore/QPointer>
#include <QtGui/QAction>
#include <QtGui/QKeySequence>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QVBoxLayout>

#include "kova_host_kit/account/host_account.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/host_updater.hpp"
#include "kova_host_kit/platform/activation_policy.hpp"
#include "kova_host_kit/platform/alert.hpp"
#include "kova_host_kit/platform/clipboard.hpp"
#include "kova_host_kit/platform/service_registration.hpp"
#include "kova_host_kit/platform/updater.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_kit/status_text.hpp"
#include "kova_host_ui/account_section.hpp"
#include "kova_host_ui/approval_panel.hpp"
#include "kova_host_ui/chat_presenter.hpp"
#include "kova_host_ui/desktop_environment.hpp"
#include "kova_host_ui/host_window.hpp"
#include "kova_host_ui/injected_input.hpp"
#include "kova_host_ui/menu_view.hpp"
#include "kova_host_ui/session_page_parts.hpp"
#include "kova_host_ui/settings_page.hpp"
#include "kova_host_ui/status_item_host.hpp"
#include "kova_rt/clock.hpp"

namespace kova_host_ui {

namespace {

namespace lv1 = kova::local::v1;
using kova_host_kit::HostModel;
using kova_host_kit::LocalAPIError;

// Called from the constructor's initialiser list with the context's environment, so `c_` has to be
// declared before `socket_path_`. With no home folder known, the per-user default is passed as an
// empty string.
std::string delegate_socket_path(const kova_host_kit::Environment& env) {
  const auto home = kova_host_kit::home_folder(env);
  return kova_host_kit::control_socket_path(env, home ? kova_host_kit::per_user_control_socket(*home) : std::string());
}

QString failure_text(const LocalAPIError& error) { return QString::fromStdString(kova_host_kit::status_text(error)); }

// Lets the account ask the host service through the model's connection. It keeps a plain
// reference, so the model has to be alive whenever the link is used.
class ModelAccountLink final : public kova_host_kit::account::HostAccountLink {
 public:
  explicit ModelAccountLink(HostModel& model) : model_(model) {}

  std::string device_key_hash() const override {
    // The status counts only while connected; otherwise the caller gets an empty hash.
    if (model_.connection().kind != HostModel::Connection::Kind::connected) return {};
    return model_.status().device_key_hash();
  }

  // Turns each way the request can fail into text for the person: no connection object, a failed
  // call, an error inside the answer, or an answer of another kind. The failed call is tested
  // first because the later tests read the answer itself.
  QCoro::Task<std::expected<kova_host_kit::account::HostUsage, QString>> usage() override {
    auto api = model_.api();  // the model is not touched after the request
    if (!api)
      co_return std::unexpected(
          failure_text(LocalAPIError::unavailable(QObject::tr("Kova Host service is not running").toStdString())));
    lv1::LocalRequest request;
    request.mutable_get_usage();
    auto answer = co_await api->call(std::move(request));
    if (!answer) co_return std::unexpected(failure_text(answer.error()));
    // A delivered answer can still carry the service's own error. Testing it before has_usage()
    // shows that error rather than the general "no usage".
    if (auto error = kova_host_kit::local_api_error(*answer)) co_return std::unexpected(failure_text(*error));
    if (!answer->has_usage()) co_return std::unexpected(failure_text(LocalAPIError::protocol("no usage")));
    co_return answer->usage();
  }

 private:
  HostModel& model_;
};

// The updater's re-test timer on the app's continuous clock, whose timers
// fire on the main thread.
class ContinuousRuntimeClock final : public kova_rt::Clock {
 public:
  explicit ContinuousRuntimeClock(kova_host_kit::platform::ContinuousClock& clock) : clock_(clock) {}

  // Keeps the continuous clock's zero point, and at() converts back from the same one. A deadline
  // computed as now() plus five seconds therefore reaches the underlying clock as five seconds
  // from its own present.
  kova_rt::Instant now() const override {
    return kova_rt::Instant(std::chrono::duration_cast<kova_rt::Duration>(clock_.now()));
  }
  kova_rt::WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  TimerId schedule(kova_rt::Instant deadline, std::function<void()> fire) override {
    return clock_.schedule(at(deadline), std::move(fire));
  }
  void cancel(TimerId id) override { clock_.cancel(id); }
  // The timer refers to the underlying clock, not to this adapter, so it is the underlying clock
  // that must outlive it.
  std::unique_ptr<kova_rt::ClockTimer> make_timer(std::function<void()> on_expiry) override {
    return std::make_unique<Timer>(clock_, std::move(on_expiry));
  }

 private:
  static kova_host_kit::platform::ContinuousTime at(kova_rt::Instant deadline) {
    return std::chrono::duration_cast<kova_host_kit::platform::ContinuousTime>(deadline.time_since_epoch());
  }

  // A timer that fires once per arming and can be armed again, with at most one deadline pending.
  // An id of 0 means that it is not armed.
  class Timer final : public kova_rt::ClockTimer {
   public:
    Timer(kova_host_kit::platform::ContinuousClock& clock, std::function<void()> on_expiry)
        : clock_(clock), on_expiry_(std::move(on_expiry)) {}
    // The scheduled callback holds a plain `this`, so it must be cancelled before the timer goes
    // away.
    ~Timer() override { disarm(); }
    void arm(kova_rt::Instant deadline) override {
      // A new deadline replaces the pending one; without this both would fire and only the later
      // id could be cancelled.
      disarm();
      id_ = clock_.schedule(at(deadline), [this] {
        // Cleared before the callback, which may arm the timer again. Clearing it afterwards would
        // wipe the new id, and disarm() could no longer cancel that deadline.
        id_ = 0;
        on_expiry_();
      });
    }
    void disarm() override {
      if (id_ != 0) clock_.cancel(std::exchange(id_, 0));
    }

   private:
    kova_host_kit::platform::ContinuousClock& clock_;
    std::function<void()> on_expiry_;
    TimerId id_ = 0;
  };

  kova_host_kit::platform::ContinuousClock& clock_;
};

}  // namespace

bool launched_as_login_item(int argc, const char* const* argv) {
  // Starts at 1 because the first argument is by convention the program's own name.
  for (int i = 1; i < argc; ++i)
    if (argv[i] != nullptr && argv[i] == kova_host_kit::platform::kLoginItemArgument) return true;
  return false;
}

std::shared_ptr<kova_host_kit::account::HostAccountLink> make_account_link(HostModel& model) {
  return std::make_shared<ModelAccountLink>(model);
}

AppDelegate::AppDelegate(AppContext context, QObject* parent)
    : QObject(parent), c_(std::move(context)), socket_path_(delegate_socket_path(c_.environment)) {
  if (c_.version.empty()) c_.version = "0";
  // A factory the caller supplied is kept; only an empty one gets the default. The default for the
  // model reads the store and the clocks from `c_` when it is called, which is below, after the
  // context has been moved in.
  if (!c_.make_model)
    c_.make_model = [this](std::string socket, std::string version) {
      return HostModel::for_socket(std::move(socket), std::move(version), c_.store, c_.clock, c_.uptime);
    };
  if (!c_.make_account)
    c_.make_account = [](std::shared_ptr<kova_host_kit::account::HostAccountLink> link) {
      return kova_host_kit::account::HostAccount::create_for_app(std::move(link));
    };
  if (!c_.make_updater) c_.make_updater = [] { return kova_host_kit::platform::make_linux_updater(); };
  // The other parts are built on the model, so it is made here rather than on first use.
  model_ = c_.make_model(socket_path_, c_.version);
  guide_ = std::make_unique<kova_host_kit::SetupGuide>(c_.defaults);
}

// Takes down the users of the model before the model itself, which is a member and lives until
// this body has ended. The account is shared and may be held elsewhere, so its runner is stopped
// explicitly instead of relying on its destruction.
AppDelegate::~AppDelegate() {
  status_item_.reset();
  chats_.reset();
  presenter_.reset();
  windows_.reset();
  updater_.reset();
  if (account_) account_->stop_runner();
}

kova_host_kit::account::HostAccount& AppDelegate::account() { return *shared_account(); }

// The one place that makes the account, so the settings page, the windows and the runner work on
// the same object. It needs the model, which the link refers to.
const std::shared_ptr<kova_host_kit::account::HostAccount>& AppDelegate::shared_account() {
  if (!account_) account_ = c_.make_account(make_account_link(*model_));
  return account_;
}

kova_host_kit::HostUpdater& AppDelegate::updater() {
  if (!updater_) {
    // The updater keeps using this clock, so the clock is made first, and the destructor resets
    // the updater while the clock still exists.
    updater_clock_ = std::make_unique<ContinuousRuntimeClock>(c_.clock);
    // Handed over as a function, so the updater can read the model's state at the moment it asks
    // instead of a copy from when it was made. The plain pointer holds because the updater is
    // reset before the model goes.
    auto facts = [model = model_.get()] {
      kova_host_kit::IdleFacts f;
      switch (model->connection().kind) {
        case HostModel::Connection::Kind::connecting: f.connection = kova_host_kit::IdleFacts::Connection::connecting; break;
        case HostModel::Connection::Kind::unavailable: f.connection = kova_host_kit::IdleFacts::Connection::unavailable; break;
        case HostModel::Connection::Kind::connected: f.connection = kova_host_kit::IdleFacts::Connection::connected; break;
      }
      f.sessions_empty = model->sessions().empty();
      f.queue_empty = model->queue().empty();
      return f;
    };
    updater_ = std::make_unique<kova_host_kit::HostUpdater>(c_.make_updater(), std::move(facts), *updater_clock_);
  }
  return *updater_;
}

// The result may be empty, so the callers test it before offering the command.
std::function<void()> AppDelegate::check_for_updates_action() { return updater().check_for_updates_action(); }

WindowCenter& AppDelegate::windows() {
  if (!windows_) {
    shared_account();  // the windows' views show it
    windows_ = std::make_unique<WindowCenter>(c_.policy, c_.defaults, views_with_menus());
  }
  return *windows_;
}

// Wraps the view factories without running them: the content and its menu bar are made when a
// window calls its factory. An empty factory stays empty, because a wrapper around it would throw
// when called.
WindowViews AppDelegate::views_with_menus() {
  // Each window carries the application menus above its content.
  QPointer<AppDelegate> self(this);
  auto framed = [self](QWidget* content) -> QWidget* {
    if (!self) return content;
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    // A layout's menu bar sits above its items and outside its margins, so the content keeps the
    // remaining area.
    layout->setMenuBar(self->make_menu_bar(box));
    layout->addWidget(content);
    return box;
  };
  WindowViews views = c_.views;
  if (views.main)
    views.main = [framed, inner = views.main](kova_host_kit::HostNavigation& nav,
                                              const kova_host_kit::HostActions& actions) {
      return framed(inner(nav, actions));
    };
  if (views.setup)
    views.setup = [framed, inner = views.setup](std::function<void()> close) { return framed(inner(std::move(close))); };
  return views;
}

bool AppDelegate::launch() {
  // Set before anything can appear, so the application starts without a regular presence and the
  // window center raises the policy only when a window opens.
  c_.policy.set_policy(kova_host_kit::platform::ActivationPolicy::accessory);
  if (c_.move_if_needed()) return false;  // the moved copy takes over

  // Dark or light and reduce motion come from the desktop, before any view.
  desktop_ = std::make_unique<DesktopEnvironmentWatch>();

  // The actions below are copied into views and may be called late, so they check this pointer
  // first.
  QPointer<AppDelegate> self(this);
  kova_host_kit::HostActions actions;
  // Without an update action the entry stays empty, which is how a view can tell that there is
  // nothing to offer.
  if (auto check = check_for_updates_action())
    actions.check_for_updates = [self, check] {
      if (self) check();
    };
  actions.uninstall = [self](bool keep_data) {
    if (self) self->c_.uninstall(keep_data);
  };
  actions.open_setup = [self] {
    if (self) self->show_setup();
  };
  actions.open_chat = [self](const std::string& id) {
    if (self) self->open_chat(id);
  };
  actions.open_settings = [self] {
    if (self) self->show_settings();
  };
  // This call also makes the window center. The actions have to be in place before a window is
  // shown further down, because the main window is given them when it is made.
  windows().actions = std::move(actions);

  // Controls only the person here may use ask the one injected-input test.
  InjectedInput::watch_current_input();
  current_input_injected = [] { return InjectedInput::current_is_injected(); };

  // Both presenters are created before the model starts, so they are present for its first
  // changes.
  presenter_ = std::make_unique<ApprovalPresenter>(*model_);
  chats_ = std::make_unique<ChatPresenter>(*model_, [self](const std::string& id) {
    return self ? self->is_chat_visible(id) : false;
  });
  // Only the presence of the variable counts here, not its value; when it is set, no service is
  // registered.
  if (!c_.environment.contains(std::string(kova_host_kit::kSocketVariable))) c_.register_service();
  updater();
  model_->start();
  account().start_runner();

  if (c_.status_host) status_item_ = std::make_unique<StatusItem>(*model_, *c_.status_host, menu_for(*this));
  // A status item can exist on a desktop without a tray, so having the object is not enough.
  const bool has_status_item = status_item_ && status_item_->available();

  // The setup guide comes first, even at login. Otherwise a start at login with a working tray
  // opens no window, while a start by hand, or any start without a tray, opens the main window.
  if (guide_->should_show_on_launch())
    show_setup();
  else if (!c_.login_item || !has_status_item)  // without a status item the window is the only way in
    windows().show_main();
  return true;
}

// Stops the activity but destroys nothing. The destructor stops the account's runner again, so
// that call happens twice on a normal exit.
void AppDelegate::terminate() {
  account().stop_runner();
  model_->stop();
}

void AppDelegate::reopen() {
  // One visible window of an ordinary kind is enough to leave things as they are. Tool windows and
  // popups do not count, so an open panel does not keep the main window from being shown.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowType() != Qt::Tool && w->windowType() != Qt::Popup) return;
  windows().show_main();
}

void AppDelegate::copy_kova_id() {
  const std::string id = model_->kova_id();
  if (id.empty()) return;  // the clipboard keeps what it had
  std::string bare;
  // Drops the spacing used for reading: "123 456 789" is copied as "123456789". The cast is needed
  // because isspace is undefined for negative values, which a plain char can hold for bytes beyond
  // ASCII.
  for (const char ch : id)
    if (!std::isspace(static_cast<unsigned char>(ch))) bare += ch;
  c_.clipboard.set_text(bare);
  announce(nullptr, tr("Kova ID copied"));
}

void AppDelegate::end_all_sessions() {
  // The list is tested first, so nobody is asked to confirm ending nothing.
  if (model_->all_sessions().empty() || !confirm_end_all()) return;
  auto task = model_->end_all_sessions();
}

// The order of the buttons is part of the contract: confirm_end_all() takes index 0 as consent, so
// the ending button must stay first.
kova_host_kit::platform::Alert EndAllConfirmation::make_alert() {
  kova_host_kit::platform::Alert alert;
  alert.style = kova_host_kit::platform::AlertStyle::warning;
  alert.message = AppDelegate::tr("End all sessions?").toStdString();
  alert.informative =
      AppDelegate::tr("Ends every session, including shells kept on this Mac, and disconnects everyone.").toStdString();
  // Return answers Cancel, never the destructive button.
  alert.buttons = {{AppDelegate::tr("End All Sessions").toStdString(), true, false},
                   {AppDelegate::tr("Cancel").toStdString(), false, true}};
  return alert;
}

bool AppDelegate::confirm_end_all() {
  // With no way to ask, the answer is no, so the sessions are left running.
  if (c_.alerts == nullptr) return false;
  // The application may be in the background as an accessory; it is activated before the modal
  // call, which returns only with an answer.
  c_.policy.activate();
  return c_.alerts->run_modal(EndAllConfirmation::make_alert()) == 0;
}

QWidget* AppDelegate::make_settings_page(const kova_host_kit::HostActions& actions, std::function<void()> sign_in) {
  auto* account = new AccountSection(shared_account(), std::move(sign_in), c_.clock);
  return new SettingsPage(*model_, *guide_, actions, account);
}

void AppDelegate::show_sessions() {
  // Opens the first session of the list, or the home page when there is none to select.
  const auto all = model_->all_sessions();
  windows().show_main(all.empty() ? kova_host_kit::HostDestination::home()
                                  : kova_host_kit::HostDestination::session(all.front().id));
}

void AppDelegate::show_home() { windows().show_main(kova_host_kit::HostDestination::home()); }
void AppDelegate::show_permissions() { windows().show_main(kova_host_kit::HostDestination::permissions()); }
void AppDelegate::show_settings() { windows().show_main(kova_host_kit::HostDestination::settings()); }
void AppDelegate::show_setup() { windows().show_setup(); }

void AppDelegate::open_chat(const std::string& session_id) {
  // The session and its tab are chosen before the window is shown. show_main() is then called
  // without a destination, so it keeps this choice.
  windows().nav().open(session_id, kova_host_kit::SessionTab::chat);
  windows().show_main();
}

// Not a pure question. When the session is not on screen, its tab is set to chat, so opening it
// later lands on the conversation, and the answer is false. When it is on screen, the tab the
// person chose is left alone and only compared.
bool AppDelegate::is_chat_visible(const std::string& session_id) {
  if (windows().is_showing(session_id)) return windows().nav().tab(session_id) == kova_host_kit::SessionTab::chat;
  windows().nav().set_tab(session_id, kova_host_kit::SessionTab::chat);
  return false;
}

// ---- the application menus

void AppDelegate::make_commands() {
  // Both windows' menu bars ask for the commands, but there is one shared set. A second set would
  // give two actions the same application-wide shortcut, which Qt treats as ambiguous and does not
  // trigger.
  if (!commands_.empty()) return;
  auto add = [this](const char* name, const QString& title, const QKeySequence& keys, auto run) {
    auto* action = new QAction(title, this);
    action->setObjectName(QString::fromLatin1(name));
    action->setShortcut(keys);
    // Any window of the app takes the shortcuts, as a menu bar's would.
    action->setShortcutContext(Qt::ApplicationShortcut);
    connect(action, &QAction::triggered, this, run);
    commands_.push_back(action);
    return action;
  };
  if (auto check = check_for_updates_action()) {
    add("command.checkForUpdates", tr("Check for Updates\u2026"), {}, [check] { check(); })
        ->setMenuRole(QAction::ApplicationSpecificRole);
  }
  add("command.settings", tr("Settings\u2026"), QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] { show_settings(); })
      ->setMenuRole(QAction::PreferencesRole);
  add("command.quit", tr("Quit Orvane Kova Host"), QKeySequence(Qt::CTRL | Qt::Key_Q), [] { QApplication::quit(); })
      ->setMenuRole(QAction::QuitRole);
  add("command.copyKovaID", tr("Copy Kova ID"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C),
      [this] { copy_kova_id(); });
  add("command.endAll", tr("End All Sessions\u2026"), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_E),
      [this] { end_all_sessions(); });
  add("command.home", tr("Home"), QKeySequence(Qt::CTRL | Qt::Key_1), [this] { show_home(); });
  add("command.sessions", tr("Sessions"), QKeySequence(Qt::CTRL | Qt::Key_2), [this] { show_sessions(); });
  add("command.permissions", tr("Permissions"), QKeySequence(Qt::CTRL | Qt::Key_3), [this] { show_permissions(); });
  add("command.setupGuide", tr("Setup Guide\u2026"), {}, [this] { show_setup(); });
}

// Finds a command by the object name given in make_commands(); null when it was not created.
QAction* AppDelegate::command(const QString& name) const {
  for (QAction* a : commands_)
    if (a->objectName() == name) return a;
  return nullptr;
}

// The menus only refer to the actions, which belong to the delegate, so a window that goes away
// takes its bar but not the commands.
QMenuBar* AppDelegate::make_menu_bar(QWidget* parent) {
  make_commands();
  auto* bar = new QMenuBar(parent);
  bar->setObjectName("menuBar");
  QMenu* app = bar->addMenu(tr("Orvane Kova Host"));
  app->setObjectName("menu.app");
  // The only lookup that can fail, since this command is made only when the updater offers an
  // action; the others are created unconditionally.
  if (QAction* check = command("command.checkForUpdates")) app->addAction(check);
  app->addAction(command("command.settings"));
  app->addSeparator();
  app->addAction(command("command.quit"));
  QMenu* host = bar->addMenu(tr("Host"));
  host->setObjectName("menu.host");
  host->addAction(command("command.copyKovaID"));
  host->addAction(command("command.endAll"));
  host->addSeparator();
  host->addAction(command("command.home"));
  host->addAction(command("command.sessions"));
  host->addAction(command("command.permissions"));
  host->addSeparator();
  host->addAction(command("command.setupGuide"));
  return bar;
}

}  // namespace kova_host_ui
