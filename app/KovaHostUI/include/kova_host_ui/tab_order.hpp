// Tab in the order the controls are drawn. The views rebuild their parts
// from the model, and a widget made later joins the end of the window's
// focus chain, so the chain alone would visit a rebuilt part last; these
// order the stops by where they sit instead, and hand the focus of a
// rebuilt part on to the control that replaces the focused one.
#pragma once

#include <vector>

#include <QtCore/QString>

class QWidget;

namespace kova_host_ui {

// The controls Tab stops at inside `area` (enabled, shown and in `area`'s
// window), as they are drawn: lines top to bottom, a stop that begins above
// the lowest edge of the line so far sitting on it (controls of one row
// differ in height), each line from the left. Places are taken as laid out,
// whatever a scroll area shows of them.
std::vector<QWidget*> drawn_tab_stops(const QWidget* area);

// Moves the focus from the focused widget to the next (or previous) of
// `stops`, from the last round to the first, and scrolls it into view;
// false when there is no stop.
bool focus_next_stop(const std::vector<QWidget*>& stops, bool next);

// The focused control inside `area` as `focus_named` finds it again (its
// object name, else its title, and which of the stops so named it is);
// empty when the focus is elsewhere.
QString focused_name(const QWidget* area);
// Focuses the control inside `area` that `name` names, when there is one.
void focus_named(QWidget* area, const QString& name);

}  // namespace kova_host_ui
