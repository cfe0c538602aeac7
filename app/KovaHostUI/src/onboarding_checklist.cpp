/*
 * Lists the permissions the model reports, a row for each, with a mark when granted and a Turn On
 * button when not. Rows are never updated in place: turning a permission on ends in a model
 * refresh, and the model's change signal makes the checklist discard its rows and build new ones.
 * While shown, the checklist also refreshes the model in a loop, so a grant made elsewhere can
 * appear without a click. A generation counter, raised on show and on stop, keeps a late result of
 * an older loop from continuing it.
 */
#include "kova_host_ui/onboarding_checklist.hpp"

#include <QtCore/QLoggingCategory>
#include <QtCore/QPointer>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QShowEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/buttons.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_wire/names.hpp"

namespace kova_host_ui {

namespace lv1 = kova::local::v1;
using kova_host_kit::HostModel;
using namespace kova_design;

namespace {

Q_LOGGING_CATEGORY(checklist_log, "kova.host.checklist")

int number_of(lv1::OsPermission p) { return static_cast<int>(kova_wire::enum_number(p)); }

QCoro::Task<void> poll_once(QPointer<PermissionChecklist> list, HostModel& model, std::function<void()> then) {
  co_await model.refresh();
  // The checklist may be destroyed while the refresh is awaited, so the callback runs only if it
  // still exists. The callback relies on this and uses its pointer unchecked.
  if (list) then();
}

}  // namespace

std::optional<QString> privacy_settings_url(lv1::OsPermission permission) {
  const char* anchor = nullptr;
  switch (number_of(permission)) {
    case 1: anchor = "Privacy_ScreenCapture"; break;
    case 2: anchor = "Privacy_Accessibility"; break;
    case 3: anchor = "Privacy_Microphone"; break;
    case 4: anchor = "Privacy_LocalNetwork"; break;
    case 5: anchor = "Privacy_AllFiles"; break;
    default: return std::nullopt;
  }
  return QStringLiteral("x-apple.systempreferences:com.apple.preference.security?") + QLatin1String(anchor);
}

// Opens nothing: it takes a URL as a pane opener would and just records it at info level.
void log_pane(const QString& url) {
  qCInfo(checklist_log) << "no system settings pane on this platform for" << url;
}

// Takes status and open_pane by value, because the row that started it may be replaced while it
// waits. The model is held by reference and must outlive the task.
QCoro::Task<void> turn_on_permission(lv1::OsPermissionStatus status, HostModel& model, OpenPane open_pane) {
  bool shown = false;
  if (status.can_request_here()) shown = co_await model.request_os_permission(status.permission());
  // The pane is the fallback both when the permission can't be requested here and when the request
  // reports that nothing was shown. A permission without a known pane opens nothing, and the
  // refresh below still runs.
  if (!shown) {
    if (auto url = privacy_settings_url(status.permission())) open_pane(*url);
  }
  co_await model.refresh();
}

// ---- row

QString PermissionRow::title(lv1::OsPermission p) {
  switch (number_of(p)) {
    case 1: return tr("Screen & System Audio Recording");
    case 2: return tr("Accessibility");
    case 3: return tr("Microphone");
    case 4: return tr("Local Network");
    case 5: return tr("Full Disk Access");
    default: return tr("Other permission");
  }
}

QString PermissionRow::explanation(lv1::OsPermission p) {
  switch (number_of(p)) {
    case 1: return tr("Viewers see your screen");
    case 2: return tr("Viewers can control");
    case 3: return tr("Voice calls");
    case 4: return tr("Faster direct connections");
    case 5: return tr("Files in protected folders");
    default: return {};
  }
}

QString PermissionRow::symbol(lv1::OsPermission p) {
  switch (number_of(p)) {
    case 1: return QStringLiteral("rectangle.dashed.badge.record");
    case 2: return QStringLiteral("cursorarrow.click.2");
    case 3: return QStringLiteral("mic");
    case 4: return QStringLiteral("network");
    case 5: return QStringLiteral("folder");
    default: return QStringLiteral("questionmark.circle");
  }
}

// Decides whether a row carries the "Optional" label; it doesn't block anything by itself. Unknown
// permissions count as optional.
bool PermissionRow::required(lv1::OsPermission p) { return number_of(p) == 1 || number_of(p) == 2; }

PermissionRow::PermissionRow(const lv1::OsPermissionStatus& status, bool boxed, std::function<void()> turn_on,
                             QWidget* parent)
    : QWidget(parent), boxed_(boxed) {
  const auto p = status.permission();
  auto* h = new QHBoxLayout(this);
  // Boxed, a card of its own; in a form, a row whose controls keep clear of
  // the hairlines above and below it.
  const int pad_x = boxed ? 12 : 0;
  const int pad_y = boxed ? 12 : 6;
  h->setContentsMargins(pad_x, pad_y, pad_x, pad_y);
  h->setSpacing(12);
  auto* icon = new SymbolView(symbol(p), textStyleSize(TextStyle::title3), Color::kovaInk2, this);
  icon->setFixedWidth(28);
  h->addWidget(icon);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* top = new QHBoxLayout;
  top->setSpacing(4);
  top->addWidget(new KovaText(title(p), Font::kovaHeadline(), Color::kovaInk, this));
  if (!required(p)) {
    optional_ = new KovaText(tr("Optional"), Font::kovaCaption(), Color::kovaInk2, this);
    optional_->setContentsMargins(4, 0, 4, 0);
    top->addWidget(optional_);
  }
  top->addStretch(1);
  texts->addLayout(top);
  auto* detail = new KovaText(explanation(p), Font::kovaCaption(), Color::kovaInk2, this);
  detail->setWordWrap(true);
  texts->addWidget(detail);
  h->addLayout(texts, 1);
  h->addSpacing(8);
  // Read once, at construction. A row therefore has either the mark or the button for its whole
  // life, and a later grant shows up through a new row.
  if (status.granted()) {
    mark_ = new SymbolView(QStringLiteral("checkmark.circle.fill"), textStyleSize(TextStyle::title2),
                           Color::kovaSuccess, this);
    mark_->setAccessibleName(tr("On"));
    h->addWidget(mark_);
  } else {
    auto* b = new KovaButton(tr("Turn On"), KovaButton::Style::secondary, this);
    b->setControlSize(ControlSize::small);
    turn_on_ = b;
    connect(b, &QAbstractButton::clicked, this, [turn_on = std::move(turn_on)] { turn_on(); });
    h->addWidget(b);
  }
  setAccessibleName(title(p));
}

void PermissionRow::paintEvent(QPaintEvent*) {
  if (!boxed_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  p.fillPath(path, Color::kovaSurface.resolve(this));
  p.setPen(QPen(Color::kovaStroke.resolve(this), 1));
  p.drawPath(path);
}

// ---- checklist

PermissionChecklist::PermissionChecklist(HostModel& model, bool boxed, OpenPane open_pane, QWidget* parent)
    : QWidget(parent), model_(model), boxed_(boxed), open_pane_(std::move(open_pane)), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(8);
  waiting_ = new QWidget(this);
  {
    auto* h = new QHBoxLayout(waiting_);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(new SymbolView(QStringLiteral("hourglass"), 14, Color::kovaInk2, waiting_));
    h->addWidget(new KovaText(tr("Waiting for Orvane Kova Host\u2026"), Font::kovaSubheadline(), Color::kovaInk2,
                              waiting_), 1);
  }
  layout_->addWidget(waiting_);
  connect(&model_, &HostModel::changed, this, [this](HostModel::Property p) {
    // Other model changes are ignored, so they don't cost a rebuild of the rows.
    if (p == HostModel::Property::osPermissions) rebuild();
  });
  // The signal reports later changes, so the state the model already holds has to be read once
  // here.
  rebuild();
}

PermissionChecklist::~PermissionChecklist() { stop_polling(); }

void PermissionChecklist::rebuild() {
  // Deletion is deferred because a rebuild can follow from a click on a row's own button, which
  // must not be destroyed during its signal. Until the event loop deletes them, the old rows are
  // hidden so they don't show beside the new ones.
  for (auto* row : rows_) row->deleteLater();
  for (auto* row : rows_) row->hide();
  rows_.clear();
  const auto list = model_.permission_checklist();
  waiting_->setVisible(list.empty());
  for (const auto& status : list) {
    // The status is captured by copy, since the list is local to this function and the row's
    // callback outlives it.
    auto* row = new PermissionRow(status, boxed_, [this, status] {
      // A QCoro task starts at once and keeps running after this handle goes out of scope, so the
      // click handler doesn't wait for it.
      auto task = turn_on_permission(status, model_, open_pane_);
    }, this);
    layout_->addWidget(row);
    rows_.push_back(row);
  }
}

void PermissionChecklist::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A repeated show event while polling must not start a second loop.
  if (polling_) return;
  polling_ = true;
  ++poll_generation_;
  poll();
}

void PermissionChecklist::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  stop_polling();
}

void PermissionChecklist::stop_polling() {
  polling_ = false;
  // Cancelling the timer can't reach a refresh already in flight; the new generation makes its
  // callback return without scheduling. If show sets 1, hide 2 and the next show 3, a refresh
  // begun under 1 finds 3 and stops.
  ++poll_generation_;
  // 0 stands for no pending timer, and the exchange clears the id so that a second stop doesn't
  // cancel it again.
  if (poll_timer_ != 0) model_.clock().cancel(std::exchange(poll_timer_, 0));
}

void PermissionChecklist::poll() {
  QPointer<PermissionChecklist> self(this);
  const auto generation = poll_generation_;
  // The next refresh is 5 s after this one finished.
  auto task = poll_once(self, model_, [self, generation] {
    if (!self->polling_ || self->poll_generation_ != generation) return;
    auto& clock = self->model_.clock();
    self->poll_timer_ = clock.schedule(clock.now() + kPollInterval, [self, generation] {
      // Unlike the callback around it, this one runs after a further wait, so the checklist's
      // existence has to be checked again.
      if (!self || !self->polling_ || self->poll_generation_ != generation) return;
      // Cleared before the next round, so that stop_polling doesn't try to cancel a timer that has
      // already fired.
      self->poll_timer_ = 0;
      self->poll();
    });
  });
}

}  // namespace kova_host_ui
