#include "kova_design/split_shell.hpp"

#include <QtCore/QEvent>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>

#include "kova_design/tokens.hpp"

namespace kova_design {

KovaSplitView::KovaSplitView(QWidget* sidebar, QWidget* detail, QWidget* parent)
    : QSplitter(Qt::Horizontal, parent), detail_(detail) {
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

void kovaSidebarTint(QWidget* rows) {
  QPalette p = rows->palette();
  p.setColor(QPalette::Highlight, Color::kovaTint.resolve(rows));
  rows->setPalette(p);
}

KovaFixedPage::KovaFixedPage(bool fill, QWidget* content, QWidget* parent)
    : QScrollArea(parent), fill_(fill), content_(content) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(fill ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
  setWidgetResizable(false);
  frame_ = new QWidget;
  auto* layout = new QVBoxLayout(frame_);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content, 0, fill ? Qt::Alignment() : Qt::AlignVCenter);
  setWidget(frame_);
}

void KovaFixedPage::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  fit();
}

void KovaFixedPage::fit() {
  const QSize page = maximumViewportSize();
  if (fill_) {
    frame_->setFixedSize(page);
    return;
  }
  // As wide as the page; as tall as the content needs, never shorter than the page.
  int width = page.width();
  int needed = content_->hasHeightForWidth() ? content_->heightForWidth(width) : content_->sizeHint().height();
  needed = std::max({needed, content_->minimumSizeHint().height(), content_->minimumHeight()});
  if (needed > page.height()) width -= verticalScrollBar()->sizeHint().width();
  frame_->setFixedSize(width, std::max(needed, page.height()));
}

}  // namespace kova_design
