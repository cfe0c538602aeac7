/*
 * Builds an expandable help for an app that is missing from a list: a disclosure line and, under
 * it, a looping drawing of the app being dragged into a list, beside a button that reveals the
 * app. The disclosure's checked state drives the body's visibility, which in turn starts and stops
 * the animation through its show and hide events. A single timer steps the phase, and paintEvent
 * derives the whole picture from that phase. Under reduced motion the finished picture is drawn
 * instead.
 */
#include "kova_host_ui/onboarding_add_to_list.hpp"

#include <QtCore/QFileInfo>
#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QStyleOptionToolButton>
#include <QtWidgets/QStylePainter>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/app_icon_mark.hpp"
#include "kova_design/buttons.hpp"
#include "kova_design/symbols.hpp"
#include "kova_design/text.hpp"
#include "kova_host_kit/platform/workspace.hpp"
#include "kova_rt/log.hpp"

namespace kova_host_ui {

using namespace kova_design;

namespace {
constexpr kova_rt::log::Logger kRevealLog("kova_host_ui::reveal");
}  // namespace

// Prefers the app nested inside the bundle and falls back to the bundle itself when no such path
// exists. The disk is checked at each call.
QString add_to_list_reveal_path(const QString& bundle_path) {
  const QString inner = bundle_path + QStringLiteral("/Contents/Helpers/Orvane Kova Host.app");
  return QFileInfo::exists(inner) ? inner : bundle_path;
}

void reveal_in_file_manager(const QString& path) {
  // Through the desktop's opener, which every desktop answers with its file
  // manager; a call on the file manager's bus name went unanswered (and so
  // unseen) wherever no file manager had claimed it.
  const auto workspace = kova_host_kit::platform::make_linux_workspace("Orvane Kova Host");
  // A failure is only logged: the function returns nothing, so the caller can't tell that no
  // window was shown.
  if (auto shown = workspace->reveal(path.toStdString()); !shown) kRevealLog.error(shown.error());
}

// ---- animation

AddToListAnimation::AddToListAnimation(bool reduce_motion, QWidget* parent)
    : QWidget(parent), reduce_motion_(reduce_motion), still_(reduced()), phase_(still_ ? Phase::on : Phase::start),
      timer_(new QTimer(this)) {
  // paintEvent uses fixed coordinates that fill this size exactly in width: the list window starts
  // at 88 and is 112 wide, ending at 200. Resizing the widget means reworking those numbers.
  setFixedSize(200, 96);
  setAccessibleName({});
  // Single shot, because the phases last differently: after each step the timer is started again
  // with the hold of the phase just entered.
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, [this] {
    advance_phase();
    timer_->start(hold_ms(phase_));
  });
}

// Gives how long a phase stays on screen before the next one. A full round takes 900 + 250 + 900 +
// 450 = 2500 ms.
int AddToListAnimation::hold_ms(Phase p) {
  switch (p) {
    case Phase::start: return 900;  // 0.6 s pause, then 0.3 s back
    case Phase::lift: return 250;
    case Phase::drop: return 900;
    case Phase::on: return 450;
  }
  return 500;
}

bool AddToListAnimation::reduced() const { return reduce_motion_ || environment(this).reduceMotion; }

bool AddToListAnimation::event(QEvent* event) {
  // still_ remembers the last known answer of reduced(), so environment changes that leave motion
  // as it was don't restart the loop.
  if (event->type() == environmentChangeEvent() && reduced() != still_) {
    // Still, the list shows the app added; moving again, from the start.
    still_ = reduced();
    timer_->stop();
    phase_ = still_ ? Phase::on : Phase::start;
    // A hidden widget gets no timer here; showEvent starts it later.
    if (!still_ && isVisible()) timer_->start(hold_ms(phase_));
    update();
  }
  return QWidget::event(event);
}

void AddToListAnimation::advance_phase() {
  if (reduced()) return;
  // The cast steps to the next enumerator, so the order in which Phase declares its values is the
  // order of play, and on has to stay the last one.
  phase_ = phase_ == Phase::on ? Phase::start : static_cast<Phase>(static_cast<int>(phase_) + 1);
  update();
}

void AddToListAnimation::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The setting is read again here, and phase_ is kept from before the widget was hidden, so the
  // loop resumes at that phase with its full hold.
  still_ = reduced();
  if (!still_) timer_->start(hold_ms(phase_));
}

void AddToListAnimation::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  timer_->stop();
}

namespace {

void rounded(QPainter& p, const QRectF& r, double radius, const QColor& fill, const QColor& stroke, double width) {
  QPainterPath path;
  // A stroke is centred on its path, so insetting by half its width keeps the outline within r. A
  // width of 0 gives a plain fill with no outline.
  path.addRoundedRect(r.adjusted(width / 2, width / 2, -width / 2, -width / 2), radius, radius);
  p.fillPath(path, fill);
  if (width > 0) {
    p.setPen(QPen(stroke, width));
    p.drawPath(path);
  }
}

void toggle(QPainter& p, const QWidget* w, QPointF at, bool on) {
  const QRectF r(at, QSizeF(22, 13));
  rounded(p, r, 6.5, (on ? Color::kovaAccent : Color::kovaSurface2).resolve(w), Color::kovaBorder.resolve(w),
          on ? 0 : 1);
  const double d = 13 - 4;
  // The knob is 9 across and keeps 2 from the track's edge. For a track from 0 to 22 it covers 2
  // to 11 when off and 11 to 20 when on.
  const QRectF knob(on ? r.right() - 2 - d : r.left() + 2, r.top() + 2, d, d);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(knob);
}

}  // namespace

void AddToListAnimation::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor surface = Color::kovaSurface.resolve(this);
  const QColor border = Color::kovaBorder.resolve(this);
  QColor faint = Color::kovaInk2.resolve(this);
  faint.setAlphaF(0.35);
  // The source window, centred at (32, 48).
  rounded(p, QRectF(0, 8, 64, 80), 6, surface, border, 1);
  // The list window, centred at (144, 48), with three rows.
  const QRectF list(88, 8, 112, 80);
  rounded(p, list, 6, surface, border, 1);
  // Reduce motion shows the finished picture, whatever the phase.
  const Phase shown = phase();
  const bool drop = dropped(shown);
  for (int row = 0; row < 3; ++row) {
    // Rows are 18 high with gaps of 6, so they start at y = 19, 43 and 67. The last ends at 85,
    // inside the window's bottom edge at 88.
    const double y = list.top() + 8 + 3 + row * (18 + 6);
    // Saved and restored per row, so that the third row's opacity and the pen and brush left by
    // toggle don't reach later drawing.
    p.save();
    if (row == 2) p.setOpacity(drop ? 1 : 0);
    const QRectF icon(list.left() + 8, y + 2, 14, 14);
    // The third row gets no placeholder, since the app's own icon is painted into that slot below.
    if (row < 2) rounded(p, icon, 3, faint, faint, 0);
    QPainterPath bar;
    bar.addRoundedRect(QRectF(icon.right() + 6, y + 6.5, 40, 5), 2.5, 2.5);
    p.fillPath(bar, faint);
    toggle(p, this, QPointF(list.right() - 8 - 22, y + 2.5), row < 2 || shown == Phase::on);
    p.restore();
  }
  // The app's icon: in the source window, lifted, or in the third row.
  const double side = drop ? 18 : 34;
  // After the drop the centre is (88 + 15, 19 + 48 + 9) = (103, 76), the middle of the third row's
  // icon slot.
  const QPointF centre = drop ? QPointF(list.left() + 8 + 7, list.top() + 8 + 3 + 2 * 24 + 9) : QPointF(32, 48);
  const QRectF icon(centre.x() - side / 2, centre.y() - side / 2, side, side);
  AppIconMark::paint(p, icon, AppIconMark::Variant::standard, true);
  if (lifted(shown) || shown == Phase::drop) {
    drawSymbol(p, QStringLiteral("cursorarrow"), QRectF(icon.right() - 5 + 8, icon.bottom() - 5 + 8, 13, 13),
               Color::kovaInk.resolve(this));
  }
}

// ---- help

namespace {

// The help's disclosure: its arrow and its text, never a button's panel
// (a checked tool button would be drawn sunken once opened).
class HelpDisclosure final : public QToolButton {
 public:
  using QToolButton::QToolButton;

 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    option.state &= ~(QStyle::State_On | QStyle::State_Sunken | QStyle::State_Raised);
    // Drawing just the label element leaves out the button's panel, and the focus ring is added by
    // hand after it.
    painter.drawControl(QStyle::CE_ToolButtonLabel, option);
    if (hasFocus()) drawFocusRing(painter, this, QRectF(rect()), 6);
  }
};

}  // namespace

AddToListHelp::AddToListHelp(QString bundle_path, Reveal reveal, bool reduce_motion, QWidget* parent)
    : QWidget(parent), bundle_path_(std::move(bundle_path)), reveal_(std::move(reveal)) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  auto* disclosure = new HelpDisclosure(this);
  disclosure->setCheckable(true);
  disclosure->setChecked(false);
  disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  disclosure->setArrowType(Qt::RightArrow);
  disclosure->setAutoRaise(true);
  disclosure->setText(tr("Orvane Kova Host isn\u2019t in the list?"));
  disclosure->setFont(Font::kovaSubheadline());
  disclosure_ = disclosure;
  // Has to follow the assignment of disclosure_, which update_ink reads.
  update_ink();
  v->addWidget(disclosure);
  body_ = new QWidget(this);
  auto* h = new QHBoxLayout(body_);
  h->setContentsMargins(0, 8, 0, 0);
  h->setSpacing(16);
  animation_ = new AddToListAnimation(reduce_motion, body_);
  h->addWidget(animation_);
  auto* right = new QVBoxLayout;
  right->setSpacing(8);
  auto* line = new KovaText(tr("Drag \u201cOrvane Kova Host\u201d into the list, then switch it on."),
                            Font::kovaCaption(), Color::kovaInk2, body_);
  line->setWordWrap(true);
  right->addWidget(line);
  auto* button = new KovaButton(tr("Show in Finder"), KovaButton::Style::secondary, body_);
  button->setControlSize(ControlSize::small);
  // On one line, however narrow the text beside it gets.
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  reveal_button_ = button;
  right->addWidget(button, 0, Qt::AlignLeft);
  h->addLayout(right, 1);
  v->addWidget(body_);
  // Starting hidden also keeps the animation idle: its timer is started by a show event, which
  // comes when the body is expanded.
  body_->setVisible(false);
  connect(disclosure, &QToolButton::toggled, this, &AddToListHelp::set_expanded);
  connect(button, &QAbstractButton::clicked, this, [this] { reveal_(add_to_list_reveal_path(bundle_path_)); });
}

bool AddToListHelp::event(QEvent* event) {
  if (event->type() == environmentChangeEvent()) update_ink();
  return QWidget::event(event);
}

// The palette holds a resolved colour rather than the token, so it goes stale when the appearance
// changes. That is why event() calls this again on an environment change.
void AddToListHelp::update_ink() {
  QPalette palette = disclosure_->palette();
  const QColor ink = Color::kovaInk2.resolve(this);
  for (auto role : {QPalette::ButtonText, QPalette::WindowText, QPalette::Text}) palette.setColor(role, ink);
  disclosure_->setPalette(palette);
}

bool AddToListHelp::expanded() const { return disclosure_->isChecked(); }

void AddToListHelp::set_expanded(bool on) {
  // Serves both code callers and the toggled signal. When the signal brought us here the button
  // already has this value, and setting it again emits nothing, so the call doesn't recurse.
  disclosure_->setChecked(on);
  static_cast<QToolButton*>(disclosure_)->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
  body_->setVisible(on);
}

}  // namespace kova_host_ui
