/*
 * Shows the home page: a hero card with the host's ID and state, a request card while a prompt is
 * pending, and one action card for missing permissions or unfinished setup. The free functions
 * turn the model's state into a pose, a badge status and a placeholder. rebuild throws the cards
 * away and makes them again from the model, and shown_key condenses what they show into a string.
 * The handler of the model's change signal compares that string with the one from the last rebuild
 * to choose between touching up the hero, doing nothing and a full rebuild.
 */
#include "kova_host_ui/home_page.hpp"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/buttons.hpp"
#include "kova_design/cards.hpp"
#include "kova_design/mascot.hpp"
#include "kova_design/status_dot.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/host_navigation.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_ui/host_window.hpp"

namespace kova_host_ui {

namespace hk = kova_host_kit;
namespace kd = kova_design;
using ConnKind = hk::HostModel::Connection::Kind;

// The order sets the priority: a missing connection outranks a pending prompt, and a prompt
// outranks a connected count. With one connected and a prompt open the pose is waiting, not happy.
kd::Mascot hero_mascot_pose(const hk::HostModel& model) {
  if (model.connection().kind != ConnKind::connected) return kd::Mascot::sad;
  if (model.prompt()) return kd::Mascot::waiting;
  if (model.connected_count() >= 1) return kd::Mascot::happy;
  return kd::Mascot::waving;
}

// The connection comes first; the count and the online flag are read only once it is connected.
// From there a count above zero wins over merely being online.
kd::KovaStatus hero_status(const hk::HostModel& model) {
  switch (model.connection().kind) {
    case ConnKind::connecting: return kd::KovaStatus::connecting;
    case ConnKind::unavailable: return kd::KovaStatus::offline;
    case ConnKind::connected: break;
  }
  if (model.connected_count() != 0) return kd::KovaStatus::connected;
  return model.is_online() ? kd::KovaStatus::online : kd::KovaStatus::offline;
}

QString hero_id_placeholder(const hk::HostModel& model) {
  switch (model.connection().kind) {
    case ConnKind::connecting: return QObject::tr("Starting\u2026");
    case ConnKind::unavailable: return QObject::tr("Not running");
    case ConnKind::connected: break;
  }
  // Without a signalling server the daemon never registers: "Registering…"
  // would wait for good beside the Offline badge.
  return model.signalling_off() ? QObject::tr("Offline") : QObject::tr("Registering\u2026");
}

namespace {

// Builds a snapshot of the model. Apart from the badge and the placeholder, which the change
// handler updates by object name, nothing here follows later changes until rebuild makes a new
// hero.
QWidget* kova_id_hero(hk::HostModel& model, QWidget* parent) {
  auto* content = new QWidget;
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(24, 24, 24, 24);
  row->setSpacing(24);
  auto* mascot = new kd::MascotView(hero_mascot_pose(model), 112, false, content);
  mascot->setObjectName("home.mascot");
  row->addWidget(mascot);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(8);
  texts->addWidget(new kd::KovaText(QObject::tr("Your Kova ID"), kd::Font::kovaSubheadline(), kd::Color::kovaInk2, content));
  auto id = QString::fromStdString(model.kova_id());
  kd::KovaText* id_line = nullptr;
  if (!id.isEmpty()) {
    id_line = kd::kovaIDText(id, kd::systemFontOfSize(40, QFont::DemiBold), content);
    QFont f = id_line->font();
    f.setStyleHint(QFont::Monospace);
    id_line->setFont(f);
    id_line->setColorToken(kd::Color::kovaInk);
    id_line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Spelled out character by character, the stored blanks included.
    QStringList spelled;
    // An ID of "12 3" becomes 1, 2, a blank and 3 joined by blanks, so that a screen reader can
    // name the digits one at a time instead of reading one large number.
    for (QChar c : id) spelled << QString(c);
    id_line->setAccessibleName(QObject::tr("Kova ID %1").arg(spelled.join(' ')));
  } else {
    id_line = new kd::KovaText(hero_id_placeholder(model), kd::Font::kovaLargeTitleBold(), kd::Color::kovaInk2, content);
  }
  id_line->setObjectName("home.id");
  texts->addWidget(id_line);
  texts->addWidget(new kd::KovaText(QObject::tr("Enter it in Orvane Kova on another device."),
                                    kd::Font::kovaSubheadline(), kd::Color::kovaInk2, content));
  auto* actions = new QHBoxLayout;
  actions->setSpacing(12);
  actions->setContentsMargins(0, 4, 0, 0);
  auto* copy = new kd::KovaButton(QObject::tr("Copy ID"), kd::KovaButton::Style::primary, content);
  copy->setObjectName("home.copyID");
  copy->setSymbol(QStringLiteral("doc.on.doc"));
  // Without an ID there is nothing to copy; the design's disabled look
  // reads as a live secondary button, so the button goes until an ID comes.
  copy->setEnabled(!id.isEmpty());
  copy->setVisible(!id.isEmpty());
  // The ID is read from the model at the click, not captured now. With content as the context, the
  // connection ends together with this hero.
  QObject::connect(copy, &QAbstractButton::clicked, content, [&model, copy] { copy_kova_id(model.kova_id(), copy); });
  actions->addWidget(copy);
  auto* badge = new kd::KovaStatusBadge(hero_status(model), content);
  badge->setObjectName("home.status");
  actions->addWidget(badge);
  actions->addStretch(1);
  texts->addLayout(actions);
  row->addLayout(texts);
  row->addStretch(1);
  auto* card = kd::kovaCard(content, 16, parent);
  card->setObjectName("home.hero");
  return card;
}

}  // namespace

HomePage::HomePage(hk::HostModel& model, hk::SetupGuide& guide, hk::HostNavigation& nav, hk::HostActions actions,
                   std::function<QWidget*()> request_card, QWidget* parent)
    : QWidget(parent),
      model_(model),
      guide_(guide),
      nav_(nav),
      actions_(std::move(actions)),
      request_card_(std::move(request_card)) {
  setObjectName("page.home");
  setWindowTitle(tr("Home"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setFocusPolicy(Qt::NoFocus);  // its controls are the stops
  auto* body = new QWidget;
  body->setMaximumWidth(1440);
  stack_ = new QVBoxLayout(body);
  stack_->setContentsMargins(24, 24, 24, 24);
  stack_->setSpacing(24);
  scroll->setWidget(body);
  scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  outer->addWidget(scroll);
  rebuild();
  connect(&model_, &hk::HostModel::changed, this, [this](hk::HostModel::Property p) {
    using P = hk::HostModel::Property;
    // The reconnect loop's attempts while the daemon is away flip the
    // connection between connecting and unavailable: only the badge shows
    // that, and the page is not built again for it.
    if ((p == P::connection || p == P::status || p == P::settings) && shown_key() == built_key_) {
      // Both widgets are looked up by name because rebuild replaces them and no pointer to them is
      // kept. The placeholder is set only while there is no ID, so it cannot overwrite a real one.
      if (auto* badge = findChild<kd::KovaStatusBadge*>("home.status")) badge->setStatus(hero_status(model_));
      if (auto* line = findChild<kd::KovaText*>("home.id"); line && model_.kova_id().empty())
        line->setText(hero_id_placeholder(model_));
      return;
    }
    // An edit of the shown prompt (a chip ticked) is the card's own to
    // show: building the card again would restart its first second.
    if (p == P::prompt && shown_key() == built_key_) return;
    // What the hero, the request card and the action card read.
    if (p == P::connection || p == P::status || p == P::prompt || p == P::osPermissions || p == P::sessions ||
        p == P::kovaSessions)
      rebuild();
  });
  connect(&guide_, &hk::SetupGuide::finished_changed, this, [this] { rebuild(); });
}

// Joins the ID, pose, connected flag, pending request, permission warning and setup state with
// bars. With ID 42, a connection, no prompt, nothing missing and setup finished, the fields are
// 42, the pose number, c, an empty one, a dash and f. Anything new on the page that has to follow
// a connection, status or prompt change belongs in here too, or the handler skips the rebuild.
std::string HomePage::shown_key() const {
  const bool connected = model_.connection().kind == ConnKind::connected;
  std::string key = model_.kova_id();
  key += '|';
  key += std::to_string(static_cast<int>(hero_mascot_pose(model_)));
  key += connected ? "|c" : "|-";
  key += '|';
  if (model_.prompt()) key += model_.prompt()->pending.request();
  // Missing permissions count only while connected, the same test rebuild uses for its warning
  // card; the two must stay alike.
  key += connected && !model_.missing_permissions().empty() ? "|w" : "|-";
  key += guide_.is_finished() ? "|f" : "|-";
  return key;
}

void HomePage::rebuild() {
  built_key_ = shown_key();
  // takeAt hands over the layout item but not its widget, so both are disposed of. The widget goes
  // through deleteLater because a rebuild could start from a signal of a button inside it, which
  // has to outlive its own handler.
  while (auto* item = stack_->takeAt(0)) {
    if (auto* w = item->widget()) w->deleteLater();
    delete item;
  }
  auto* body = stack_->parentWidget();
  stack_->addWidget(kova_id_hero(model_, body));
  // request_card_ may be unset or return null, and then the prompt gets no card. A returned card
  // belongs to body from setParent on and keeps its own object name if it has one.
  if (model_.prompt() && request_card_) {
    if (auto* card = request_card_()) {
      card->setParent(body);
      if (card->objectName().isEmpty()) card->setObjectName("home.request");
      stack_->addWidget(card);
    }
  }
  const bool warn = model_.connection().kind == ConnKind::connected && !model_.missing_permissions().empty();
  // One action card at most: with permissions missing and setup unfinished only the warning shows,
  // and the setup reminder takes its place at a rebuild after the permissions are on.
  if (warn || !guide_.is_finished()) {
    auto* button = new kd::KovaButton(warn ? tr("Turn On\u2026") : tr("Open Setup"), kd::KovaButton::Style::primary);
    kd::KovaActionCard* card = nullptr;
    if (warn) {
      card = new kd::KovaActionCard("exclamationmark.triangle.fill", kd::Color::kovaWarning,
                                    tr("Viewers can\u2019t see or control this Mac"),
                                    tr("Turn on the permissions it needs."), button, body);
      card->setObjectName("home.permissionsWarning");
      connect(button, &QAbstractButton::clicked, this,
              [nav = &nav_] { nav->set_selection(hk::HostDestination::permissions()); });
    } else {
      card = new kd::KovaActionCard("sparkles", kd::Color::kovaAccent, tr("Finish setting up"),
                                    tr("A minute, and people can connect."), button, body);
      card->setObjectName("home.setupReminder");
      connect(button, &QAbstractButton::clicked, this, [open = actions_.open_setup] { open(); });
    }
    button->setObjectName("home.action");
    stack_->addWidget(card);
  }
  stack_->addStretch(1);
}

}  // namespace kova_host_ui

#include "kova_host_ui/moc_home_page.cpp"
