// Frames of a small animation kept as pixmaps in the X server and copied
// straight onto a window: a frame then costs one copy request, with no
// painting, no region maths and no reply. Where the server has the SYNC
// extension the copies of a whole stretch of the animation are queued at
// once, each held back until the server's clock reaches its time, on a
// connection of their own (so that the application's drawing never waits
// behind them): the application then wakes about once a second rather than
// for every frame. Used only where the frames are opaque and the window is
// an ordinary 24-bit one; anything else keeps painting through Qt.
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
  // Whether copies can be queued for later times.
  bool canSchedule() const { return scheduler_ != nullptr; }
  // Queues a copy like show() for when the monotonic clock (as
  // QElapsedTimer::msecsSinceReference) reaches `due`; sent by send().
  void showAt(qint64 due, int key, const QRect& source, const QPoint& at);
  void send();
  // Whether copies are queued that may not have been made yet.
  bool scheduled() const { return scheduled_; }
  // Makes every queued copy not yet made draw nothing, at once.
  void cancel();

 private:
  ServerFrames(void* connection, WId window, std::uint8_t depth);
  void openScheduler();
  void* connection_;  // xcb_connection_t, owned by Qt
  WId window_;
  std::uint8_t depth_;
  std::uint32_t gc_ = 0;
  QHash<int, std::uint32_t> pixmaps_;
  // The connection the queued copies wait on, the server's millisecond
  // clock, and that clock's lead over the monotonic clock.
  void* scheduler_ = nullptr;
  std::uint32_t serverTime_ = 0;
  qint64 serverLead_ = 0;
  bool scheduled_ = false;
  bool unsynced_ = false;  // resources made on the application's connection since the last send
};

}  // namespace kova_design::detail
