/*
 * Lets the person at the host set a password, with a live strength rating and a matching second
 * entry. Each edit runs PasswordFields::update_row() and then the edited signal, which makes the
 * sheet decide again whether Save is enabled. Saving copies the typed text into a SecretBytes,
 * hands it to the model in a coroutine, and returns to the sheet through a finish callback if the
 * sheet still exists. The flag saving_ blocks a second save while one runs. Typed text is
 * overwritten in memory when the sheet is saved or cancelled, and temporary UTF-8 copies are
 * overwritten when they go out of scope.
 */
#include "kova_host_ui/password_sheet.hpp"

#include <QtCore/QPointer>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/buttons.hpp"
#include "kova_design/fields.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/secret_bytes.hpp"
#include "kova_host_kit/setup_guide.hpp"

namespace kova_host_ui {

using kova_host_kit::HostModel;
using kova_host_kit::PasswordCheck;
using kova_host_kit::SecretBytes;
using kova_host_kit::wipe_memory;
using namespace kova_design;

namespace {

// The UTF-8 bytes of a field's text, wiped when they go.
class FieldBytes {
 public:
  // toUtf8() builds a new array, so these bytes are a second copy of the password beside the
  // UTF-16 text in the field. That copy is what the destructor wipes; the field's own text is left
  // to wipe_field().
  explicit FieldBytes(const QLineEdit* field) : bytes_(field->text().toUtf8()) {}
  // A copied QByteArray shares its buffer. With two owners, the data() call in the destructor
  // would detach first and wipe a fresh duplicate, leaving the real bytes in memory.
  FieldBytes(const FieldBytes&) = delete;
  FieldBytes& operator=(const FieldBytes&) = delete;
  ~FieldBytes() {
    if (!bytes_.isEmpty()) wipe_memory(bytes_.data(), static_cast<std::size_t>(bytes_.size()));
  }
  // The view points into bytes_ and is valid only while this object lives.
  std::string_view view() const { return {bytes_.constData(), static_cast<std::size_t>(bytes_.size())}; }

 private:
  QByteArray bytes_;
};

// Builds both password entries with the same settings. The label is what assistive tools announce,
// while the prompt is only the placeholder shown in an empty field.
QLineEdit* secure_field(const QString& label, const QString& prompt, QWidget* parent) {
  auto* e = new QLineEdit(parent);
  e->setEchoMode(QLineEdit::Password);
  e->setPlaceholderText(prompt);
  e->setAccessibleName(label);
  // Nothing the platform could keep: no drag out, no completion.
  e->setDragEnabled(false);
  e->setContextMenuPolicy(Qt::NoContextMenu);
  return e;
}

// The switch has no default, so a compiler can warn when a new strength is added. tooShort leaves
// it and takes the same colour as an unfilled meter segment.
ColorToken strength_color(PasswordCheck::Strength s) {
  switch (s) {
    case PasswordCheck::Strength::weak: return Color::kovaWarning;
    case PasswordCheck::Strength::fair: return Color::kovaAccent;
    case PasswordCheck::Strength::strong: return Color::kovaSuccess;
    case PasswordCheck::Strength::tooShort: break;
  }
  return Color::kovaSurface2;
}

// Sheet, secret and callback are taken by value because a coroutine keeps its value parameters in
// its own frame across the wait. The model and the guide are references and must outlive the save.
QCoro::Task<void> run_password_save(QPointer<SetPasswordSheet> sheet, HostModel& model,
                                    kova_host_kit::SetupGuide& guide, std::shared_ptr<SecretBytes> secret,
                                    std::function<void(const HostModel::AdminSaveResult&)> finish) {
  const HostModel::AdminSaveResult result = co_await model.set_access(std::nullopt, std::move(secret));
  // A save handed to the model still counts when the sheet was closed.
  if (result.kind == HostModel::AdminSaveResult::Kind::saved) guide.mark_password_set();
  // The finish callback uses the sheet without testing it, so this check has to come before the
  // call.
  if (sheet) finish(result);
}

}  // namespace

// Overwrites the characters of a field before letting go of them. Simply clearing the field would
// free the buffer with the password still in it.
void wipe_field(QLineEdit* field) {
  QString text = field->text();  // shares the field's storage
  // Text set from a literal stays in the program's read-only data, where
  // nothing typed lies and nothing may be written.
  const bool allocated = text.data_ptr().d_ptr() != nullptr;
  // Not detached means the buffer is shared, here with the field itself, so writing through
  // constData() reaches the field's own characters. A plain data() call would detach first and
  // wipe only a new copy.
  if (!text.isEmpty() && allocated && !text.isDetached()) {
    // Overwrite in place, where the field keeps it.
    wipe_memory(const_cast<QChar*>(text.constData()), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  } else if (!text.isEmpty() && allocated) {
    // Here this string is the only owner of its buffer, so data() gives that buffer without
    // copying it.
    wipe_memory(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
  }
  // Gives up the extra reference before the field replaces its text.
  text = QString();
  // setText drops the field's undo history along with the text.
  field->setText(QString());
}

// Compares the two entries as UTF-8 bytes. Both temporary copies are wiped on return, after the
// result has been built.
PasswordCheck check_fields(const QLineEdit* password, const QLineEdit* confirmation) {
  const FieldBytes p(password);
  const FieldBytes c(confirmation);
  return PasswordCheck(p.view(), c.view());
}

// ---- meter

StrengthMeter::StrengthMeter(PasswordCheck::Strength strength, QWidget* parent)
    : QWidget(parent), strength_(strength) {
  // The meter has no spoken name of its own; update_row() puts the hint's words on the row around
  // it instead.
  setAccessibleName({});
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StrengthMeter::set_strength(PasswordCheck::Strength strength) {
  if (strength_ == strength) return;
  strength_ = strength;
  update();
}

// Three segments of 22 with two gaps of 2 make 70 by 5. paintEvent() uses the same figures, so
// change both together.
QSize StrengthMeter::sizeHint() const { return {3 * 22 + 2 * 2, 5}; }

void StrengthMeter::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor stroke = Color::kovaStroke.resolve(this);
  // The half-point outline is one device pixel wide, drawn whole: at one
  // pixel a point, a half-pixel line would be smeared to a faint blur.
  const double inset = 0.5 / devicePixelRatioF();
  for (int i = 0; i < 3; ++i) {
    // Segments start at 0, 24 and 48, which is 22 plus the gap of 2, and the last one ends at 70.
    // At a pixel ratio of 2 the inset is 0.25, so the outline's rectangle is 21.5 wide and 4.5
    // high.
    const QRectF r(i * 24 + inset, inset, 22 - 2 * inset, 5 - 2 * inset);
    QPainterPath capsule;
    capsule.addRoundedRect(r, 2.5, 2.5);
    const bool filled = i < filled_segments();
    p.fillPath(capsule, (filled ? strength_color(strength_) : Color::kovaSurface2).resolve(this));
    // A pen of width 0 is cosmetic: it stays one device pixel wide at any scale.
    p.setPen(QPen(stroke, 0));
    p.drawPath(capsule);
  }
}

// ---- fields

PasswordFields::PasswordFields(QWidget* parent)
    : QWidget(parent),
      password_(secure_field(tr("Password"), tr("Password (8+ characters)"), this)),
      confirmation_(secure_field(tr("Confirm"), tr("Confirm password"), this)),
      row_(new QWidget(this)),
      meter_(new StrengthMeter(PasswordCheck::Strength::tooShort, row_)),
      hint_(new KovaText({}, Font::kovaCaption(), Color::kovaInk2, row_)) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);
  v->addWidget(kovaField(password_, 10, this));
  v->addWidget(kovaField(confirmation_, 10, this));
  auto* h = new QHBoxLayout(row_);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  h->addWidget(meter_);
  h->addWidget(hint_, 1);
  v->addWidget(row_);
  // The row is brought up to date before edited goes out, so a listener that reads hint() gets the
  // text for the new entry.
  connect(password_, &QLineEdit::textChanged, this, [this] {
    update_row();
    Q_EMIT edited();
  });
  connect(confirmation_, &QLineEdit::textChanged, this, [this] {
    update_row();
    Q_EMIT edited();
  });
  // Return submits from the confirmation only; in the first field it is not connected to anything
  // here.
  connect(confirmation_, &QLineEdit::returnPressed, this, &PasswordFields::submitted);
  update_row();
}

// The order of the tests decides which of several problems is named. Too long comes first, and a
// mismatch is mentioned only once the confirmation has text and the password is long enough. A
// password rated tooShort with a different confirmation therefore still reads "At least 8
// characters".
QString PasswordFields::hint_for(const PasswordCheck& check, bool confirmation_empty) {
  if (check.tooLong) return tr("Too long");
  if (!confirmation_empty && !check.matches && check.strength != PasswordCheck::Strength::tooShort) {
    return tr("Passwords don\u2019t match");
  }
  switch (check.strength) {
    case PasswordCheck::Strength::tooShort: return tr("At least 8 characters");
    case PasswordCheck::Strength::weak: return tr("Weak: add length or symbols");
    case PasswordCheck::Strength::fair: return tr("Fair");
    case PasswordCheck::Strength::strong: return tr("Strong");
  }
  return {};
}

QString PasswordFields::hint() const { return hint_->text(); }

void PasswordFields::update_row() {
  const bool typed = !password_->text().isEmpty();
  // Visibility depends on the password alone. When it is empty the method stops here, and the
  // hidden meter and hint keep their last values.
  row_->setVisible(typed);
  if (!typed) return;
  const PasswordCheck c = check();
  meter_->set_strength(c.strength);
  hint_->setText(hint_for(c, confirmation_->text().isEmpty()));
  row_->setAccessibleName(hint_->text());
}

// Clearing a field that had text emits textChanged, so a wipe also hides the strength row and
// sends edited.
void PasswordFields::wipe() {
  wipe_field(password_);
  wipe_field(confirmation_);
}

// ---- sheet

SetPasswordSheet::SetPasswordSheet(HostModel& model, kova_host_kit::SetupGuide& guide, QWidget* parent)
    : QDialog(parent), model_(model), guide_(guide), fields_(new PasswordFields(this)) {
  setWindowModality(Qt::WindowModal);
  setFixedWidth(400);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(24, 24, 24, 24);
  v->setSpacing(16);
  v->addWidget(new KovaText(tr("Password for unattended access"), Font::kovaTitle2Semibold(), Color::kovaInk, this));
  v->addWidget(fields_);
  error_row_ = new QWidget(this);
  {
    auto* h = new QHBoxLayout(error_row_);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(new SymbolView(QStringLiteral("xmark.octagon"), 12, Color::kovaDanger, error_row_));
    error_ = new KovaText({}, Font::kovaCaption(), Color::kovaDanger, error_row_);
    error_->setWordWrap(true);
    h->addWidget(error_, 1);
  }
  error_row_->setVisible(false);
  v->addWidget(error_row_);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* cancel = new KovaButton(tr("Cancel"), KovaButton::Style::secondary, this);
  cancel->setRole(ButtonRole::cancel);
  auto* save = new KovaButton(tr("Save"), KovaButton::Style::primary, this);
  cancel_ = cancel;
  save_ = save;
  row->addWidget(cancel);
  row->addWidget(save);
  v->addLayout(row);
  connect(cancel, &QAbstractButton::clicked, this, &SetPasswordSheet::reject);
  connect(save, &QAbstractButton::clicked, this, &SetPasswordSheet::save);
  connect(fields_, &PasswordFields::edited, this, &SetPasswordSheet::update_save);
  // Return reaches save() without passing through the Save button, so a disabled button does not
  // stop it; save() repeats the checks itself.
  connect(fields_, &PasswordFields::submitted, this, &SetPasswordSheet::save);
  update_save();
}

void SetPasswordSheet::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Color::kovaSurface.resolve(this));
}

// isVisibleTo() asks whether the row would show if the sheet did, so the error can be read even
// while the sheet is not on screen.
QString SetPasswordSheet::error() const { return error_row_->isVisibleTo(this) ? error_->text() : QString(); }

void SetPasswordSheet::update_save() { save_->setEnabled(!saving_ && fields_->check().is_acceptable()); }

void SetPasswordSheet::show_error(const QString& text) {
  error_->setText(text);
  error_row_->setVisible(!text.isEmpty());
}

// The password goes out once per call. On success the sheet wipes its fields and closes; on
// failure it keeps the entries, shows the reason and enables Save again, so the person can retry
// without typing.
void SetPasswordSheet::save() {
  if (saving_ || !fields_->check().is_acceptable()) return;
  saving_ = true;
  show_error({});
  update_save();
  std::shared_ptr<SecretBytes> secret;
  {
    // The inner block ends the life of the UTF-8 bytes, and so wipes them, before the save starts.
    const FieldBytes typed(fields_->password());
    secret = SecretBytes::make(typed.view());
  }
  QPointer<SetPasswordSheet> self(this);
  auto finish = [self](const HostModel::AdminSaveResult& result) {
    // Must be reset before update_save() below, which keeps the button disabled while a save is
    // running.
    self->saving_ = false;
    switch (result.kind) {
      case HostModel::AdminSaveResult::Kind::saved:
        self->fields_->wipe();
        self->accept();
        return;
      case HostModel::AdminSaveResult::Kind::failed:
        self->show_error(QString::fromStdString(result.text));
        break;
      case HostModel::AdminSaveResult::Kind::notConnected:
        self->show_error(tr("Orvane Kova Host isn\u2019t running. Try again in a moment."));
        break;
    }
    self->update_save();
  };
  // The task object is dropped when this method returns, while the coroutine carries on and
  // reports through finish.
  auto task = run_password_save(self, model_, guide_, std::move(secret), std::move(finish));
}

// Cancel, Escape and closing the window all arrive here, so each of them wipes the entries. A save
// already handed to the model is not withdrawn.
void SetPasswordSheet::reject() {
  fields_->wipe();
  QDialog::reject();
}

}  // namespace kova_host_ui
