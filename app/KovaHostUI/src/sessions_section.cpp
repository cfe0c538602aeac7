/*
 * Shows the host's sessions as a list of rows under a header with their count, or one line of text
 * when there are none. A row is built once from a copy of its session and never updated. Instead,
 * a change in the model queues a rebuild that discards the whole content widget and makes a new
 * one with fresh rows. Rows act through the model and the chat callback, and they share one
 * input-origin object that the section owns across rebuilds.
 */
#include "kova_host_ui/sessions_section.hpp"

#include <QtCore/QLocale>
#include <QtCore/QTimer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_ui/host_session_ui.hpp"
#include "kova_host_ui/input_origin.hpp"
#include "kova_host_ui/key_rules.hpp"
#include "kova_host_ui/session_row_controls.hpp"
#include "kova_host_ui/setup_card.hpp"
#include "kova_host_ui/viewer_avatar.hpp"

namespace kova_host_ui {

namespace {

namespace kd = kova_design;
namespace hk = kova_host_kit;
using Call = hk::HostSession::Call;

// Plain text format keeps angle brackets in a session's name as typed instead of having them read
// as rich text.
kd::KovaText* row_text(QWidget* parent, const char* name, const QString& s, const QFont& font, kd::ColorToken color) {
  auto* t = new kd::KovaText(s, font, color, parent);
  t->setObjectName(QString::fromLatin1(name));
  t->setTextFormat(Qt::PlainText);
  return t;
}

QFont weighted(const QFont& base, QFont::Weight weight) {
  QFont f = base;
  f.setWeight(weight);
  return f;
}

}  // namespace

// Keeps references to the model and the origin in its click handlers, so both must outlive the
// row. The session and the chat callback are captured by copy, because the list they came from is
// gone once the rebuild returns.
SessionRow::SessionRow(hk::HostModel& model, hk::HostSession session, const OpenChat& open_chat,
                       const InputOrigin& origin, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("sessionRow"));
  setProperty("sessionID", QByteArray::fromStdString(session.id));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new MenuCard(std::nullopt, 8, this);
  outer->addWidget(card);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  card->box()->addLayout(row);

  const bool connected = session.is_connected();
  row->addWidget(new ViewerAvatar(QString::fromStdString(session.name), 32, kd::Color::kovaAccent, !connected, card));

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* name_line = new QHBoxLayout;
  name_line->setSpacing(4);
  auto* name = row_text(card, "sessionRow.name", title_name(session), weighted(kd::Font::kovaBody(), QFont::Medium),
                        kd::Color::kovaInk);
  name_line->addWidget(name);
  if (session.org_verified) name_line->addWidget(verified_seal(card));
  name_line->addStretch(1);
  texts->addLayout(name_line);

  auto* status = new QHBoxLayout;
  status->setSpacing(4);
  // Being disconnected wins over a call: such a row shows only the kept text, whatever its call
  // state says.
  if (!connected) {
    status->addWidget(row_text(card, "sessionRow.kept", kept_text(session), kd::Font::kovaCaption(), kd::Color::kovaInk2));
  } else if (session.call != Call::none) {
    status->addWidget(new SessionActivityIcons(session, 10, card));
    status->addWidget(row_text(card, "sessionRow.call", call_label(session.call),
                               weighted(kd::Font::kovaCaption(), QFont::Medium),
                               session.call == Call::active ? kd::Color::kovaSuccess : kd::Color::kovaAccent));
  } else {
    const auto activities = session.activities();
    // Icons are left out when the screen is the one activity. A list of the screen plus something
    // else differs from that vector and gets them.
    if (activities != std::vector{hk::HostSession::Activity::screen})
      status->addWidget(new SessionActivityIcons(session, 10, card));
    // A session without a main connection passes an empty list of permissions to the summary.
    const auto* main = session.main_connection();
    status->addWidget(new PermissionSummary(main ? hk::enabled(main->permissions()) : std::vector<hk::PermissionKind>{},
                                            3, card));
  }
  status->addStretch(1);
  texts->addLayout(status);
  row->addLayout(texts, 1);

  // An outgoing or active call takes the place of the permissions menu. In any other state the
  // menu needs a main connection, and without one the row has neither control.
  if (session.call == Call::outgoing || session.call == Call::active)
    row->addWidget(new CallStateButton(model, session, card));
  else if (const auto* main = session.main_connection())
    row->addWidget(new PermissionsMenu(model, *main, card));

  if (open_chat) {
    const auto lines = model.chats().find(session.id);
    // A disconnected session keeps its chat button only while there are lines to read; a connected
    // one has it even with an empty chat.
    if (connected || (lines != model.chats().end() && !lines->second.empty())) {
      // Sessions with nothing recorded in the unread map count as 0.
      const auto unread = model.unread().find(session.id);
      row->addWidget(new ChatButton(unread == model.unread().end() ? 0 : unread->second,
                                    [open_chat, id = session.id] { open_chat(id); }, card));
    }
  }

  // The menu needs both conditions; if either fails, the row falls back to the plain End button
  // below.
  if (model.sessions_available() && session.is_kova_session) {
    row->addWidget(new EndSessionMenu(model, session, origin, card));
  } else {
    auto* end = new EndButton(QStringLiteral("End"), card);
    end->setObjectName(QStringLiteral("sessionRow.end"));
    end->setToolTip(QStringLiteral("End this session"));
    end->setAccessibleName(QStringLiteral("End session with %1").arg(QString::fromStdString(session.name)));
    // Without kept sessions this ends the session: at once on a click, and
    // after the question on a key.
    const auto disconnect = [&model, session] {
      auto task = model.disconnect(session);
      (void)task;
    };
    asked_by_keys(end, [session, disconnect] { ask_before_ending(session, false, disconnect); });
    // A click that the origin reports as injected is dropped here, with no question and no
    // disconnect.
    connect(end, &QAbstractButton::clicked, end, [&origin, disconnect] {
      if (!origin.injected()) disconnect();
    });
    row->addWidget(end);
  }
}

SessionsSection::SessionsSection(hk::HostModel& model, OpenChat open_chat, QWidget* parent)
    : QWidget(parent),
      model_(model),
      open_chat_(std::move(open_chat)),
      box_(new QVBoxLayout(this)),
      origin_(new InputOrigin(this)) {
  setObjectName(QStringLiteral("sessionsSection"));
  box_->setContentsMargins(0, 0, 0, 0);
  // These five properties decide what the rows show or which controls they carry; other changes
  // leave the list alone.
  connect(&model_, &hk::HostModel::changed, this, [this](hk::HostModel::Property p) {
    using P = hk::HostModel::Property;
    if (p == P::sessions || p == P::kovaSessions || p == P::chats || p == P::unread || p == P::sessionsAvailable)
      schedule();
  });
  // Built directly rather than queued, so the section has its content as soon as it is
  // constructed.
  rebuild();
}

// Only going from no callback to one, or back, queues a rebuild, since that decides whether rows
// may have a chat button.
void SessionsSection::set_open_chat(OpenChat open_chat) {
  const bool had = static_cast<bool>(open_chat_);
  open_chat_ = std::move(open_chat);
  if (had != static_cast<bool>(open_chat_)) schedule();
}

void SessionsSection::schedule() {
  // One rebuild for a burst of changes, never under a click in a row.
  if (queued_) return;
  queued_ = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the rebuild, so a change that arrives while it runs can queue another one
    // instead of being lost.
    queued_ = false;
    rebuild();
  });
}

void SessionsSection::rebuild() {
  if (content_) {
    // Hidden at once so the old rows don't show beside the new ones, but deleted only from the
    // event loop, when none of their handlers can still be running.
    content_->hide();
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  auto* stack = new QVBoxLayout(content_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(4);

  const auto all = model_.all_sessions();
  auto* header = new QHBoxLayout;
  header->setContentsMargins(4, 0, 4, 0);
  header->setSpacing(4);
  header->addWidget(row_text(content_, "sessionsSection.title", QStringLiteral("Sessions"),
                             weighted(kd::Font::kovaSubheadline(), QFont::DemiBold), kd::Color::kovaInk2));
  if (!all.empty())
    header->addWidget(row_text(content_, "sessionsSection.count", QLocale().toString(static_cast<qulonglong>(all.size())),
                               kd::Font::kovaSubheadline(), kd::Color::kovaInk2));
  header->addStretch(1);
  stack->addLayout(header);
  if (all.empty()) {
    auto* empty = row_text(content_, "sessionsSection.empty", QStringLiteral("No one is connected"),
                           kd::Font::kovaSubheadline(), kd::Color::kovaInk2);
    empty->setContentsMargins(4, 0, 4, 0);
    stack->addWidget(empty);
  }
  // Rows are children of the content widget, so deleting that widget on the next rebuild takes
  // them all with it.
  for (const auto& s : all) stack->addWidget(new SessionRow(model_, s, open_chat_, *origin_, content_));
  box_->addWidget(content_);
  updateGeometry();
}

}  // namespace kova_host_ui
