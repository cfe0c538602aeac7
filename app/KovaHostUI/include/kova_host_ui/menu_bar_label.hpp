// The status item's label: one small monochrome glyph, a rounded head with
// two eyes and an antenna, whose face and badge tell the host's state. The
// number of viewers reaches only the accessible name. Main thread only.
#pragma once

#include <QtCore/QString>
#include <QtGui/QIcon>

#include "kova_host_kit/host_model.hpp"

class QPainter;

namespace kova_host_ui {

namespace MenuBarLabel {
inline constexpr int kWidth = 20, kHeight = 18;

// The cached glyph of `state` (one entry per state and count), a mask icon
// that the tray tints for its own appearance.
QIcon icon(const kova_host_kit::HostModel::MenuBarState& state);
QString accessibility_text(const kova_host_kit::HostModel::MenuBarState& state);
// Draws the glyph in black into a 20 x 18 space whose origin is top left.
void draw_icon(QPainter& painter, const kova_host_kit::HostModel::MenuBarState& state);
// How many pictures the cache holds.
std::size_t cached_count();
}  // namespace MenuBarLabel

}  // namespace kova_host_ui
