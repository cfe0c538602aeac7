/*
 * Lays child items out left to right and wraps to a new row when the next one would pass the
 * available width. The static rows and size_for do the arithmetic on plain sizes. The size hint,
 * the height for a width and the final placement all feed them the sizes from ideal_sizes, so the
 * height asked for and the rows placed follow one rule.
 */
#include "kova_host_ui/flow_layout.hpp"

#include <algorithm>
#include <cmath>

#include <QtWidgets/QWidget>

namespace kova_host_ui {

// Greedy wrap: with widths 40, 40, 40, spacing 10 and max_width 100, the second item brings the
// row to 90 and the third would make 140, so it opens a new row. An item wider than max_width
// still gets a row, since an empty row takes whatever comes first.
std::vector<FlowLayout::Row> FlowLayout::rows(const std::vector<QSizeF>& sizes, double spacing, double max_width) {
  std::vector<Row> out(1);
  for (int i = 0; i < static_cast<int>(sizes.size()); ++i) {
    const QSizeF size = sizes[static_cast<std::size_t>(i)];
    if (!out.back().indices.empty() && max_width < out.back().width + spacing + size.width()) out.emplace_back();
    Row& row = out.back();
    if (!row.indices.empty()) row.width += spacing;
    row.indices.push_back(i);
    row.width += size.width();
    row.height = std::max(row.height, size.height());
  }
  std::erase_if(out, [](const Row& r) { return r.indices.empty(); });
  return out;
}

QSizeF FlowLayout::size_for(const std::vector<QSizeF>& sizes, double spacing, double max_width) {
  const auto laid = rows(sizes, spacing, max_width);
  // Also keeps laid.size() - 1 below from wrapping round to a huge unsigned value.
  if (laid.empty()) return {0, 0};
  double width = 0;
  double height = spacing * static_cast<double>(laid.size() - 1);
  for (const auto& r : laid) {
    width = std::max(width, r.width);
    height += r.height;
  }
  return {width, height};
}

FlowLayout::FlowLayout(double spacing, QWidget* parent) : QLayout(parent), spacing_(spacing) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  while (auto* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
  return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

std::vector<QSizeF> FlowLayout::ideal_sizes() const {
  std::vector<QSizeF> sizes;
  sizes.reserve(static_cast<std::size_t>(items_.size()));
  // An empty item counts as zero but keeps its slot, so an index from rows() still fits items_.
  for (auto* item : items_) sizes.emplace_back(item->isEmpty() ? QSize(0, 0) : item->sizeHint());
  return sizes;
}

QSize FlowLayout::sizeHint() const { return size_for(ideal_sizes(), spacing_, kUnlimited).toSize(); }

QSize FlowLayout::minimumSize() const {
  // Narrower than its widest child the layout only overflows.
  QSizeF widest(0, 0);
  for (const auto& s : ideal_sizes()) widest = widest.expandedTo(s);
  return widest.toSize();
}

int FlowLayout::heightForWidth(int width) const {
  // Rounded up so that a fractional height is not cut off.
  return static_cast<int>(std::ceil(size_for(ideal_sizes(), spacing_, width).height()));
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  const auto sizes = ideal_sizes();
  double y = rect.top();
  for (const auto& row : rows(sizes, spacing_, rect.width())) {
    double x = rect.left();
    for (int i : row.indices) {
      const QSizeF s = sizes[static_cast<std::size_t>(i)];
      items_.at(i)->setGeometry(QRectF(QPointF(x, y), s).toRect());
      x += s.width() + spacing_;
    }
    y += row.height + spacing_;
  }
}

}  // namespace kova_host_ui
