// Frames of a small animation kept as pixmaps in the X server and copied
// straight onto a window: a frame then costs one copy request, with no
// painting, no region maths and no reply. Used only where the frames are
// opaque and the window is an ordinary 24-bit one; anything else keeps
// painting through Qt.
#pragma once

#include <QtCore/QHash>
#include <QtCore/QPoint>
#include <QtCore/QRect>
#include <QtGui/QWindow>

#include <cstdint>
#include <memory>

class QImage;

namespace kova_design::detail {

class ServerFrames {
 public:
  // Frames for `window`, or nothing when the app does not run on X11 or the
  // window's pixels are not 32-bit little-endian TrueColor of depth 24.
  static std::unique_ptr<ServerFrames> forWindow(QWindow* window);
  ~ServerFrames();
  ServerFrames(const ServerFrames&) = delete;
  ServerFrames& operator=(const ServerFrames&) = delete;

  // The native window the frames are copied onto.
  WId window() const { return window_; }
  bool has(int key) const { return pixmaps_.contains(key); }
  // Keeps `frame` (opaque; any format) in the server under `key`.
  void add(int key, const QImage& frame);
  // Copies `source` (device pixels of frame `key`) to `at` in the window
  // and sends the request at once.
  void show(int key, const QRect& source, const QPoint& at);

 private:
  ServerFrames(void* connection, WId window, std::uint8_t depth);
  void* connection_;  // xcb_connection_t, owned by Qt
  WId window_;
  std::uint8_t depth_;
  std::uint32_t gc_ = 0;
  QHash<int, std::uint32_t> pixmaps_;
};

}  // namespace kova_design::detail
