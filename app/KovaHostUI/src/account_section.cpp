/*
 * Shows one shared account as either a sign-in button or usage rows with a sign-out button, with
 * an error line below. The account's change signals lead to a single refresh that reads the whole
 * state again, so the widgets keep no account state of their own. Clicks only start an action; its
 * outcome comes back through those signals. While the section is shown, a chain of timers on the
 * given clock asks for new usage figures, and hiding or destroying the section ends the chain.
 */
#include "kova_host_ui/account_section.hpp"

#include <QtCore/QPointer>
#include <QtGui/QShowEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "kova/local/v1/local.kova.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/account/host_account.hpp"
#include "kova_host_kit/platform/clocks.hpp"

namespace kova_host_ui {

using kova_host_kit::account::HostAccount;
using namespace kova_design;

namespace {

// Moves `value` from its first parent into the new row, which owns it from then on; the caller's
// pointer stays good for later text changes. The stretch of 1 on the title takes the spare width
// and so pushes the value to the far edge.
QWidget* titled_value(const QString& title, KovaText* value, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->addWidget(new KovaText(title, Font::kovaBody(), Color::kovaInk, row), 1);
  value->setParent(row);
  h->addWidget(value);
  return row;
}

}  // namespace

// ---- usage rows

UsageRows::UsageRows(QWidget* parent)
    : QWidget(parent),
      month_(new KovaText({}, Font::kovaBody(), Color::kovaInk2, this)),
      bar_(new QProgressBar(this)),
      speed_(new KovaText({}, Font::kovaBody(), Color::kovaInk2, this)),
      resets_(new KovaText({}, Font::kovaCaption(), Color::kovaInk2, this)) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  auto* month = new QVBoxLayout;
  month->setSpacing(4);
  month->addWidget(titled_value(tr("This month"), month_, this));
  // The bar counts in thousandths: a fraction of 0.25 is set as 250.
  bar_->setRange(0, 1000);
  bar_->setTextVisible(false);
  bar_->setAccessibleName({});
  month->addWidget(bar_);
  v->addLayout(month);
  v->addWidget(titled_value(tr("Relay speed"), speed_, this));
  v->addWidget(resets_);
}

void UsageRows::set_summary(const kova_host_kit::account::UsageSummary& summary) {
  month_->setText(summary.month);
  speed_->setText(summary.speed);
  bar_->setVisible(summary.fraction.has_value());
  if (summary.fraction) {
    // Only the bar's value is clamped; the warning looks at the raw fraction. A fraction of 1.2
    // fills the bar at 1000 and warns, while 0.9996 gives 999 and does not.
    const double f = std::clamp(*summary.fraction, 0.0, 1.0);
    bar_->setValue(static_cast<int>(f * 1000));
    warns_ = *summary.fraction >= 1.0;
    // The colour is set on both outcomes, so a bar that once warned goes back to the application's
    // highlight when the fraction drops below 1.
    QPalette pal = bar_->palette();
    pal.setColor(QPalette::Highlight,
                 warns_ ? Color::kovaWarning.resolve(this) : QApplication::palette().color(QPalette::Highlight));
    bar_->setPalette(pal);
  } else {
    // Without a fraction the bar is hidden, and a warning left from an earlier summary must not
    // outlive it.
    warns_ = false;
  }
  resets_->setVisible(summary.resets.has_value());
  resets_->setText(summary.resets.value_or(QString()));
}

QString UsageRows::month() const { return month_->text(); }
QString UsageRows::speed() const { return speed_->text(); }

// ---- section

AccountSection::AccountSection(std::shared_ptr<HostAccount> account, SignIn sign_in,
                               kova_host_kit::platform::ContinuousClock& clock, QWidget* parent)
    : QWidget(parent), account_(std::move(account)), sign_in_action_(std::move(sign_in)), clock_(clock) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->addWidget(new KovaText(tr("Account"), Font::kovaHeadline(), Color::kovaInk, this));

  signed_out_ = new QWidget(this);
  {
    auto* box = new QVBoxLayout(signed_out_);
    box->setContentsMargins(0, 0, 0, 0);
    auto* b = new QPushButton(tr("Sign in with Apple"), signed_out_);
    // Keeps Return in an enclosing dialog from pressing this button by default.
    b->setAutoDefault(false);
    b->setMaximumWidth(260);
    b->setFixedHeight(32);
    sign_in_ = b;
    box->addWidget(b);
    start_caption_ = new KovaText(tr("Start or update Kova Host to sign in."), Font::kovaCaption(), Color::kovaInk2,
                                  signed_out_);
    box->addWidget(start_caption_);
  }
  v->addWidget(signed_out_);

  signed_in_ = new QWidget(this);
  {
    auto* box = new QVBoxLayout(signed_in_);
    box->setContentsMargins(0, 0, 0, 0);
    usage_ = new UsageRows(signed_in_);
    box->addWidget(usage_);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* b = new QPushButton(tr("Sign Out"), signed_in_);
    b->setAutoDefault(false);
    sign_out_ = b;
    row->addWidget(b);
    box->addLayout(row);
  }
  v->addWidget(signed_in_);

  error_ = new KovaText({}, Font::kovaCaption(), Color::kovaDanger, this);
  error_->setWordWrap(true);
  v->addWidget(error_);

  // The action may be empty, in which case a click does nothing.
  connect(sign_in_, &QAbstractButton::clicked, this, [this] {
    if (sign_in_action_) sign_in_action_();
  });
  connect(sign_out_, &QAbstractButton::clicked, this, [this] {
    auto task = account_->sign_out();  // runs on; the account reports through its properties
  });
  // The signals share one signature, which is what lets a single loop connect them. With `this` as
  // the receiver the connections end with the section, although the shared account may live on.
  for (auto signal : {&HostAccount::phaseChanged, &HostAccount::busyChanged, &HostAccount::errorChanged,
                      &HostAccount::usageChanged, &HostAccount::sessionChanged, &HostAccount::accountChanged}) {
    connect(account_.get(), signal, this, &AccountSection::refresh);
  }
  // No signal has arrived yet, so the first state is read by hand.
  refresh();
}

AccountSection::~AccountSection() { stop_refreshing(); }

// Reads the account afresh on each call, so it can run at any time and in any order of signals.
void AccountSection::refresh() {
  const bool signed_in = account_->phase() == HostAccount::Phase::SignedIn;
  signed_out_->setVisible(!signed_in);
  signed_in_->setVisible(signed_in);
  // The caption explains only why signing in is impossible, not a short wait: while the account is
  // busy but able to sign in, the button is greyed and the caption stays hidden.
  const bool can = account_->can_sign_in();
  sign_in_->setEnabled(can && !account_->busy());
  start_caption_->setVisible(!can);
  sign_out_->setEnabled(!account_->busy());
  // Until figures exist the rows are hidden, while the sign-out button beside them stays.
  if (const auto* usage = account_->usage()) {
    usage_->set_summary(kova_host_kit::account::UsageSummary::make(*usage, QLocale::system()));
    usage_->setVisible(true);
  } else {
    usage_->setVisible(false);
  }
  error_->setVisible(account_->error().has_value());
  error_->setText(account_->error().value_or(QString()));
}

void AccountSection::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A further show event without a hide in between finds the flag set. A second chain of timers
  // would overwrite the one id kept in refresh_timer_, and the first could no longer be cancelled.
  if (!refreshing_) {
    refreshing_ = true;
    refresh_usage_now();
  }
}

void AccountSection::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  stop_refreshing();
}

// Can be called repeatedly: an id of 0 means that no timer is pending, and the id is cleared as it
// is handed to cancel.
void AccountSection::stop_refreshing() {
  refreshing_ = false;
  if (refresh_timer_ != 0) clock_.cancel(std::exchange(refresh_timer_, 0));
}

// Starts one request and sets the timer for the next, so the chain feeds itself. The interval
// counts from the start of this request, not from its answer, and a failed request does not break
// the chain.
void AccountSection::refresh_usage_now() {
  auto task = account_->refresh_usage();
  QPointer<AccountSection> self(this);
  refresh_timer_ = clock_.schedule(clock_.now() + kRefreshInterval, [self] {
    if (!self || !self->refreshing_) return;
    // This timer has fired, so its id is spent and must not be cancelled later; the call below
    // stores the new one.
    self->refresh_timer_ = 0;
    self->refresh_usage_now();
  });
}

}  // namespace kova_host_ui
