// The design's look for the few controls Qt draws itself: the checkbox's box
// is outlined in the second ink and filled with the accent once ticked, so
// that it shows on every surface of both appearances, whatever colours the
// platform theme handed over; a scroll bar is a capsule handle in the second
// ink on its page's colour, without arrow buttons; the rest is Qt's Fusion
// style.
#pragma once

class QStyle;

namespace kova_design {

// A new instance of the style, for QApplication::setStyle.
QStyle* makeKovaStyle();
// Whether `style` is one makeKovaStyle() made.
bool isKovaStyle(const QStyle* style);

}  // namespace kova_design
