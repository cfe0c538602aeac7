/*
 * Splits what a hole leaves of a rectangle into up to four disjoint pieces and returns how many it
 * wrote.
 */
#include "kova_screen/geom.hpp"

namespace kova_screen::geom {

int cut_around(const Rect& r, const Rect& hole, Rect out[4]) {
  const Rect o = intersect(r, hole);
  if (o.empty()) {
    out[0] = r;
    return 1;
  }
  int n = 0;
  const auto add = [&](Rect p) {
    if (!p.empty()) out[n++] = p;
  };
  // Top and bottom bands take the full width, so the side pieces keep to the overlap's height.
  add(Rect{r.x, r.y, r.width, o.y - r.y});
  add(Rect{r.x, o.bottom(), r.width, r.bottom() - o.bottom()});
  add(Rect{r.x, o.y, o.x - r.x, o.height});
  add(Rect{o.right(), o.y, r.right() - o.right(), o.height});
  return n;
}

}  // namespace kova_screen::geom
