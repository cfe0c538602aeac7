#include "kova_host_ui/menu_view.hpp"

#include <QtCore/QEvent>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_ui/app_delegate.hpp"
#include "kova_host_ui/incoming_request_card.hpp"
#include "kova_host_ui/menu_header.hpp"
#include "kova_host_ui/sessions_section.hpp"
#include "kova_host_ui/setup_card.hpp"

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

bool MenuView::shows_setup_card() const {
  return model_.connection().kind == kova_host_kit::HostModel::Connection::Kind::connected &&
         guide_.should_show_card(static_cast<int>(model_.missing_permissions().size()));
}

void MenuView::update_parts() {
  const bool connected = model_.connection().kind == kova_host_kit::HostModel::Connection::Kind::connected;
  const bool setup_card = shows_setup_card();
  request_->setVisible(model_.prompt().has_value());
  setup_->setVisible(setup_card);
  sessions_->setVisible(connected);
  sessions_->set_open_chat(model_.chat_available() ? actions_.open_chat : OpenChat());
  footer_->set_setup_offered(!setup_card);
}

bool MenuView::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  if (event->type() == QEvent::LayoutRequest && isWindow() && layout()) {
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(kWidth)
                                                     : layout()->totalSizeHint().height();
    if (height != this->height()) resize(kWidth, height);
  }
  return handled;
}

std::vector<QWidget*> MenuView::tab_stops() const {
  struct Stop {
    QWidget* widget;
    QRect area;
  };
  std::vector<Stop> stops;
  for (QWidget* w : findChildren<QWidget*>()) {
    if (!(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() || !w->isVisibleTo(this) || w->window() != window())
      continue;
    stops.push_back({w, QRect(w->mapTo(this, QPoint(0, 0)), w->size())});
  }
  // Lines top to bottom: a stop that begins above the lowest edge of the
  // line so far sits on it (controls of one row differ in height), and each
  // line reads from the left.
  std::stable_sort(stops.begin(), stops.end(), [](const Stop& a, const Stop& b) { return a.area.top() < b.area.top(); });
  std::vector<QWidget*> ordered;
  for (auto line = stops.begin(); line != stops.end();) {
    auto end = line;
    int bottom = line->area.bottom();
    while (end != stops.end() && end->area.top() <= bottom) bottom = std::max(bottom, (end++)->area.bottom());
    std::stable_sort(line, end, [](const Stop& a, const Stop& b) { return a.area.left() < b.area.left(); });
    for (; line != end; ++line) ordered.push_back(line->widget);
  }
  return ordered;
}

bool MenuView::focusNextPrevChild(bool next) {
  // The parts rebuild their content after the rest was made, so the
  // widgets' own chain would visit a rebuilt part last.
  const auto stops = tab_stops();
  if (stops.empty()) return false;
  const auto at = std::find(stops.begin(), stops.end(), focusWidget());
  QWidget* to = nullptr;
  if (next) to = at == stops.end() || at + 1 == stops.end() ? stops.front() : *(at + 1);
  else to = at == stops.end() || at == stops.begin() ? stops.back() : *(at - 1);
  to->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

void MenuView::keyPressEvent(QKeyEvent* event) {
  // Some desktop themes let a focused button take Return itself; elsewhere
  // it comes up to here. Pressed now, while the key is the input being
  // handled, so that a viewer's injected key is known as such.
  const int key = event->key();
  auto* button = qobject_cast<QAbstractButton*>(focusWidget());
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !(event->modifiers() & ~Qt::KeypadModifier) && button &&
      isAncestorOf(button) && button->isEnabled()) {
    if (!event->isAutoRepeat()) button->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MenuView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Fresh state each time the panel opens; a failure changes nothing here.
  auto refresh = model_.refresh();
  (void)refresh;
}

std::function<QWidget*()> menu_for(AppDelegate& delegate) {
  return [&delegate]() -> QWidget* {
    MenuActions actions;
    actions.open_setup = [&delegate] { delegate.show_setup(); };
    actions.open_settings = [&delegate] { delegate.show_settings(); };
    actions.open_chat = [&delegate](const std::string& id) { delegate.open_chat(id); };
    actions.open_window = [&delegate] { delegate.windows().show_main(); };
    actions.copy_text = [&delegate](const std::string&) { delegate.copy_kova_id(); };
    actions.confirm_end_all = [&delegate] { return delegate.confirm_end_all(); };
    actions.check_for_updates = delegate.check_for_updates_action();
    return new MenuView(delegate.model(), delegate.guide(), std::move(actions));
  };
}

}  // namespace kova_host_ui
