// The outer frames of the application's windows: the two-column split with
// a fixed sidebar, the page that fills its window and scrolls when taller,
// and the host window's minimum size.
#pragma once

#include <QtCore/QSize>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QSplitter>

class QScrollBar;
class QAbstractScrollArea;

namespace kova_design {

struct KovaWindowMetrics {
  static constexpr QSize minimumSize{760, 520};
};

struct KovaSidebarWidth {
  static constexpr int minimum = 192;
  static constexpr int ideal = 224;
  static constexpr int maximum = 320;
};

// A sidebar always shown (it cannot be collapsed or hidden) between 192 and
// 320 wide, 224 at first, and the detail beside it.
class KovaSplitView : public QSplitter {
  Q_OBJECT
 public:
  KovaSplitView(QWidget* sidebar, QWidget* detail, QWidget* parent = nullptr);

  QWidget* sidebarColumn() const { return sidebarColumn_; }
  QWidget* detail() const { return detail_; }

 protected:
  bool event(QEvent* event) override;

 private:
  void applyColors();
  QWidget* sidebarColumn_;
  QWidget* detail_;
};

// View.kovaSidebarTint(): the tint of selected rows in `rows`.
void kovaSidebarTint(QWidget* rows);

// Gives `area` a vertical scroll bar that lies over its right edge instead of
// beside its content, shown only while there is something to scroll: the
// content keeps its width and place whether the bar shows or not (pages
// keep a margin the bar fits in). Returns the bar, owned by `area`.
QScrollBar* kovaOverlayScrollBar(QAbstractScrollArea* area);

// A page that fills its window: with `fill` the content takes exactly the
// page's size; without it the content is as wide as the page and at least as
// tall, and scrolls when taller (a shorter content is centred).
class KovaFixedPage : public QScrollArea {
  Q_OBJECT
 public:
  KovaFixedPage(bool fill, QWidget* content, QWidget* parent = nullptr);

  QWidget* content() const { return content_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fit();
  bool fill_;
  QWidget* frame_;
  QWidget* content_;
};

}  // namespace kova_design
