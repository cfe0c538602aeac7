/*
 * Walks the keyboard focus through an area in the order the controls are drawn, rather than the
 * order they were created. drawn_tab_stops() sorts the controls into lines and is the basis for
 * the naming functions: focused_name() writes the focus down as a text, and focus_named() finds it
 * again, even if the widgets have been replaced in between.
 */
#include "kova_host_ui/tab_order.hpp"

#include <algorithm>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>

namespace kova_host_ui {
namespace {

// Where `w` is laid out in `area`: its place with the scrolling of every
// scroll area between them taken back.
QPoint laid_out(const QWidget* w, const QWidget* area) {
  // mapTo() gives the place as scrolled. For a control at y = -50 in a list scrolled down by 200,
  // adding the scroll value gives 150, so the order does not depend on the scrolling. A scroll bar
  // of `area` itself is not counted.
  QPoint at = w->mapTo(area, QPoint(0, 0));
  for (const QWidget* p = w->parentWidget(); p != nullptr && p != area; p = p->parentWidget()) {
    if (const auto* scroll = qobject_cast<const QAbstractScrollArea*>(p))
      at += QPoint(scroll->horizontalScrollBar()->value(), scroll->verticalScrollBar()->value());
  }
  return at;
}

QString name_of(const QWidget* w) {
  if (!w->objectName().isEmpty()) return w->objectName();
  if (const auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
  return {};
}

}  // namespace

std::vector<QWidget*> drawn_tab_stops(const QWidget* area) {
  struct Stop {
    QWidget* widget;
    QRect area;
  };
  std::vector<Stop> stops;
  for (QWidget* w : area->findChildren<QWidget*>()) {
    // The window check leaves out controls in a popup that is a child of the area but a window of
    // its own.
    if (!(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() || !w->isVisibleTo(area) ||
        w->window() != area->window())
      continue;
    stops.push_back({w, QRect(laid_out(w, area), w->size())});
  }
  std::stable_sort(stops.begin(), stops.end(), [](const Stop& a, const Stop& b) { return a.area.top() < b.area.top(); });
  std::vector<QWidget*> ordered;
  // Gathers controls that overlap in height into one line, then sorts that line from left to
  // right. `bottom` grows with each one taken: after spans 0 to 30 and 10 to 40, one starting at
  // 35 still joins, and one starting at 41 begins the next line.
  for (auto line = stops.begin(); line != stops.end();) {
    auto end = line;
    int bottom = line->area.bottom();
    while (end != stops.end() && end->area.top() <= bottom) bottom = std::max(bottom, (end++)->area.bottom());
    std::stable_sort(line, end, [](const Stop& a, const Stop& b) { return a.area.left() < b.area.left(); });
    for (; line != end; ++line) ordered.push_back(line->widget);
  }
  return ordered;
}

bool focus_next_stop(const std::vector<QWidget*>& stops, bool next) {
  if (stops.empty()) return false;
  const auto at = std::find(stops.begin(), stops.end(), QApplication::focusWidget());
  QWidget* to = nullptr;
  // Wraps round at both ends. If the focus is on none of the stops, forward starts at the first
  // and backward at the last.
  if (next) to = at == stops.end() || at + 1 == stops.end() ? stops.front() : *(at + 1);
  else to = at == stops.end() || at == stops.begin() ? stops.back() : *(at - 1);
  to->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  // Goes through all parents, as scroll areas can be nested and each has to bring the control into
  // view.
  for (QWidget* p = to->parentWidget(); p != nullptr; p = p->parentWidget()) {
    if (auto* scroll = qobject_cast<QScrollArea*>(p)) scroll->ensureWidgetVisible(to);
  }
  return true;
}

QString focused_name(const QWidget* area) {
  QWidget* focus = QApplication::focusWidget();
  if (focus == nullptr || !area->isAncestorOf(focus)) return {};
  const QString name = name_of(focus);
  if (name.isEmpty()) return {};
  int nth = 0;
  for (QWidget* stop : drawn_tab_stops(area)) {
    // Stops with equal names are told apart by their place among them: the third "Remove" becomes
    // "Remove#2". A focused widget that is not a tab stop gives an empty string.
    if (stop == focus) return name + QLatin1Char('#') + QString::number(nth);
    if (name_of(stop) == name) ++nth;
  }
  return {};
}

void focus_named(QWidget* area, const QString& name) {
  // Searches from the end, as the name may hold a '#' too: "Port #1#0" means the first stop named
  // "Port #1".
  const qsizetype hash = name.lastIndexOf(QLatin1Char('#'));
  if (hash < 0) return;
  const QString wanted = name.left(hash);
  int nth = name.mid(hash + 1).toInt();
  for (QWidget* stop : drawn_tab_stops(area)) {
    // `nth` is counted down only on a matching name, because && stops before it otherwise. If
    // there are too few matches, the focus stays where it is.
    if (name_of(stop) == wanted && nth-- == 0) {
      stop->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
}

}  // namespace kova_host_ui
