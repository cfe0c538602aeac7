/*
 * Wraps text editors in a drawn box with an animated focus border, and stacks rows into a
 * scrolling form. A field watches its editor through an event filter: focus changes go to
 * setFocused(), whose animation moves focusAmount_, and paintEvent() derives the border from that.
 * Colours stored in palettes are set again when the environment changes, while colours used in
 * painting are resolved on each paint.
 */
#include "kova_design/fields.hpp"

#include <QtCore/QEvent>
#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/text.hpp"
#include "kova_design/tokens.hpp"

namespace kova_design {

// Gives 1 at rest and 2 focused, or 2 and 3 with increased contrast, so focus adds 1 in both
// modes.
double kovaFieldBorderWidth(bool focused, bool increasedContrast) {
  return (increasedContrast ? 2 : 1) + (focused ? 1 : 0);
}

KovaField::KovaField(QWidget* editor, double cornerRadius, QWidget* parent)
    : QWidget(parent), editor_(editor), radius_(cornerRadius), focusAnimation_(new QVariantAnimation(this)) {
  connect(focusAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    focusAmount_ = v.toDouble();
    update();
  });
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 8, 12, 8);
  layout->addWidget(editor_);
  editor_->setAttribute(Qt::WA_MacShowFocusRect, false);
  editor_->setFont(Font::kovaBody());
  // The editor holds the keyboard focus, not the field, so the field learns of focus changes only
  // through this filter.
  editor_->installEventFilter(this);
  applyColors();
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusProxy(editor_);
  // A null event stands for the first run: it applies the opacity for a field that starts out
  // disabled, without calling the base class.
  changeEvent(nullptr);
}

KovaField::KovaField(QLineEdit* editor, double cornerRadius, QWidget* parent)
    : KovaField(static_cast<QWidget*>(editor), cornerRadius, parent) {
  // Plain editor: no frame, no own background, no focus ring.
  editor->setFrame(false);
}

KovaField::KovaField(QPlainTextEdit* editor, double cornerRadius, QWidget* parent)
    : KovaField(static_cast<QWidget*>(editor), cornerRadius, parent) {
  // No frame; the document keeps its own margin (the editor scrolls by it),
  // which makes up part of the box's padding.
  editor->setFrameShape(QFrame::NoFrame);
  editor->viewport()->setAutoFillBackground(false);
  const int margin = static_cast<int>(editor->document()->documentMargin());
  // The document margin is taken off the box's padding so that the two add up to it. With a margin
  // of 4 the layout gets 8 and 4, and the text still starts 12 in and 8 down.
  layout()->setContentsMargins(12 - margin, 8 - margin, 12 - margin, 8 - margin);
}

// The minimum height is never below the preferred height or 32, so a tight layout cannot squash
// the box.
QSize KovaField::minimumSizeHint() const {
  QSize size = QWidget::minimumSizeHint();
  size.setHeight(std::max({size.height(), sizeHint().height(), 32}));
  return size;
}

QSize KovaField::sizeHint() const {
  QSize size = QWidget::sizeHint();
  size.setHeight(std::max(size.height(), 32));
  return size;
}

void KovaField::applyColors() {
  QPalette p = editor_->palette();
  p.setColor(QPalette::Base, Qt::transparent);
  p.setColor(QPalette::Text, Color::kovaInk.resolve(this));
  editor_->setPalette(p);
}

// The palette stores resolved colours, which would go stale after a change of appearance.
bool KovaField::event(QEvent* event) {
  if (event->type() == environmentChangeEvent()) applyColors();
  return QWidget::event(event);
}

void KovaField::setFocused(bool focused) {
  if (focused == focused_) return;
  focused_ = focused;
  const KovaAnimation motion = KovaMotion::adaptive(KovaMotion::press(), environment(this).reduceMotion);
  focusAnimation_->stop();
  // Starts from the current amount, so a change half way does not jump: focus lost at 0.4 runs
  // from 0.4 down to 0.
  focusAnimation_->setStartValue(focusAmount_);
  focusAnimation_->setEndValue(focused ? 1.0 : 0.0);
  focusAnimation_->setEasingCurve(motion.curve);
  focusAnimation_->setDuration(motion.durationMs);
  // A field that is not visible goes straight to its end state, so it shows no leftover animation
  // when it appears.
  if (isVisible()) {
    focusAnimation_->start();
  } else {
    focusAmount_ = focused ? 1 : 0;
  }
  update();
}

double KovaField::borderWidth() const { return kovaFieldBorderWidth(focused_, environment(this).increasedContrast); }

bool KovaField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == editor_) {
    if (event->type() == QEvent::FocusIn) setFocused(true);
    else if (event->type() == QEvent::FocusOut) setFocused(false);
  }
  // The event is only observed. Passing it on lets the editor handle its own focus.
  return QWidget::eventFilter(watched, event);
}

void KovaField::changeEvent(QEvent* event) {
  if (event == nullptr || event->type() == QEvent::EnabledChange) {
    // A disabled field is drawn at 0.6 opacity, border rules unchanged.
    if (isEnabled()) {
      // Setting null deletes the installed effect, and setting a new one replaces the old, so
      // effects do not pile up.
      setGraphicsEffect(nullptr);
    } else {
      auto* effect = new QGraphicsOpacityEffect(this);
      effect->setOpacity(0.6);
      setGraphicsEffect(effect);
    }
  }
  if (event != nullptr) QWidget::changeEvent(event);
}

void KovaField::mousePressEvent(QMouseEvent* event) {
  // The whole box is the hit area.
  editor_->setFocus(Qt::MouseFocusReason);
  QWidget::mousePressEvent(event);
}

void KovaField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds(rect());
  QPainterPath shape;
  shape.addRoundedRect(bounds, radius_, radius_);
  painter.fillPath(shape, Color::kovaSurface2.resolve(this));
  // Border colour and width move between their rest and focused values as
  // the focus animation runs.
  const double t = std::clamp(focusAmount_, 0.0, 1.0);
  const bool contrast = environment(this).increasedContrast;
  // At t = 1 this equals the focused width from kovaFieldBorderWidth(). Half way, at normal
  // contrast, it is 1.5.
  const double w = kovaFieldBorderWidth(false, contrast) + t;
  const QColor rest = Color::kovaBorder.resolve(this);
  const QColor focus = Color::kovaAccent.resolve(this);
  const QColor color = QColor::fromRgbF(rest.redF() + (focus.redF() - rest.redF()) * t,
                                        rest.greenF() + (focus.greenF() - rest.greenF()) * t,
                                        rest.blueF() + (focus.blueF() - rest.blueF()) * t);
  QPainterPath border;
  // The path moves in by half the line width and its radius shrinks by as much, so the stroke's
  // outer edge stays on the box's edge as the width changes.
  border.addRoundedRect(bounds.adjusted(w / 2, w / 2, -w / 2, -w / 2), radius_ - w / 2, radius_ - w / 2);
  painter.strokePath(border, QPen(color, w));
}

KovaField* kovaField(QLineEdit* editor, double cornerRadius, QWidget* parent) {
  return new KovaField(editor, cornerRadius, parent);
}

KovaField* kovaField(QPlainTextEdit* editor, double cornerRadius, QWidget* parent) {
  return new KovaField(editor, cornerRadius, parent);
}

namespace {

// The rounded group of a form's rows, with hairlines between them.
class FormGroup : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 10, 10);
    painter.fillPath(shape, Color::kovaSurface.resolve(this));
    painter.setPen(QPen(Color::kovaStroke.resolve(this), 1));
    // Direct children only, or the labels and controls inside the rows would get lines too. They
    // come in the order they were added, and starting at 1 leaves the first row without a line
    // above it.
    const auto rows = findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (int i = 1; i < rows.size(); ++i) {
      const double y = rows[i]->geometry().top() - 0.5;
      painter.drawLine(QPointF(KovaForm::kRowInset, y), QPointF(width() - KovaForm::kRowInset, y));
    }
  }
};

}  // namespace

KovaForm::KovaForm(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  // No stop of its own, which would show no focus: Tab brings each row's
  // control into view.
  setFocusPolicy(Qt::NoFocus);
  auto* page = new QWidget;
  auto* pageLayout = new QVBoxLayout(page);
  pageLayout->setContentsMargins(20, 20, 20, 20);
  group_ = new FormGroup(page);
  rows_ = new QVBoxLayout(group_);
  // Every row, whatever it holds, sits 12 in from the group's edges, where
  // the hairlines between rows start and end.
  rows_->setContentsMargins(kRowInset, 0, kRowInset, 0);
  rows_->setSpacing(0);
  pageLayout->addWidget(group_);
  pageLayout->addStretch(1);
  setWidget(page);
  // Has to follow setWidget(), because applyColors() uses widget().
  applyColors();
}

void KovaForm::addRow(QWidget* row) {
  row->setParent(group_);
  // Raises low rows to 36 and leaves taller minimums alone: 20 becomes 36, 50 stays 50.
  row->setMinimumHeight(std::max(row->minimumHeight(), 36));
  rows_->addWidget(row);
}

// Builds a row with the title on the left and the control on the right, then passes it to the
// other overload, which gives it its parent and minimum height.
void KovaForm::addRow(const QString& title, QWidget* control) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 6, 0, 6);
  layout->addWidget(new KovaText(title, Font::kovaBody(), Color::kovaInk, row));
  layout->addStretch(1);
  layout->addWidget(control);
  addRow(row);
}

int KovaForm::rowCount() const { return rows_->count(); }

bool KovaForm::event(QEvent* event) {
  if (event->type() == environmentChangeEvent()) applyColors();
  return QScrollArea::event(event);
}

void KovaForm::applyColors() {
  // The page background behind the form, the tint on its controls.
  QPalette p = palette();
  p.setColor(QPalette::Window, Color::kovaBackground.resolve(this));
  p.setColor(QPalette::Highlight, Color::kovaTint.resolve(this));
  setPalette(p);
  setAutoFillBackground(true);
  viewport()->setAutoFillBackground(true);
  // setWidget() switches this on for the page. Off again, the page lets the viewport's background
  // show through.
  widget()->setAutoFillBackground(false);
}

}  // namespace kova_design
