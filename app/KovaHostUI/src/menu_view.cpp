/*
 * Builds the menu panel as one column: header, incoming request, setup card, sessions, divider and
 * footer. The parts are made once and stay; update_parts() shows, hides or reconfigures them when
 * the model or the setup guide reports a change. The panel keeps a fixed width and, when it is a
 * window, follows its content in height. menu_for() supplies the factory that ties the panel's
 * actions to the application delegate.
 */
#include "kova_host_ui/menu_view.hpp"

#include <QtCore/QEvent>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QVBoxLayout>

#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_ui/app_delegate.hpp"
#include "kova_host_ui/incoming_request_card.hpp"
#include "kova_host_ui/key_rules.hpp"
#include "kova_host_ui/menu_header.hpp"
#include "kova_host_ui/sessions_section.hpp"
#include "kova_host_ui/setup_card.hpp"
#include "kova_host_ui/tab_order.hpp"

namespace kova_host_ui {

MenuView::MenuView(kova_host_kit::HostModel& model, kova_host_kit::SetupGuide& guide, MenuActions actions,
                   QWidget* parent)
    : QWidget(parent), model_(model), guide_(guide), actions_(std::move(actions)) {
  setObjectName(QStringLiteral("menuView"));
  setFixedWidth(kWidth);
  setAutoFillBackground(true);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(12, 12, 12, 12);
  stack->setSpacing(12);

  stack->addWidget(new MenuHeader(model_, actions_.copy_text, this));
  request_ = new IncomingRequestCard(model_, this);
  stack->addWidget(request_);
  setup_ = new SetupCard(model_, guide_, [this] {
    if (actions_.open_setup) actions_.open_setup();
  }, this);
  stack->addWidget(setup_);
  sessions_ = new SessionsSection(model_, {}, this);
  stack->addWidget(sessions_);
  auto* divider = menu_divider(4, 0, this);
  divider->setObjectName(QStringLiteral("menuView.divider"));
  stack->addWidget(divider);
  footer_ = new MenuFooter(model_, actions_, this);
  stack->addWidget(footer_);

  connect(&model_, &kova_host_kit::HostModel::changed, this, [this](kova_host_kit::HostModel::Property p) {
    using P = kova_host_kit::HostModel::Property;
    if (p == P::connection || p == P::chatAvailable || p == P::osPermissions || p == P::prompt) update_parts();
  });
  for (auto signal : {&kova_host_kit::SetupGuide::finished_changed, &kova_host_kit::SetupGuide::card_dismissed_changed})
    connect(&guide_, signal, this, [this] { update_parts(); });
  update_parts();
}

// The guide judges by the number of missing permissions, but it is asked only while the host is
// connected; otherwise the card stays away whatever is missing.
bool MenuView::shows_setup_card() const {
  return model_.connection().kind == kova_host_kit::HostModel::Connection::Kind::connected &&
         guide_.should_show_card(static_cast<int>(model_.missing_permissions().size()));
}

// Recomputes all the parts from the current state, so it can be called at any time and in any
// order of signals. The footer offers setup exactly when the card doesn't, which keeps one way to
// it on the panel. Without chat, the sessions get an empty function in place of the action.
void MenuView::update_parts() {
  const bool connected = model_.connection().kind == kova_host_kit::HostModel::Connection::Kind::connected;
  const bool setup_card = shows_setup_card();
  request_->setVisible(model_.prompt().has_value());
  setup_->setVisible(setup_card);
  sessions_->setVisible(connected);
  sessions_->set_open_chat(model_.chat_available() ? actions_.open_chat : OpenChat());
  footer_->set_setup_offered(!setup_card);
}

// The base class handles the event first, then the window takes the height its layout now asks
// for. Wrapped text makes that height depend on the width, so it is asked for at kWidth. The
// comparison avoids a resize that would change nothing.
bool MenuView::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::LayoutRequest && isWindow() && layout()) {
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(kWidth)
                                                     : layout()->totalSizeHint().height();
    if (height != this->height()) resize(kWidth, height);
  }
  return handled;
}

bool MenuView::focusNextPrevChild(bool next) {
  // The parts rebuild their content after the rest was made, so the
  // widgets' own chain would visit a rebuilt part last.
  return focus_next_stop(drawn_tab_stops(this), next);
}

// Return goes to the focused control first; a key that return_presses_focused() turns down gets
// the default handling.
void MenuView::keyPressEvent(QKeyEvent* event) {
  if (!return_presses_focused(this, event)) QWidget::keyPressEvent(event);
}

void MenuView::showEvent(QShowEvent* event) {
  // Each opening starts with nothing focused: a popup gives the focus back
  // to the control that had it when it closed, where the ring would greet
  // an opening by the pointer and Return press that control unseen.
  if (QWidget* focus = focusWidget()) focus->clearFocus();
  QWidget::showEvent(event);
  // Fresh state each time the panel opens; a failure changes nothing here.
  auto refresh = model_.refresh();
  (void)refresh;
}

// Each call of the returned function makes a new panel without a parent, so the caller has to take
// it over. The lambdas hold the delegate by reference, and it must outlive both the function and
// the panels.
std::function<QWidget*()> menu_for(AppDelegate& delegate) {
  return [&delegate]() -> QWidget* {
    MenuActions actions;
    actions.open_setup = [&delegate] { delegate.show_setup(); };
    actions.open_settings = [&delegate] { delegate.show_settings(); };
    actions.open_chat = [&delegate](const std::string& id) { delegate.open_chat(id); };
    actions.open_window = [&delegate] { delegate.windows().show_main(); };
    // The text handed over is ignored here: the delegate copies the ID by its own means.
    actions.copy_text = [&delegate](const std::string&) { delegate.copy_kova_id(); };
    actions.confirm_end_all = [&delegate] { return delegate.confirm_end_all(); };
    actions.check_for_updates = delegate.check_for_updates_action();
    return new MenuView(delegate.model(), delegate.guide(), std::move(actions));
  };
}

}  // namespace kova_host_ui
