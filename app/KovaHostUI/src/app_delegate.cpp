#include "kova_host_ui/app_delegate.hpp"

#include <cctype>

#include <QtCore/QPointer>
#include <QtWidgets/QApplication>

#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/platform/activation_policy.hpp"
#include "kova_host_kit/platform/clipboard.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_ui/approval_panel.hpp"
#include "kova_host_ui/menu_view.hpp"
#include "kova_host_ui/status_item_host.hpp"

namespace kova_host_ui {

namespace {

std::string delegate_socket_path(const kova_host_kit::Environment& env) {
  const auto home = kova_host_kit::home_folder(env);
  return kova_host_kit::control_socket_path(env, home ? kova_host_kit::per_user_control_socket(*home) : std::string());
}

}  // namespace

AppDelegate::AppDelegate(AppContext context, QObject* parent)
    : QObject(parent), c_(std::move(context)), socket_path_(delegate_socket_path(c_.environment)) {
  if (c_.version.empty()) c_.version = "0";
  if (!c_.make_model)
    c_.make_model = [this](std::string socket, std::string version) {
      return kova_host_kit::HostModel::for_socket(std::move(socket), std::move(version), c_.store, c_.clock, c_.uptime);
    };
  model_ = c_.make_model(socket_path_, c_.version);
  guide_ = std::make_unique<kova_host_kit::SetupGuide>(c_.defaults);
}

AppDelegate::~AppDelegate() {
  status_item_.reset();
  presenter_.reset();
  windows_.reset();
}

WindowCenter& AppDelegate::windows() {
  if (!windows_) windows_ = std::make_unique<WindowCenter>(c_.policy, c_.defaults, c_.views);
  return *windows_;
}

bool AppDelegate::launch() {
  c_.policy.set_policy(kova_host_kit::platform::ActivationPolicy::accessory);
  if (c_.move_if_needed()) return false;  // the moved copy takes over

  QPointer<AppDelegate> self(this);
  kova_host_kit::HostActions actions;
  actions.open_setup = [self] {
    if (self) self->show_setup();
  };
  actions.open_chat = [self](const std::string& id) {
    if (self) self->open_chat(id);
  };
  actions.open_settings = [self] {
    if (self) self->show_settings();
  };
  windows().actions = std::move(actions);

  presenter_ = std::make_unique<ApprovalPresenter>(*model_);
  model_->on_viewer_chat = [self](const std::string& id) {
    if (self) self->is_chat_visible(id);
  };
  if (!c_.environment.contains(std::string(kova_host_kit::kSocketVariable))) c_.register_service();
  model_->start();

  if (c_.status_host) status_item_ = std::make_unique<StatusItem>(*model_, *c_.status_host, menu_for(*this));
  const bool has_status_item = status_item_ && status_item_->available();

  if (guide_->should_show_on_launch())
    show_setup();
  else if (!c_.login_item || !has_status_item)  // without a status item the window is the only way in
    windows().show_main();
  return true;
}

void AppDelegate::terminate() { model_->stop(); }

void AppDelegate::reopen() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->windowType() != Qt::Tool && w->windowType() != Qt::Popup) return;
  windows().show_main();
}

void AppDelegate::copy_kova_id() {
  const std::string id = model_->kova_id();
  if (id.empty()) return;  // the clipboard keeps what it had
  std::string bare;
  for (const char ch : id)
    if (!std::isspace(static_cast<unsigned char>(ch))) bare += ch;
  c_.clipboard.set_text(bare);
}

void AppDelegate::show_sessions() {
  const auto all = model_->all_sessions();
  windows().show_main(all.empty() ? kova_host_kit::HostDestination::home()
                                  : kova_host_kit::HostDestination::session(all.front().id));
}

void AppDelegate::show_home() { windows().show_main(kova_host_kit::HostDestination::home()); }
void AppDelegate::show_permissions() { windows().show_main(kova_host_kit::HostDestination::permissions()); }
void AppDelegate::show_settings() { windows().show_main(kova_host_kit::HostDestination::settings()); }
void AppDelegate::show_setup() { windows().show_setup(); }

void AppDelegate::open_chat(const std::string& session_id) {
  windows().nav().open(session_id, kova_host_kit::SessionTab::chat);
  windows().show_main();
}

bool AppDelegate::is_chat_visible(const std::string& session_id) {
  if (windows().is_showing(session_id)) return windows().nav().tab(session_id) == kova_host_kit::SessionTab::chat;
  windows().nav().set_tab(session_id, kova_host_kit::SessionTab::chat);
  return false;
}

}  // namespace kova_host_ui
