// A layout that places its children left to right at their ideal sizes and
// wraps them into rows; `spacing` is both the gap within a row and between
// rows. Rows are leading-aligned, children top-aligned within a row.
#pragma once

#include <limits>
#include <vector>

#include <QtCore/QList>
#include <QtCore/QSizeF>
#include <QtWidgets/QLayout>

namespace kova_host_ui {

class FlowLayout : public QLayout {
  Q_OBJECT
 public:
  struct Row {
    std::vector<int> indices;  // the children of the row, in order
    double width = 0;          // gaps included
    double height = 0;         // the tallest child
  };
  static constexpr double kUnlimited = std::numeric_limits<double>::infinity();

  // The rows for children of `sizes` within `max_width`: a child that does
  // not fit after another starts a new row; one wider than the limit still
  // gets a row of its own.
  static std::vector<Row> rows(const std::vector<QSizeF>& sizes, double spacing, double max_width);
  // The size for a proposed width (kUnlimited when none is proposed).
  static QSizeF size_for(const std::vector<QSizeF>& sizes, double spacing, double max_width);

  explicit FlowLayout(double spacing, QWidget* parent = nullptr);
  ~FlowLayout() override;

  double flow_spacing() const { return spacing_; }

  void addItem(QLayoutItem* item) override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;

 private:
  std::vector<QSizeF> ideal_sizes() const;
  double spacing_;
  QList<QLayoutItem*> items_;
};

}  // namespace kova_host_ui
