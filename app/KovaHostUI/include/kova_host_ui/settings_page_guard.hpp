// Controls that only the person at this computer may press: input that
// kova-agent posts on a remote viewer's behalf is dropped before it reaches
// them.
#pragma once

class QInputEvent;
class QWidget;

namespace kova_host_ui {

// True for a mouse, key or touch event from a viewer's injected input. On
// X11 the agent posts through the XTEST extension, so such input comes from
// the server's XTEST devices.
bool is_injected(const QInputEvent& event);

// Drops injected presses, releases and key strokes aimed at `widget` or any
// of its children (those it has now and those added later).
void ignore_injected_input(QWidget* widget);

}  // namespace kova_host_ui
