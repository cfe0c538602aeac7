/*
 * Lets the user edit the host's settings on a draft and save only what changed. The draft is
 * copied from the model; controls write to it and then call the refresh, which sets every control
 * and the save bar from the draft, the model and the password state. Saving sends the difference
 * as a patch in a coroutine that may outlive the page, reloads the settings and shows a short
 * note. The permission defaults are the exception: they go straight to the model and never touch
 * the draft or the save bar. A small stepper widget serves the two numeric settings.
 */
#include "kova_host_ui/settings_page.hpp"

#include <QtCore/QPointer>
#include <QtGui/QDesktopServices>
#include <QtGui/QKeySequence>
#include <QtGui/QPainter>
#include <QtGui/QShortcut>
#include <QtGui/QShowEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleOptionButton>
#include <QtWidgets/QDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/buttons.hpp"
#include "kova_design/fields.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/platform/bundle.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_ui/onboarding_access.hpp"
#include "kova_host_ui/password_sheet.hpp"
#include "kova_host_ui/settings_page_presets.hpp"
#include "kova_host_ui/uninstall_sheet.hpp"
#include "kova_wire/names.hpp"

namespace kova_host_ui {

namespace lv1 = kova::local::v1;
using kova_host_kit::HostModel;
using namespace kova_design;
using namespace std::chrono_literals;

namespace {

// The access cards appear on the page in this order.
constexpr lv1::AccessMode kSettingsModes[] = {
    lv1::AccessMode::ACCESS_MODE_APPROVAL,
    lv1::AccessMode::ACCESS_MODE_APPROVAL_OR_UNATTENDED,
    lv1::AccessMode::ACCESS_MODE_UNATTENDED,
    lv1::AccessMode::ACCESS_MODE_ORG_ONLY,
};

// The maker's web site, opened from the App section.
constexpr const char* kMakerDomain = "orvane.io";
constexpr const char* kMakerSite = "https://orvane.io";

// Compares the modes by their enum numbers.
bool same_mode(lv1::AccessMode a, lv1::AccessMode b) { return kova_wire::enum_number(a) == kova_wire::enum_number(b); }

QWidget* section_header(const QString& text, QWidget* parent) {
  return new KovaText(text, Font::kovaHeadline(), Color::kovaInk, parent);
}

// A plain form button: a row of its own whose title, on the leading side,
// is drawn in the form's tint (in the danger colour for a destructive one),
// a little in from the edge where the focus ring runs.
class FormRowButton final : public QAbstractButton {
 public:
  FormRowButton(const QString& title, ColorToken ink, QWidget* parent) : QAbstractButton(parent), ink_(ink) {
    setText(title);
    setFont(Font::kovaBody());
    setCursor(Qt::PointingHandCursor);
    // Takes the full width of the form, so the whole row can be clicked and not just its title,
    // while the height stays at the size hint.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    // The inset is counted on both sides, so a title 100 pixels wide asks for 112. Painting shifts
    // the text by one inset, which leaves the other free at the far end.
    return {metrics.horizontalAdvance(text()) + 2 * kTextInset, metrics.height() + 12};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor ink = ink_.resolve(this);
    // Disabled is tested first, so a disabled row is drawn at 0.4 even if it is also down.
    if (!isEnabled()) ink.setAlphaF(0.4);
    else if (isDown()) ink.setAlphaF(0.6);
    p.setPen(ink);
    p.setFont(font());
    p.drawText(rect().adjusted(kTextInset, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (hasFocus()) drawFocusRing(p, this, QRectF(rect()), 6);
  }

 private:
  static constexpr int kTextInset = 6;
  ColorToken ink_;
};

KovaText* footer(const QString& text, QWidget* parent) {
  auto* t = new KovaText(text, Font::kovaCaption(), Color::kovaInk2, parent);
  t->setWordWrap(true);
  return t;
}

// Sessions that end after the last step of the save runs while the page may
// be gone: the page is looked at only while it lives.
QCoro::Task<void> run_settings_save(QPointer<SettingsPage> page, HostModel& model, lv1::SettingsPatch patch,
                                    std::function<void(std::optional<QString>)> finish) {
  // An empty result means the save did not go through; otherwise the value tells whether a restart
  // is needed. The model is held by reference across the waits, so it must outlive this task.
  const std::optional<bool> restart = co_await model.save_settings(std::move(patch));
  if (!restart) {
    // Finishing without a note still ends the saving state. The draft was not touched, so the
    // edits remain on the page for another try.
    if (page) finish(std::nullopt);
    co_return;
  }
  // Reloaded before the note is set, because the save bar shows a note only when the draft equals
  // the model's settings.
  co_await model.reload_settings();
  // The page may have been destroyed during either wait, and the callback uses it without a check
  // of its own.
  if (!page) co_return;
  finish(*restart ? QObject::tr("Saved. Applies after a restart.") : QObject::tr("Saved."));
}

}  // namespace

// ---- stepper

SettingsStepper::SettingsStepper(std::uint32_t minimum, std::uint32_t maximum, std::uint32_t step, QWidget* parent)
    : QWidget(parent),
      minimum_(minimum),
      maximum_(maximum),
      step_(step),
      value_(minimum),
      label_(new KovaText({}, Font::kovaBody(), Color::kovaInk, this)),
      down_(new QToolButton(this)),
      up_(new QToolButton(this)) {
  down_->setText(QStringLiteral("\u2212"));
  up_->setText(QStringLiteral("+"));
  down_->setAccessibleName(tr("Decrement"));
  up_->setAccessibleName(tr("Increment"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(label_, 1);
  row->addWidget(down_);
  row->addWidget(up_);
  connect(down_, &QAbstractButton::clicked, this, &SettingsStepper::step_down);
  connect(up_, &QAbstractButton::clicked, this, &SettingsStepper::step_up);
  // The value starts at the minimum, so the buttons need their first state here, before anyone
  // sets a value.
  update_buttons();
}

// Stores the value as given, without limiting it to the range, and does not emit the signal. That
// lets the page's refresh call it without setting off another refresh.
void SettingsStepper::set_value(std::uint32_t value) {
  value_ = value;
  update_buttons();
}

void SettingsStepper::set_label(const QString& text) { label_->setText(text); }
QString SettingsStepper::label() const { return label_->text(); }

void SettingsStepper::step_up() {
  if (!can_step_up()) return;
  // Compares the room left with the step instead of adding first, so the sum can't pass the
  // maximum or wrap. With a maximum of 14,400 and a step of 300, 14,200 has 200 left and goes to
  // 14,400.
  value_ = maximum_ - value_ < step_ ? maximum_ : value_ + step_;
  update_buttons();
  Q_EMIT stepped(value_);
}

void SettingsStepper::step_down() {
  if (!can_step_down()) return;
  // The same test downwards keeps the unsigned value from wrapping below zero: with a minimum of 0
  // and a step of 300, 200 goes to 0.
  value_ = value_ - minimum_ < step_ ? minimum_ : value_ - step_;
  update_buttons();
  Q_EMIT stepped(value_);
}

void SettingsStepper::update_buttons() {
  down_->setEnabled(can_step_down());
  up_->setEnabled(can_step_up());
}

// ---- page

lv1::SettingsPatch SettingsPage::patch_for(const lv1::PublicSettings& draft, const lv1::PublicSettings& settings) {
  // Only fields that differ are set, so the patch leaves the rest unmentioned. If the draft has 4
  // viewers, the settings have 2 and all else is equal, it carries just the 4. A new setting on
  // this page needs its own line here to be saved.
  lv1::SettingsPatch patch;
  if (!same_mode(draft.access_mode(), settings.access_mode())) patch.set_access_mode(draft.access_mode());
  if (draft.max_viewers() != settings.max_viewers()) patch.set_max_viewers(draft.max_viewers());
  if (draft.idle_timeout_s() != settings.idle_timeout_s()) patch.set_idle_timeout_s(draft.idle_timeout_s());
  if (draft.low_cpu() != settings.low_cpu()) patch.set_low_cpu(draft.low_cpu());
  if (draft.telemetry_enabled() != settings.telemetry_enabled()) {
    patch.set_telemetry_enabled(draft.telemetry_enabled());
  }
  return patch;
}

QString SettingsPage::viewers_label(std::uint32_t viewers) {
  return tr("At most %1 viewer(s) at once").arg(viewers);
}

QString SettingsPage::idle_label(std::uint32_t seconds) {
  // Zero stands for no limit, so it gets its own wording instead of "0 min".
  if (seconds == 0) return tr("Never end idle sessions");
  // Whole minutes, rounded down: 300 seconds reads as 5 and 450 as 7.
  return tr("End sessions idle for %1 min").arg(seconds / 60);
}

QString SettingsPage::version_text(const std::optional<std::string>& short_version,
                                   const std::optional<std::string>& build) {
  auto part = [](const std::optional<std::string>& s) {
    // A missing and an empty part both become 0, so "1.2" without a build reads "1.2 (0)".
    return s && !s->empty() ? QString::fromStdString(*s) : QStringLiteral("0");
  };
  return part(short_version) + QStringLiteral(" (") + part(build) + QStringLiteral(")");
}

// Builds each widget once and leaves their state to the refresh. The model and the guide are kept
// by reference and must outlive the page.
SettingsPage::SettingsPage(HostModel& model, kova_host_kit::SetupGuide& guide, kova_host_kit::HostActions actions,
                           QWidget* account_section, QWidget* parent)
    : QWidget(parent), model_(model), guide_(guide), actions_(std::move(actions)) {
  setWindowTitle(tr("Settings"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* form = new KovaForm(this);
  outer->addWidget(form, 1);

  // 1. Account
  if (account_section != nullptr) form->addRow(account_section);

  // 2. Who can connect
  form->addRow(section_header(tr("Who can connect"), this));
  for (auto mode : kSettingsModes) {
    auto* card = new AccessChoiceCard(mode, false, false, this);
    connect(card, &QAbstractButton::clicked, this, [this, mode] { select_access_mode(mode); });
    cards_.push_back(card);
    form->addRow(card);
  }
  auto* password_button = new QPushButton(this);
  password_button->setAutoDefault(false);
  password_button_ = password_button;
  connect(password_button, &QPushButton::clicked, this, &SettingsPage::open_password_sheet);
  form->addRow(tr("Password for unattended access"), password_button);
  password_footer_ = new KovaText(tr("Set a password so people can connect."), Font::kovaCaption(),
                                  Color::kovaWarning, this);
  {
    auto* row = new QWidget(this);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(new SymbolView(QStringLiteral("key"), 14, Color::kovaWarning, row));
    h->addWidget(password_footer_, 1);
    form->addRow(row);
    password_footer_row_ = row;
  }

  // 3. New requests start with
  form->addRow(section_header(tr("New requests start with"), this));
  // Takes effect at once: a choice is written to the model without waiting for Save Changes, and
  // Revert does not undo it.
  picker_ = new PermissionPresetPicker(model_.approval_defaults(), true,
                                       [this](const PermissionSet& s) { model_.set_approval_defaults(s); }, this);
  picker_->setContentsMargins(0, 4, 0, 4);
  form->addRow(picker_);
  form->addRow(footer(tr("You can still change them before you accept."), this));

  // 4. Sessions
  form->addRow(section_header(tr("Sessions"), this));
  // One to eight viewers, one at a time.
  viewers_ = new SettingsStepper(1, 8, 1, this);
  connect(viewers_, &SettingsStepper::stepped, this, [this](std::uint32_t v) {
    draft_.set_max_viewers(v);
    refresh();
  });
  form->addRow(viewers_);
  // Seconds, from 0 (never) to 14,400 in steps of 300, so each press moves the label by 5 minutes
  // up to 240.
  idle_ = new SettingsStepper(0, 14'400, 300, this);
  connect(idle_, &SettingsStepper::stepped, this, [this](std::uint32_t v) {
    draft_.set_idle_timeout_s(v);
    refresh();
  });
  form->addRow(idle_);
  low_cpu_ = new QCheckBox(tr("Use less CPU"), this);
  connect(low_cpu_, &QCheckBox::toggled, this, [this](bool on) {
    // The refresh sets the checkbox too, and that also emits this signal. Without the check it
    // would write to the draft and start a refresh inside the running one.
    if (refreshing_) return;
    draft_.set_low_cpu(on);
    refresh();
  });
  {
    auto* box = new QWidget(this);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(2);
    v->addWidget(low_cpu_);
    auto* caption = new KovaText(tr("Lower frame rate"), Font::kovaCaption(), Color::kovaInk2, box);
    caption->setObjectName("settings.lowCpu.caption");
    // Under the checkbox's title, not under its box.
    QStyleOptionButton option;
    option.initFrom(low_cpu_);
    option.text = low_cpu_->text();
    // The left edge of the contents rectangle is asked of the style, since the width of the box
    // and its gap differ between styles.
    caption->setContentsMargins(low_cpu_->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, low_cpu_).left(),
                                0, 0, 0);
    v->addWidget(caption);
    form->addRow(box);
  }
  telemetry_ = new QCheckBox(tr("Share anonymous diagnostics"), this);
  connect(telemetry_, &QCheckBox::toggled, this, [this](bool on) {
    if (refreshing_) return;
    draft_.set_telemetry_enabled(on);
    refresh();
  });
  form->addRow(telemetry_);

  // 5. App
  form->addRow(section_header(tr("App"), this));
  {
    const auto bundle = kova_host_kit::platform::make_bundle();
    const auto& info = bundle->info();
    form->addRow(tr("Version"), new KovaText(version_text(info.short_version, info.build), Font::kovaBody(),
                                             Color::kovaInk2, this));
  }
  // The row exists only when an update action was supplied; otherwise the update button member is
  // not set here.
  if (actions_.check_for_updates) {
    auto* b = new FormRowButton(tr("Check for Updates\u2026"), Color::kovaTint, this);
    updates_button_ = b;
    connect(b, &QAbstractButton::clicked, this, [this] { actions_.check_for_updates(); });
    form->addRow(b);
  }
  {
    auto* b = new FormRowButton(tr("Open Setup Guide\u2026"), Color::kovaTint, this);
    connect(b, &QAbstractButton::clicked, this, [this] { actions_.open_setup(); });
    form->addRow(b);
    auto* site = new FormRowButton(QString::fromLatin1(kMakerDomain), Color::kovaTint, this);
    connect(site, &QAbstractButton::clicked, this,
            [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kMakerSite))); });
    form->addRow(site);
  }

  // 6. Uninstall
  {
    auto* b = new FormRowButton(tr("Uninstall Orvane Kova Host\u2026"), Color::kovaDanger, this);
    connect(b, &QAbstractButton::clicked, this, &SettingsPage::open_uninstall_sheet);
    form->addRow(b);
    form->addRow(footer(tr("Removes it from this Mac; you choose whether to keep the Kova ID."), this));
  }

  // The save bar
  bar_ = new QWidget(this);
  bar_->setAutoFillBackground(true);
  {
    auto* row = new QHBoxLayout(bar_);
    row->setContentsMargins(24, 12, 24, 12);
    row->setSpacing(12);
    bar_symbol_ = new SymbolView(QStringLiteral("exclamationmark.triangle"), 14, Color::kovaDanger, bar_);
    bar_text_ = new KovaText({}, Font::kovaSubheadline(), Color::kovaInk2, bar_);
    row->addWidget(bar_symbol_);
    row->addWidget(bar_text_);
    row->addStretch(1);
    auto* revert = new KovaButton(tr("Revert"), KovaButton::Style::secondary, bar_);
    auto* save = new KovaButton(tr("Save Changes"), KovaButton::Style::primary, bar_);
    revert_button_ = revert;
    save_button_ = save;
    row->addWidget(revert);
    row->addWidget(save);
    connect(revert, &QAbstractButton::clicked, this, &SettingsPage::revert);
    connect(save, &QAbstractButton::clicked, this, &SettingsPage::save);
  }
  outer->addWidget(bar_);
  auto* shortcut = new QShortcut(QKeySequence::Save, this);
  connect(shortcut, &QShortcut::activated, this, [this] {
    // The shortcut obeys the same conditions as the button. With no edits the button is hidden,
    // and while saving or disconnected it is disabled, so the keys do nothing then.
    if (save_button_->isVisibleTo(this) && save_button_->isEnabled()) save();
  });

  connect(&model_, &HostModel::changed, this, [this](HostModel::Property p) {
    switch (p) {
      case HostModel::Property::settings:
        // New settings replace the whole draft, including edits not yet saved.
        reload_draft();
        break;
      case HostModel::Property::approvalDefaults:
        picker_->set_current(model_.approval_defaults());
        break;
      case HostModel::Property::connection:
      case HostModel::Property::lastError:
        // These affect only what is enabled and what the save bar says, so the draft and its edits
        // are kept.
        refresh();
        break;
      default:
        break;
    }
  });
  connect(&guide_, &kova_host_kit::SetupGuide::password_set_changed, this, &SettingsPage::refresh);
  // Must come last: the refresh it runs touches the controls and the save bar created above.
  reload_draft();
}

SettingsPage::~SettingsPage() {
  // Zero means no timer is pending. The clock belongs to the model and lives on after the page, so
  // a pending callback is taken back here.
  if (note_timer_ != 0) model_.clock().cancel(note_timer_);
}

void SettingsPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Spontaneous show events come from the window system, for example when a minimized window is
  // restored, and must not discard edits. When the program itself shows the page, it starts from
  // the model's current settings.
  if (!event->spontaneous()) reload_draft();
}

// Compares values and not whether anything was touched: stepping the viewers from 2 to 3 and back
// to 2 leaves no unsaved edits.
bool SettingsPage::has_unsaved_edits() const { return !(draft_ == model_.settings()); }

void SettingsPage::reload_draft() {
  draft_ = model_.settings();
  refresh();
}

void SettingsPage::select_access_mode(lv1::AccessMode mode) {
  draft_.set_access_mode(mode);
  refresh();
}

void SettingsPage::revert() { reload_draft(); }

void SettingsPage::save() {
  // A second call while a save is running does nothing, so two patches are never on their way from
  // this page at once.
  if (saving_) return;
  set_saving(true);
  QPointer<SettingsPage> self(this);
  // Uses the page pointer unchecked; the coroutine calls this only after it has seen that the page
  // is alive.
  auto finish = [self](std::optional<QString> note) {
    self->set_note(std::move(note));
    self->set_saving(false);
  };
  // Not kept: the task runs to its end on its own.
  auto task = run_settings_save(self, model_, patch_for(draft_, model_.settings()), std::move(finish));
}

void SettingsPage::set_saving(bool saving) {
  saving_ = saving;
  refresh();
}

void SettingsPage::set_note(std::optional<QString> note) {
  // The old timer has to go before a new note is set. With notes at 0 and 2 seconds, the first
  // timer would otherwise clear the second note at 3 seconds, after just one second.
  if (note_timer_ != 0) {
    model_.clock().cancel(note_timer_);
    note_timer_ = 0;
  }
  note_ = std::move(note);
  // An empty note starts no timer and simply clears the one shown.
  if (note_) {
    auto& clock = model_.clock();
    QPointer<SettingsPage> self(this);
    note_timer_ = clock.schedule(clock.now() + 3s, [self] {
      if (!self) return;
      // This timer has fired, so its number is forgotten and neither the destructor nor the next
      // note tries to cancel it.
      self->note_timer_ = 0;
      self->note_.reset();
      self->refresh();
    });
  }
  refresh();
}

void SettingsPage::open_password_sheet() {
  // A sheet that is already open stays the only one; another click does nothing.
  if (password_sheet_ != nullptr) return;
  auto* sheet = new SetPasswordSheet(model_, guide_, this);
  password_sheet_ = sheet;
  connect(sheet, &QDialog::finished, this, [this, sheet] {
    // Clears the member only if it still points at this sheet, so a later click can open a new
    // one.
    if (password_sheet_ == sheet) password_sheet_ = nullptr;
    // Deleted from the event loop, because the sheet is still emitting its own signal at this
    // point.
    sheet->deleteLater();
  });
  // Returns at once and leaves the sheet open; the result is handled by the connection above.
  sheet->open();
}

void SettingsPage::open_uninstall_sheet() {
  if (uninstall_sheet_ != nullptr) return;
  // Follows the same pattern as the password sheet: one at a time, forgotten and deleted when it
  // finishes.
  auto* sheet = new UninstallSheet(model_, actions_.uninstall, this);
  uninstall_sheet_ = sheet;
  connect(sheet, &QDialog::finished, this, [this, sheet] {
    if (uninstall_sheet_ == sheet) uninstall_sheet_ = nullptr;
    sheet->deleteLater();
  });
  sheet->open();
}

// Returns the bar's text even while the bar is hidden.
QString SettingsPage::save_bar_status() const { return bar_text_->text(); }

// The one place that brings the controls in line with the state. It changes neither the draft nor
// the note, so it can be called after any change.
void SettingsPage::refresh() {
  // Set around the whole update so that the checkbox handlers ignore the changes made below.
  refreshing_ = true;
  const bool connected = model_.connection().kind == HostModel::Connection::Kind::connected;
  const bool edits = has_unsaved_edits();
  for (auto* card : cards_) card->set_selected(same_mode(card->mode(), draft_.access_mode()));
  password_button_->setText(guide_.password_set() ? tr("Change\u2026") : tr("Set\u2026"));
  password_button_->setEnabled(connected);
  // The warning follows the draft and not the saved mode, so it appears as soon as a mode that
  // admits by password is picked with no password set.
  const bool needs_password = admits_by_password(draft_.access_mode()) && !guide_.password_set();
  password_footer_row_->setVisible(needs_password);
  viewers_->set_value(draft_.max_viewers());
  viewers_->set_label(viewers_label(draft_.max_viewers()));
  idle_->set_value(draft_.idle_timeout_s());
  idle_->set_label(idle_label(draft_.idle_timeout_s()));
  low_cpu_->setChecked(draft_.low_cpu());
  telemetry_->setChecked(draft_.telemetry_enabled());

  // A note alone keeps the bar up after a save, without buttons, until its timer clears it.
  bar_->setVisible(edits || note_.has_value());
  // An error comes first but is shown only while there are edits. A note needs the draft to be
  // unedited, so editing again soon after a save replaces "Saved." with the hint about the
  // administrator.
  if (model_.last_error() && edits) {
    bar_symbol_->setVisible(true);
    bar_symbol_->setSymbol(QStringLiteral("exclamationmark.triangle"));
    bar_symbol_->setColorToken(Color::kovaDanger);
    bar_text_->setText(QString::fromStdString(*model_.last_error()));
    bar_text_->setColorToken(Color::kovaDanger);
  } else if (note_ && !edits) {
    bar_symbol_->setVisible(true);
    bar_symbol_->setSymbol(QStringLiteral("checkmark.circle.fill"));
    bar_symbol_->setColorToken(Color::kovaSuccess);
    bar_text_->setText(*note_);
    bar_text_->setColorToken(Color::kovaInk);
  } else {
    bar_symbol_->setVisible(false);
    bar_text_->setText(tr("Saving asks for an administrator."));
    bar_text_->setColorToken(Color::kovaInk2);
  }
  revert_button_->setVisible(edits);
  save_button_->setVisible(edits);
  // The button stays visible but disabled while a save is running or the host is not connected, so
  // the edits can still be reverted.
  save_button_->setEnabled(!saving_ && connected);
  refreshing_ = false;
}

}  // namespace kova_host_ui
