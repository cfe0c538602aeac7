/*
 * Runs the setup window: a row of progress dots above one page at a time, chosen by the step of
 * the setup guide. Buttons don't switch pages themselves; they move the guide, whose signals lead
 * to show_step(), which drops the old page and builds the next. OnboardingPage gives the steps
 * their common frame of scroll area, button bar and shortcuts. The access step also saves to the
 * host, in a coroutine that may outlast the page that started it.
 */
#include "kova_host_ui/onboarding.hpp"

#include <QtCore/QPointer>
#include <QtCore/QVariantAnimation>
#include <QtCore/QtMath>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QShortcut>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QShowEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/buttons.hpp"
#include "kova_design/mascot.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/host_model.hpp"
#include "kova_host_kit/secret_bytes.hpp"
#include "kova_host_kit/setup_guide.hpp"
#include "kova_host_kit/platform/bundle.hpp"
#include "kova_host_ui/host_window.hpp"
#include "kova_host_ui/menu_header.hpp"
#include "kova_host_ui/onboarding_access.hpp"
#include "kova_host_ui/onboarding_add_to_list.hpp"
#include "kova_host_ui/onboarding_checklist.hpp"
#include "kova_host_ui/password_sheet.hpp"
#include "kova_host_ui/tab_order.hpp"
#include "kova_wire/names.hpp"

namespace kova_host_ui {

namespace lv1 = kova::local::v1;
using kova_host_kit::HostModel;
using kova_host_kit::SetupGuide;
using namespace kova_design;

namespace {

// Sets both the order of the cards and what offers() accepts. A daemon mode that isn't listed here
// selects no card at first.
constexpr lv1::AccessMode kChoices[] = {
    lv1::AccessMode::ACCESS_MODE_APPROVAL,
    lv1::AccessMode::ACCESS_MODE_APPROVAL_OR_UNATTENDED,
    lv1::AccessMode::ACCESS_MODE_UNATTENDED,
};

bool same(lv1::AccessMode a, lv1::AccessMode b) { return kova_wire::enum_number(a) == kova_wire::enum_number(b); }

// The parent may be null: OnboardingPage takes the button over when it builds its bar.
QAbstractButton* primary(const QString& title, QWidget* parent) {
  auto* b = new KovaButton(title, KovaButton::Style::primary, parent);
  b->setControlSize(ControlSize::large);
  return b;
}

// Callers make the text without a parent; the row adopts it here, so that hiding or deleting the
// row takes the symbol and the text along.
QWidget* symbol_label(const QString& symbol, KovaText* text, ColorToken color, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->addWidget(new SymbolView(symbol, 12, color, row));
  text->setParent(row);
  text->setWordWrap(true);
  h->addWidget(text, 1);
  return row;
}

// A free function and not a method, because the step can be destroyed while the save is awaited.
// The step comes as a QPointer and the other values by value, so they live in the coroutine; model
// and guide are references and must outlive the save.
QCoro::Task<void> run_access_save(QPointer<AccessStep> step, HostModel& model, SetupGuide& guide,
                                  lv1::AccessMode choice, std::shared_ptr<kova_host_kit::SecretBytes> password,
                                  std::function<void(const HostModel::AdminSaveResult&)> finish) {
  // Has to be read before the call below, which moves the pointer away.
  const bool sent_password = password != nullptr;
  const HostModel::AdminSaveResult result = co_await model.set_access(choice, std::move(password));
  // The guide is told before the step is checked, so a successful save is recorded even if the
  // page has gone in the meantime.
  if (result.kind == HostModel::AdminSaveResult::Kind::saved) {
    if (sent_password) guide.mark_password_set();
    guide.mark_access_chosen();
  }
  // The only check of the pointer: finish uses the step without testing it again, so it must not
  // be called from anywhere that skips this.
  if (step) finish(result);
}

}  // namespace

// ---- dots

ProgressDots::ProgressDots(int current, int count, QWidget* parent)
    : QWidget(parent), current_(current), count_(count) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  set_current(current);
}

// current counts from 0 while the spoken name counts from 1: with 4 pages, index 0 reads "Step 1
// of 4".
void ProgressDots::set_current(int current) {
  current_ = current;
  setAccessibleName(tr("Step %1 of %2").arg(current_ + 1).arg(count_));
  update();
}

// One capsule 22 wide, the others 8, and a gap of 8 between neighbours. With 4 dots that is 22 +
// 24 + 24 = 70, the same steps that paintEvent takes; change both together.
QSize ProgressDots::sizeHint() const { return {22 + (count_ - 1) * 8 + (count_ - 1) * 8, 8}; }

void ProgressDots::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  double x = 0;
  for (int i = 0; i < count_; ++i) {
    const double w = i == current_ ? 22 : 8;
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(x, 0, w, 8), 4, 4);
    // Steps already passed keep the accent colour, so the row fills up from the left; the wide
    // capsule alone marks the current one.
    p.fillPath(capsule, (i <= current_ ? Color::kovaAccent : Color::kovaBorder).resolve(this));
    x += w + 8;
  }
}

// ---- confetti

ConfettiBurst::Piece ConfettiBurst::piece(int i, int pieces) {
  // Spreads the pieces evenly round a circle, without chance, so that a burst looks the same each
  // time. Even pieces fly 96 out and are 10 high, odd ones 78 and 6; every third one takes the
  // success colour. Piece 0 of 14 ends at (96, 0), straight to the right. pieces must not be 0, as
  // it divides the angle.
  const double a = 2 * M_PI * i / pieces;
  const double r = i % 2 == 0 ? 96 : 78;
  return Piece{QSizeF(5, i % 2 == 0 ? 10 : 6), QPointF(r * std::cos(a), r * std::sin(a)), a + 2, i % 3 == 0};
}

ConfettiBurst::ConfettiBurst(int pieces, bool reduce_motion, QWidget* parent)
    : QWidget(parent), pieces_(pieces), reduce_motion_(reduce_motion), animation_(new QVariantAnimation(this)) {
  setFixedSize(200, 160);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleName({});
  // The value runs from 0 to 1.1 in 1100 ms with the default linear easing, so it can be read as
  // elapsed seconds. The easing of the motion is worked out in paintEvent. Changing one of the two
  // ends means changing the other, and the 1.1 there.
  animation_->setStartValue(0.0);
  animation_->setEndValue(1.1);
  animation_->setDuration(1100);
  connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { set_elapsed(v.toDouble()); });
}

bool ConfettiBurst::animating() const { return animation_->state() == QAbstractAnimation::Running; }

void ConfettiBurst::set_elapsed(double seconds) {
  elapsed_ = seconds;
  update();
}

// The flag given at construction can only add to the environment's setting: passing false follows
// the desktop, passing true keeps the burst still in any case.
bool ConfettiBurst::reduced() const { return reduce_motion_ || kova_design::environment(this).reduceMotion; }

bool ConfettiBurst::event(QEvent* event) {
  // Reduce motion turned on mid-burst: the pieces go at once.
  if (event->type() == kova_design::environmentChangeEvent() && reduced()) animation_->stop();
  return QWidget::event(event);
}

// Each show starts the burst from the beginning; stop() comes first because start() does nothing
// to an animation that is already running.
void ConfettiBurst::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (reduced()) return;
  burst_ = true;
  animation_->stop();
  animation_->start();
}

void ConfettiBurst::paintEvent(QPaintEvent*) {
  if (shown_pieces() == 0) return;
  // A burst that has faded out leaves nothing to draw (the mascot in front
  // of it repaints this area with every frame of its bob).
  if (burst_ && elapsed_ >= 1.1) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Out with an ease-out over 0.9 s; faded with an ease-in between 0.6 and 1.1 s.
  const double t = burst_ ? std::min(elapsed_ / 0.9, 1.0) : 0;
  // At 0.45 s t is 0.5 and move is 0.75, so the pieces have covered most of the way in half the
  // time. The fade works the other way round: at 0.85 s f is 0.5 and the opacity is still 0.75.
  const double move = 1 - (1 - t) * (1 - t);
  const double f = burst_ ? std::clamp((elapsed_ - 0.6) / 0.5, 0.0, 1.0) : 0;
  const double opacity = 1 - f * f;
  const QPointF centre = QRectF(rect()).center();
  for (int i = 0; i < pieces_; ++i) {
    const Piece piece = ConfettiBurst::piece(i, pieces_);
    const double a = 2 * M_PI * i / pieces_;
    p.save();
    p.setOpacity(opacity);
    // Moving before turning makes each piece spin about its own centre, as its rectangle is drawn
    // around the origin. The angles are in radians, while rotate() takes degrees.
    p.translate(centre + piece.offset * move);
    p.rotate(qRadiansToDegrees(a + 2 * move));
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(-piece.size.width() / 2, -piece.size.height() / 2), piece.size), 1.5, 1.5);
    p.fillPath(path, (piece.success ? Color::kovaSuccess : Color::kovaAccent).resolve(this));
    p.restore();
  }
}

// ---- page frame

OnboardingPage::OnboardingPage(SetupGuide& guide, std::function<void()> close, bool shows_later, bool centered,
                               QWidget* content, QAbstractButton* primary_button, QWidget* parent)
    : QWidget(parent), primary_(primary_button) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Not a stop of its own (it would show no focus): Tab brings each control
  // of a long page into view.
  scroll->setFocusPolicy(Qt::NoFocus);
  auto* holder = new QWidget(scroll);
  auto* inner = new QVBoxLayout(holder);
  inner->setContentsMargins(32, 16, 32, 16);
  inner->setSpacing(16);
  // The content takes the full width (its own rows centre themselves on a
  // centred page); a centred page also takes the full height, so that its
  // spacers centre it vertically.
  inner->addWidget(content, centered ? 1 : 0);
  if (!centered) inner->addStretch(1);
  scroll->setWidget(holder);
  v->addWidget(scroll, 1);

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(24, 0, 24, 24);
  bar->setSpacing(12);
  // The first step has nothing to go back to, so back_ gets no button there.
  if (!guide.is_first_step()) {
    auto* b = new QPushButton(tr("Back"), this);
    b->setFlat(true);
    b->setAutoDefault(false);
    b->setIcon(QIcon(symbolPixmap(QStringLiteral("chevron.left"), Color::kovaInk2.resolve(this), 14)));
    back_ = b;
    connect(b, &QPushButton::clicked, &guide, [&guide] { guide.go_back(); });
    bar->addWidget(b);
  }
  bar->addStretch(1);
  if (shows_later) {
    // The label is fixed when the page is built, but the click asks the guide again, so it acts on
    // the state at that moment. Only an unfinished setup is postponed; a finished one is just
    // closed.
    const bool finished = guide.is_finished();
    auto* b = new KovaButton(finished ? tr("Close") : tr("Later"), KovaButton::Style::secondary, this);
    b->setRole(ButtonRole::cancel);
    if (!finished) b->setToolTip(tr("Close and finish setup from the menu bar"));
    later_ = b;
    connect(b, &QAbstractButton::clicked, this, [&guide, close] {
      if (!guide.is_finished()) guide.postpone();
      close();
    });
    bar->addWidget(b);
  }
  // The button was made by the caller, perhaps without a parent. From here on the page owns it,
  // and it is deleted with the page.
  primary_->setParent(this);
  bar->addWidget(primary_);
  v->addLayout(bar);
  // Return presses the primary button; Escape is Later (or Close).
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
    // Return and the keypad's Enter are different keys to Qt, so each needs its own shortcut. The
    // one on a hidden page doesn't fire, which matters in show_step(), where old and new page
    // exist together for a moment.
    auto* shortcut = new QShortcut(QKeySequence(key), this);
    connect(shortcut, &QShortcut::activated, primary_, [this] {
      if (primary_->isEnabled()) primary_->click();
    });
  }
  // A page without Later gets no Escape shortcut either.
  if (later_ != nullptr) {
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, later_, [this] { later_->click(); });
  }
}

// ---- access step

bool AccessStep::can_continue(bool connected, bool admits, bool keeps_existing, bool saving,
                              const kova_host_kit::PasswordCheck& check) {
  // The typed password matters only when it is about to be sent: the host is connected, the mode
  // admits by password and no earlier password is kept. Then it must be long enough, not too long,
  // and equal in both fields. In the other cases, being disconnected among them, only a running
  // save holds the user back.
  if (connected && admits && !keeps_existing) {
    return !saving && check.strength != kova_host_kit::PasswordCheck::Strength::tooShort && check.matches &&
           !check.tooLong;
  }
  return !saving;
}

AccessStep::AccessStep(HostModel& model, SetupGuide& guide, std::function<void()> close, QWidget* parent)
    : QWidget(parent), model_(model), guide_(guide) {
  auto* content = new QWidget(this);
  auto* v = new QVBoxLayout(content);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(16);
  v->addWidget(new KovaText(tr("How do people connect?"), Font::kovaTitle2Semibold(), Color::kovaInk, content));
  auto* cards = new QVBoxLayout;
  cards->setSpacing(8);
  for (auto mode : kChoices) {
    auto* card = new AccessChoiceCard(mode, false, true, content);
    connect(card, &QAbstractButton::clicked, this, [this, mode] { select(mode); });
    cards_.push_back(card);
    cards->addWidget(card);
  }
  v->addLayout(cards);
  fields_ = new PasswordFields(content);
  v->addWidget(fields_);
  // Says why the password fields are missing while the host is away; refresh() never shows the two
  // together.
  not_running_ = symbol_label(QStringLiteral("exclamationmark.triangle"),
                              new KovaText(tr("Orvane Kova Host isn\u2019t running yet. You can choose this later in "
                                              "Settings."),
                                           Font::kovaCaption(), Color::kovaWarning),
                              Color::kovaWarning, content);
  v->addWidget(not_running_);
  error_ = new KovaText({}, Font::kovaCaption(), Color::kovaDanger);
  error_row_ = symbol_label(QStringLiteral("xmark.octagon"), error_, Color::kovaDanger, content);
  error_row_->setVisible(false);
  v->addWidget(error_row_);

  auto* button = primary(tr("Continue"), this);
  page_ = new OnboardingPage(guide_, std::move(close), true, false, content, button, this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(page_);
  connect(button, &QAbstractButton::clicked, this, &AccessStep::continue_tapped);
  connect(fields_, &PasswordFields::edited, this, &AccessStep::refresh);
  // Submitting from a field doesn't pass through the button, whose disabled state would stop a bad
  // password. The same rule is therefore asked here, since continue_tapped() checks only for a
  // running save.
  connect(fields_, &PasswordFields::submitted, this, [this] {
    if (can_continue()) continue_tapped();
  });
  connect(&model_, &HostModel::changed, this, [this](HostModel::Property p) {
    if (p == HostModel::Property::connection || p == HostModel::Property::settings) refresh();
  });
  connect(&guide_, &SetupGuide::password_set_changed, this, &AccessStep::refresh);
  // Shown: start from the daemon's mode when it is one of the offered.
  if (offers(model_.settings().access_mode())) choice_ = model_.settings().access_mode();
  refresh();
}

bool AccessStep::offers(lv1::AccessMode mode) const {
  return std::any_of(std::begin(kChoices), std::end(kChoices), [mode](auto c) { return same(c, mode); });
}

// Both fields must be empty: a single character in either means that a new password is being
// typed, and then the full check applies. With none set yet, empty fields don't count as keeping
// one.
bool AccessStep::keeps_existing_password() const {
  return guide_.password_set() && fields_->password()->text().isEmpty() && fields_->confirmation()->text().isEmpty();
}

bool AccessStep::can_continue() const {
  return can_continue(model_.connection().kind == HostModel::Connection::Kind::connected,
                      admits_by_password(choice_), keeps_existing_password(), saving_, fields_->check());
}

// isHidden() looks at the row's own flag, so the message is reported even while the window around
// it isn't shown.
QString AccessStep::error() const { return error_row_->isHidden() ? QString() : error_->text(); }

// touched_ tells a deliberate choice from the initial one, and continue_tapped() depends on it
// when the daemon's mode isn't among the cards. An error from an earlier save no longer fits the
// new choice and is taken away.
void AccessStep::select(lv1::AccessMode mode) {
  choice_ = mode;
  touched_ = true;
  error_row_->setVisible(false);
  refresh();
}

// Derives the look of the page from the model, the choice and the fields, so it is called after a
// change to any of them. It leaves the error row alone: those who start or end a save decide about
// that.
void AccessStep::refresh() {
  const bool connected = model_.connection().kind == HostModel::Connection::Kind::connected;
  for (auto* card : cards_) card->set_selected(same(card->mode(), choice_));
  fields_->setVisible(connected && admits_by_password(choice_));
  not_running_->setVisible(!connected);
  page_->primary_button()->setText(tr("Continue"));
  page_->primary_button()->setEnabled(can_continue());
}

// Settles the cases that need no save first, then sends what is left. A save happens when the mode
// differs from the daemon's or when a new password was typed, even if the mode stays the same.
void AccessStep::continue_tapped() {
  if (saving_) return;
  const auto current = model_.settings().access_mode();
  // Nothing can be saved without the host, so the guide moves on, but the access isn't marked as
  // chosen.
  if (model_.connection().kind != HostModel::Connection::Kind::connected) {
    guide_.advance();
    return;
  }
  // The daemon has a mode that no card shows and the user picked none. Going on keeps that mode
  // instead of overwriting it with the initial choice_, and counts as having chosen.
  if (!touched_ && !offers(current)) {
    guide_.mark_access_chosen();
    guide_.advance();
    return;
  }
  // Stays null when the mode needs no password or the existing one is kept; run_access_save() then
  // doesn't mark a password as set.
  std::shared_ptr<kova_host_kit::SecretBytes> password;
  if (admits_by_password(choice_) && !keeps_existing_password()) {
    const QByteArray typed = fields_->password()->text().toUtf8();
    password = kova_host_kit::SecretBytes::make(std::string_view(typed.constData(), static_cast<std::size_t>(typed.size())));
    // Overwrites the UTF-8 bytes made for this call before the array is released. The text in the
    // fields is left until the save succeeds, so a failed one can be tried again without typing it
    // anew.
    kova_host_kit::wipe_memory(const_cast<char*>(typed.constData()), static_cast<std::size_t>(typed.size()));
  } else if (same(choice_, current)) {
    guide_.mark_access_chosen();
    guide_.advance();
    return;
  }
  // Set before refresh(), which then disables the button; the test at the top of this method stops
  // a second save by any other route.
  saving_ = true;
  error_row_->setVisible(false);
  refresh();
  QPointer<AccessStep> self(this);
  auto finish = [self](const HostModel::AdminSaveResult& result) {
    self->saving_ = false;
    switch (result.kind) {
      case HostModel::AdminSaveResult::Kind::saved:
        // The fields are wiped while the page is still the current one, and the return skips the
        // refresh() below, which has no use on a page that has been replaced.
        self->fields_->wipe();
        self->guide_.advance();  // replaces this page
        return;
      case HostModel::AdminSaveResult::Kind::failed:
        self->error_->setText(QString::fromStdString(result.text));
        self->error_row_->setVisible(true);
        break;
      case HostModel::AdminSaveResult::Kind::notConnected:
        self->error_->setText(tr("Orvane Kova Host isn\u2019t running. Try again in a moment."));
        self->error_row_->setVisible(true);
        break;
    }
    self->refresh();
  };
  // The coroutine goes on after task leaves the scope. It gets choice_ by value, so picking
  // another card during the save doesn't change what is being sent.
  auto task = run_access_save(self, model_, guide_, choice_, std::move(password), std::move(finish));
}

// ---- root

OnboardingView::OnboardingView(HostModel& model, SetupGuide& guide, std::function<void()> close, QWidget* parent)
    : QWidget(parent),
      model_(model),
      guide_(guide),
      close_(std::move(close)),
      dots_(new ProgressDots(0, kPageCount, this)),
      layout_(new QVBoxLayout(this)) {
  setWindowTitle(tr("Set Up Orvane Kova Host"));
  setFixedSize(560, 520);
  setAutoFillBackground(true);
  paint_background();
  layout_->setContentsMargins(0, 24, 0, 0);
  layout_->setSpacing(0);
  layout_->addWidget(dots_, 0, Qt::AlignHCenter);
  // Finishing or reopening can change the buttons of a page without changing the step, so both
  // signals rebuild it. The call at the end makes the first page, as no signal has come yet.
  connect(&guide_, &SetupGuide::step_changed, this, &OnboardingView::show_step);
  connect(&guide_, &SetupGuide::finished_changed, this, &OnboardingView::show_step);
  show_step();
}

// The access step wraps its frame in a widget of its own, while the other steps are the frame
// themselves. Both casts give null for a null page_.
OnboardingPage* OnboardingView::current_frame() const {
  if (auto* access = qobject_cast<AccessStep*>(page_)) return access->page();
  return qobject_cast<OnboardingPage*>(page_);
}

bool OnboardingView::event(QEvent* event) {
  // The window may open before the desktop's appearance is known (the
  // settings portal answers later): the background follows each change, as
  // the pages on it do.
  if (event->type() == kova_design::environmentChangeEvent()) paint_background();
  return QWidget::event(event);
}

// A palette holds a finished colour, not the token, so it has to be resolved again whenever the
// appearance changes.
void OnboardingView::paint_background() {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Color::kovaBackground.resolve(this));
  setPalette(pal);
}

void OnboardingView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A spontaneous show comes from the window system, as when a minimised window is restored. Only
  // a show made by the program counts as opening the setup again.
  if (!event->spontaneous()) guide_.reopen();
}

bool OnboardingView::focusNextPrevChild(bool next) {
  // The pages rebuild parts of themselves, and the primary button is made
  // before the bar it sits in.
  return focus_next_stop(drawn_tab_stops(this), next);
}

void OnboardingView::show_step() {
  // A key that turned the page leaves the focus on the new page: on the
  // control of the same name, else on its first.
  QString focused;
  bool had_focus = false;
  if (page_ != nullptr) {
    // With no focus widget at all, isAncestorOf() gets null and answers false, so a page turned
    // without focus leaves the new page without it too.
    had_focus = page_->isAncestorOf(QApplication::focusWidget());
    focused = focused_name(page_);
    // Hiding a widget that holds the focus makes Qt pass it on to some other control, so it is
    // given up first.
    if (had_focus) QApplication::focusWidget()->clearFocus();
    page_->hide();
    // The page must not be deleted on the spot: often it is a click on its own button that led
    // here, and that handler still has to return. Hiding it at once also silences its shortcuts
    // until then.
    page_->deleteLater();
  }
  // The step's number is used as the dot's index, so the order of the steps in the enum must be
  // the order of the pages.
  const int index = static_cast<int>(guide_.step());
  dots_->set_current(index);
  switch (guide_.step()) {
    case SetupGuide::Step::welcome: {
      // Made without a parent: the layout in OnboardingPage adopts the content, and it goes when
      // the page goes.
      auto* content = new QWidget;
      auto* v = new QVBoxLayout(content);
      v->setContentsMargins(0, 0, 0, 0);
      v->setSpacing(16);
      v->addStretch(1);
      auto* mascot = new MascotView(Mascot::waving, 160, false, content);
      mascot->setObjectName(QStringLiteral("welcome.mascot"));
      v->addWidget(mascot, 0, Qt::AlignHCenter);
      auto* title = new KovaText(tr("Let your devices reach this Mac"), Font::kovaLargeTitleBold(), Color::kovaInk,
                                 content);
      title->setObjectName(QStringLiteral("welcome.title"));
      title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
      title->setWordWrap(true);
      title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
      v->addWidget(title);
      v->addStretch(1);
      auto* b = primary(tr("Get started"), nullptr);
      connect(b, &QAbstractButton::clicked, &guide_, [this] { guide_.advance(); });
      page_ = new OnboardingPage(guide_, close_, true, true, content, b, this);
      break;
    }
    case SetupGuide::Step::access:
      page_ = new AccessStep(model_, guide_, close_, this);
      break;
    case SetupGuide::Step::permissions: {
      auto* content = new QWidget;
      auto* v = new QVBoxLayout(content);
      v->setContentsMargins(0, 0, 0, 0);
      v->setSpacing(16);
      v->addWidget(new KovaText(tr("Turn on what viewers need"), Font::kovaTitle2Semibold(), Color::kovaInk, content));
      v->addWidget(new PermissionChecklist(model_, true, log_pane, content));
      v->addWidget(new AddToListHelp(QString::fromStdString(kova_host_kit::platform::make_bundle()->info().path),
                                     reveal_in_file_manager, false, content));  // follows reduce motion
      auto* b = primary(tr("Continue"), nullptr);
      connect(b, &QAbstractButton::clicked, &guide_, [this] { guide_.advance(); });
      // Continue opens only when no permission is missing, while Later remains as the way out
      // until then. The connection is tied to the button, so it ends when the page is deleted and
      // b can't be used after that.
      auto update = [this, b] { b->setEnabled(model_.missing_permissions().empty()); };
      connect(&model_, &HostModel::changed, b, [update](HostModel::Property p) {
        if (p == HostModel::Property::osPermissions) update();
      });
      update();
      page_ = new OnboardingPage(guide_, close_, true, false, content, b, this);
      break;
    }
    case SetupGuide::Step::done: {
      auto* content = new QWidget;
      auto* v = new QVBoxLayout(content);
      v->addStretch(1);
      {
        // The confetti behind the mascot, both centred on the same point (a
        // stacked layout would put the fixed-size mascot in its corner).
        auto* layered = new QWidget(content);
        layered->setFixedSize(200, 160);
        // Not forced still: it follows the window's reduce motion.
        auto* confetti = new ConfettiBurst(14, false, layered);
        confetti->setGeometry(layered->rect());
        auto* mascot = new MascotView(Mascot::celebrating, 120, false, layered);
        // Placed by hand, the view takes the room its bob needs above and
        // below the square, or the top of the bounce would be cut off.
        const int room = MascotView::bobRoom(Mascot::celebrating);
        // Grows the view equally at both ends, so the mascot keeps its place in the middle. The
        // next line centres the enlarged view, and would be off if it ran before the resize.
        mascot->setFixedSize(mascot->width(), mascot->height() + 2 * room);
        mascot->move((layered->width() - mascot->width()) / 2, (layered->height() - mascot->height()) / 2);
        mascot->setObjectName(QStringLiteral("done.mascot"));
        mascot->raise();
        v->addWidget(layered, 0, Qt::AlignHCenter);
      }
      auto* title = new KovaText(tr("You\u2019re all set"), Font::kovaTitle2Semibold(), Color::kovaInk, content);
      title->setAlignment(Qt::AlignHCenter);
      v->addWidget(title);
      // An empty ID leaves out the badge and changes the hint, so that nobody is told to enter an
      // ID that isn't shown.
      const QString id = QString::fromStdString(model_.kova_id());
      if (!id.isEmpty()) {
        auto* badge = new KovaIDBadge(model_, model_.kova_id(),
                                      [](const std::string& bare) {
                                        // The badge announces the copy itself.
                                        if (auto* clipboard = QGuiApplication::clipboard())
                                          clipboard->setText(QString::fromStdString(bare));
                                      },
                                      true, content);
        v->addWidget(badge, 0, Qt::AlignHCenter);
      }
      auto* hint = new KovaText(id.isEmpty() ? tr("Your Kova ID appears once Orvane Kova Host is online.")
                                             : tr("Open Orvane Kova on another device and enter this ID."),
                                Font::kovaSubheadline(), Color::kovaInk2, content);
      hint->setAlignment(Qt::AlignHCenter);
      hint->setWordWrap(true);
      v->addWidget(hint);
      v->addStretch(1);
      auto* b = primary(tr("Done"), nullptr);
      // finish() may lead back to show_step() and replace this page during the click. close_
      // belongs to the view and not to the page, so it can still be called afterwards.
      connect(b, &QAbstractButton::clicked, &guide_, [this] {
        guide_.finish();
        close_();
      });
      page_ = new OnboardingPage(guide_, close_, false, true, content, b, this);
      break;
    }
  }
  layout_->addWidget(page_, 1);
  // A child made after its parent was shown stays hidden until it is shown itself, and only a
  // visible control can take the focus below.
  page_->show();
  if (had_focus) {
    focus_named(page_, focused);
    if (!page_->isAncestorOf(QApplication::focusWidget())) focus_next_stop(drawn_tab_stops(page_), true);
  }
}

}  // namespace kova_host_ui
