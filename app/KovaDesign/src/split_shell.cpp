/*
 * Provides the parts of a sidebar-and-detail window: a splitter with a tinted sidebar column, a
 * scroll bar that floats over its area, and a page that sizes its own content. The splitter
 * resolves its colours into palettes and does so again when the environment changes. The floating
 * bar and the area's hidden one are tied together by signals, while the page works out its frame's
 * size on each resize.
 */
#include "kova_design/split_shell.hpp"

#include <QtCore/QEvent>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/tokens.hpp"

namespace kova_design {

KovaSplitView::KovaSplitView(QWidget* sidebar, QWidget* detail, QWidget* parent)
    : QSplitter(Qt::Horizontal, parent), detail_(detail) {
  // The width limits and the background go on this wrapper, which leaves the sidebar widget's own
  // settings alone.
  sidebarColumn_ = new QWidget;
  auto* column = new QVBoxLayout(sidebarColumn_);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(sidebar);
  sidebarColumn_->setMinimumWidth(KovaSidebarWidth::minimum);
  sidebarColumn_->setMaximumWidth(KovaSidebarWidth::maximum);
  sidebarColumn_->setAutoFillBackground(true);
  addWidget(sidebarColumn_);
  addWidget(detail);
  setChildrenCollapsible(false);
  setCollapsible(0, false);
  setCollapsible(1, false);
  // Extra width goes to the detail when the window grows; the sidebar keeps its own.
  setStretchFactor(0, 0);
  setStretchFactor(1, 1);
  setSizes({KovaSidebarWidth::ideal, 10000});
  applyColors();
}

bool KovaSplitView::event(QEvent* event) {
  if (event->type() == environmentChangeEvent()) applyColors();
  return QSplitter::event(event);
}

void KovaSplitView::applyColors() {
  QPalette p = sidebarColumn_->palette();
  p.setColor(QPalette::Window, Color::kovaSidebar.resolve(this));
  sidebarColumn_->setPalette(p);
  kovaSidebarTint(this);
}

// The colour is resolved once, at the call, so it has to be called again after a change of
// environment, as the split view does.
void kovaSidebarTint(QWidget* rows) {
  QPalette p = rows->palette();
  p.setColor(QPalette::Highlight, Color::kovaTint.resolve(rows));
  rows->setPalette(p);
}

namespace {

// Keeps an overlay bar on the right edge of its scroll area.
class OverlayBarPlacer final : public QObject {
 public:
  // Owned by the bar, so the placer and its event filter go when the bar does.
  OverlayBarPlacer(QAbstractScrollArea* area, QScrollBar* bar) : QObject(bar), area_(area), bar_(bar) {
    area->installEventFilter(this);
  }
  void place() {
    const int width = bar_->sizeHint().width();
    // In an area 300 wide, a bar 12 wide sits at x = 288 over the full height, raised above the
    // viewport that would otherwise cover it.
    bar_->setGeometry(area_->width() - width, 0, width, area_->height());
    bar_->raise();
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show) place();
    // The area must still handle the event itself, so it is never swallowed.
    return false;
  }

 private:
  QAbstractScrollArea* area_;
  QScrollBar* bar_;
};

}  // namespace

QScrollBar* kovaOverlayScrollBar(QAbstractScrollArea* area) {
  // The area's own bar never shows (it would take width from the content)
  // but still follows the content; the overlay mirrors it both ways.
  area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QScrollBar* inner = area->verticalScrollBar();
  auto* bar = new QScrollBar(Qt::Vertical, area);
  const auto follow = [bar, inner] {
    // The range comes before the value because setValue clamps to it: with a range still at 0 to
    // 99, a value of 500 would become 99 and, through the connection back, scroll the content
    // there.
    bar->setRange(inner->minimum(), inner->maximum());
    bar->setPageStep(inner->pageStep());
    bar->setSingleStep(inner->singleStep());
    bar->setValue(inner->value());
    bar->setVisible(inner->maximum() > inner->minimum());
  };
  QObject::connect(inner, &QScrollBar::rangeChanged, bar, follow);
  // The two connections do not loop, as setValue emits nothing when the value is unchanged.
  QObject::connect(inner, &QScrollBar::valueChanged, bar, &QScrollBar::setValue);
  QObject::connect(bar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
  auto* placer = new OverlayBarPlacer(area, bar);
  placer->place();
  follow();
  return bar;
}

KovaFixedPage::KovaFixedPage(bool fill, QWidget* content, QWidget* parent)
    : QScrollArea(parent), fill_(fill), content_(content) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(fill ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
  setWidgetResizable(false);
  setFocusPolicy(Qt::NoFocus);  // as a form's: its controls are the stops
  frame_ = new QWidget;
  auto* layout = new QVBoxLayout(frame_);
  layout->setContentsMargins(0, 0, 0, 0);
  // With no alignment the content fills the frame; otherwise it takes the full width and is
  // centred vertically when the frame is taller.
  layout->addWidget(content, 0, fill ? Qt::Alignment() : Qt::AlignVCenter);
  setWidget(frame_);
}

void KovaFixedPage::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  fit();
}

void KovaFixedPage::fit() {
  // The viewport's size as if no scroll bar showed, so the result does not depend on whether one
  // is visible now.
  const QSize page = maximumViewportSize();
  if (fill_) {
    frame_->setFixedSize(page);
    return;
  }
  // As wide as the page; as tall as the content needs, never shorter than the page.
  int width = page.width();
  int needed = content_->hasHeightForWidth() ? content_->heightForWidth(width) : content_->sizeHint().height();
  needed = std::max({needed, content_->minimumSizeHint().height(), content_->minimumHeight()});
  // On a page of 400 by 300 with a bar 12 wide, content needing 500 gets a frame of 388 by 500,
  // leaving room for the bar; content needing 200 gets 400 by 300.
  if (needed > page.height()) width -= verticalScrollBar()->sizeHint().width();
  frame_->setFixedSize(width, std::max(needed, page.height()));
}

}  // namespace kova_design
