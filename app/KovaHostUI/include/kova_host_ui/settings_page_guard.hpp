// Controls that only the person at this computer may press: input that
// kova-agent posts on a remote viewer's behalf (InjectedInput) is dropped
// before it reaches them.
#pragma once

class QWidget;

namespace kova_host_ui {

// Drops injected presses, releases and key strokes aimed at `widget` or any
// of its children (those it has now and those added later). An injected
// wheel goes to what holds `widget` instead, so the page still scrolls.
void ignore_injected_input(QWidget* widget);

}  // namespace kova_host_ui
