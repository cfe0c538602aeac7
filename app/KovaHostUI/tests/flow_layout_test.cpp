// The flow layout's rows and sizes, and where it puts real widgets.
#include "kova_host_ui/flow_layout.hpp"

#include <gtest/gtest.h>

#include <QtWidgets/QWidget>

namespace kova_host_ui {
namespace {

// Three children of 40 with a gap of 4 need 128 in one row. At a limit of 100 the first two take
// 40 + 4 + 40 = 84 and the third moves down, giving a height of 20 + 4 + 20 = 44.
TEST(FlowLayoutTest, RowsBreakWhereTheNextChildNoLongerFits) {
  const std::vector<QSizeF> three(3, QSizeF(40, 20));
  struct Case {
    std::vector<QSizeF> sizes;
    double width;
    std::vector<std::vector<int>> rows;
    QSizeF size;
  };
  const std::vector<QSizeF> mixed = {{40, 10}, {30, 25}, {120, 5}, {10, 8}};
  // The limits 84 and 83 pin the boundary: a row that fills the width exactly still fits, while
  // one unit less gives each child its own row, 3 * 20 + 2 * 4 = 68 high.
  for (const auto& c : {
           Case{three, 100, {{0, 1}, {2}}, {84, 44}},
           Case{three, 84, {{0, 1}, {2}}, {84, 44}},
           Case{three, 83, {{0}, {1}, {2}}, {40, 68}},
           Case{three, FlowLayout::kUnlimited, {{0, 1, 2}}, {128, 20}},
           // A child wider than the limit gets a row of its own; rows take
           // their tallest child.
           Case{mixed, 100, {{0, 1}, {2}, {3}}, {120, 25 + 4 + 5 + 4 + 8}},
           Case{{}, 100, {}, {0, 0}},
       }) {
    const auto rows = FlowLayout::rows(c.sizes, 4, c.width);
    std::vector<std::vector<int>> indices;
    for (const auto& r : rows) indices.push_back(r.indices);
    EXPECT_EQ(indices, c.rows) << c.width;
    EXPECT_EQ(FlowLayout::size_for(c.sizes, 4, c.width), c.size) << c.width;
  }
}

class Fixed : public QWidget {
 public:
  explicit Fixed(QSize size, QWidget* parent) : QWidget(parent), size_(size) {}
  QSize sizeHint() const override { return size_; }

 private:
  QSize size_;
};

TEST(FlowLayoutTest, PlacesChildrenTopLeadingAtTheirIdealSizes) {
  QWidget host;
  auto* layout = new FlowLayout(4, &host);
  std::vector<QWidget*> children;
  for (QSize s : {QSize(40, 20), QSize(40, 10), QSize(40, 20)}) {
    children.push_back(new Fixed(s, &host));
    layout->addWidget(children.back());
  }
  // The rectangle's corner offsets the children: the second starts at x = 10 + 40 + 4 = 54, the
  // second row at y = 5 + 20 + 4 = 29.
  layout->setGeometry(QRect(10, 5, 100, 200));
  EXPECT_EQ(children[0]->geometry(), QRect(10, 5, 40, 20));
  EXPECT_EQ(children[1]->geometry(), QRect(54, 5, 40, 10));
  EXPECT_EQ(children[2]->geometry(), QRect(10, 29, 40, 20));
  EXPECT_EQ(layout->heightForWidth(100), 44);
  // The size hint assumes no width limit, so it is the single row of 3 * 40 + 2 * 4 = 128.
  EXPECT_EQ(layout->sizeHint(), QSize(128, 20));

  FlowLayout empty(4);
  EXPECT_EQ(empty.sizeHint(), QSize(0, 0));
  empty.setGeometry(QRect(0, 0, 50, 50));  // places nothing
}

}  // namespace
}  // namespace kova_host_ui
