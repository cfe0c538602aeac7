#include "server_frames.hpp"

#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/qguiapplication_platform.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QLoggingCategory>

#include <X11/Xlib.h>
#include <xcb/sync.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kova_design::detail {
namespace {

Q_LOGGING_CATEGORY(serverFramesLog, "kova.design.frames", QtWarningMsg)

qint64 monotonicMs() {
  QElapsedTimer now;
  now.start();
  return now.msecsSinceReference();
}

xcb_connection_t* appConnection() {
  auto* app = qGuiApp;
  if (app == nullptr || QGuiApplication::closingDown()) return nullptr;
  auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

// Whether the server takes a Z-pixmap of `depth` in `visual` as the bytes of
// a QImage::Format_RGB32: 32 bits a pixel, little-endian, red, green and
// blue in the usual masks.
bool takesRgb32(xcb_connection_t* c, xcb_visualid_t visual, std::uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (depth != 24 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool bits32 = false;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == depth) bits32 = f.data->bits_per_pixel == 32 && f.data->scanline_pad == 32;
  if (!bits32) return false;
  for (auto screen = xcb_setup_roots_iterator(setup); screen.rem; xcb_screen_next(&screen))
    for (auto d = xcb_screen_allowed_depths_iterator(screen.data); d.rem; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == visual)
          return d.data->depth == depth && v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
                 v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 && v.data->blue_mask == 0xff;
  return false;
}

}  // namespace

std::unique_ptr<ServerFrames> ServerFrames::forWindow(QWindow* window) {
  xcb_connection_t* c = appConnection();
  if (c == nullptr || window == nullptr || window->handle() == nullptr) return nullptr;
  if (window->surfaceType() != QSurface::RasterSurface) return nullptr;
  const auto id = static_cast<xcb_window_t>(window->winId());
  // Asked once, when a view starts using server frames.
  auto geometryCookie = xcb_get_geometry(c, id);
  auto attributesCookie = xcb_get_window_attributes(c, id);
  xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, geometryCookie, nullptr);
  xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(c, attributesCookie, nullptr);
  const bool usable = geometry != nullptr && attributes != nullptr && takesRgb32(c, attributes->visual, geometry->depth);
  const std::uint8_t depth = geometry != nullptr ? geometry->depth : 0;
  std::free(geometry);
  std::free(attributes);
  if (!usable) return nullptr;
  return std::unique_ptr<ServerFrames>(new ServerFrames(c, window->winId(), depth));
}

ServerFrames::ServerFrames(void* connection, WId window, std::uint8_t depth)
    : connection_(connection), window_(window), depth_(depth) {
  auto* c = static_cast<xcb_connection_t*>(connection_);
  gc_ = xcb_generate_id(c);
  // No exposure events: a copy from a whole pixmap has nothing to report.
  const std::uint32_t values[] = {0};
  xcb_create_gc(c, gc_, static_cast<xcb_window_t>(window_), XCB_GC_GRAPHICS_EXPOSURES, values);
  unsynced_ = true;
  openScheduler();
}

void ServerFrames::openScheduler() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  Display* display = x11 != nullptr ? x11->display() : nullptr;
  if (display == nullptr) return;
  xcb_connection_t* s = xcb_connect(XDisplayString(display), nullptr);
  const auto fail = [&](const char* why) {
    qCDebug(serverFramesLog, "frames are copied one by one: %s", why);
    xcb_disconnect(s);
  };
  if (xcb_connection_has_error(s) != 0) return fail("no second connection to the X server");
  const xcb_query_extension_reply_t* sync = xcb_get_extension_data(s, &xcb_sync_id);
  if (sync == nullptr || sync->present == 0) return fail("the X server lacks SYNC");
  std::free(xcb_sync_initialize_reply(s, xcb_sync_initialize(s, 3, 1), nullptr));
  xcb_sync_list_system_counters_reply_t* counters =
      xcb_sync_list_system_counters_reply(s, xcb_sync_list_system_counters(s), nullptr);
  if (counters != nullptr) {
    // Read by hand: libxcb's accessors place each name two bytes late. An
    // entry is a counter (4 bytes), a resolution (8), the name's length (2)
    // and the name, padded to 4 bytes.
    const auto* entry = reinterpret_cast<const std::uint8_t*>(counters + 1);
    const auto* end = reinterpret_cast<const std::uint8_t*>(counters + 1) + std::size_t(counters->length) * 4;
    for (std::uint32_t i = 0; i < counters->counters_len && entry + 14 <= end; ++i) {
      std::uint32_t counter = 0;
      std::uint16_t length = 0;
      std::memcpy(&counter, entry, 4);
      std::memcpy(&length, entry + 12, 2);
      if (entry + 14 + length > end) break;
      if (QByteArray(reinterpret_cast<const char*>(entry + 14), length) == "SERVERTIME") serverTime_ = counter;
      entry += (14 + std::size_t(length) + 3) & ~std::size_t(3);
    }
  }
  std::free(counters);
  if (serverTime_ == 0) return fail("the X server has no SERVERTIME counter");
  // The server's clock against ours, read half way through a round trip.
  const qint64 sent = monotonicMs();
  xcb_sync_query_counter_reply_t* value =
      xcb_sync_query_counter_reply(s, xcb_sync_query_counter(s, serverTime_), nullptr);
  const qint64 received = monotonicMs();
  if (value == nullptr) return fail("the X server did not read its clock");
  const qint64 server = (qint64(value->counter_value.hi) << 32) | qint64(value->counter_value.lo);
  std::free(value);
  serverLead_ = server - (sent + received) / 2;
  scheduler_ = s;
}

ServerFrames::~ServerFrames() {
  // Once the application has let go of its connection the server has freed
  // all of it.
  auto* c = appConnection();
  if (c != nullptr && c == connection_) {
    cancel();
    for (const std::uint32_t pixmap : std::as_const(pixmaps_)) xcb_free_pixmap(c, pixmap);
    xcb_free_gc(c, gc_);
    xcb_flush(c);
  }
  // Copies still held back there draw nothing (their context was cleared
  // above) and go with the connection.
  if (scheduler_ != nullptr) xcb_disconnect(static_cast<xcb_connection_t*>(scheduler_));
}

void ServerFrames::add(int key, const QImage& frame) {
  auto* c = static_cast<xcb_connection_t*>(connection_);
  const QImage image = frame.convertToFormat(QImage::Format_RGB32);
  const auto width = static_cast<std::uint16_t>(image.width());
  const int height = image.height();
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, depth_, pixmap, static_cast<xcb_window_t>(window_), width, static_cast<std::uint16_t>(height));
  // In bands of rows that fit one request.
  const std::size_t limit = std::min<std::size_t>(std::size_t(xcb_get_maximum_request_length(c)) * 4, 1u << 20) - 64;
  const std::size_t row = std::size_t(width) * 4;
  const int rows = std::max(1, static_cast<int>(limit / row));
  for (int y = 0; y < height; y += rows) {
    const int band = std::min(rows, height - y);
    // The image's rows are exactly `row` bytes apart (32-bit pixels).
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc_, width, static_cast<std::uint16_t>(band), 0,
                  static_cast<std::int16_t>(y), 0, depth_, static_cast<std::uint32_t>(row * std::size_t(band)),
                  image.constScanLine(y));
  }
  pixmaps_.insert(key, pixmap);
  unsynced_ = true;
}

void ServerFrames::show(int key, const QRect& source, const QPoint& at) {
  auto* c = static_cast<xcb_connection_t*>(connection_);
  xcb_copy_area(c, pixmaps_.value(key), static_cast<xcb_window_t>(window_), gc_, static_cast<std::int16_t>(source.x()),
                static_cast<std::int16_t>(source.y()), static_cast<std::int16_t>(at.x()),
                static_cast<std::int16_t>(at.y()), static_cast<std::uint16_t>(source.width()),
                static_cast<std::uint16_t>(source.height()));
  xcb_flush(c);
}

void ServerFrames::showAt(qint64 due, int key, const QRect& source, const QPoint& at) {
  auto* s = static_cast<xcb_connection_t*>(scheduler_);
  const qint64 server = due + serverLead_;
  xcb_sync_waitcondition_t wait{};
  wait.trigger.counter = serverTime_;
  wait.trigger.wait_type = XCB_SYNC_VALUETYPE_ABSOLUTE;
  wait.trigger.wait_value.hi = static_cast<std::int32_t>(server >> 32);
  wait.trigger.wait_value.lo = static_cast<std::uint32_t>(server);
  wait.trigger.test_type = XCB_SYNC_TESTTYPE_POSITIVE_COMPARISON;
  // No event when the wait ends.
  wait.event_threshold.hi = 0x7fffffff;
  wait.event_threshold.lo = 0xffffffffu;
  xcb_sync_await(s, 1, &wait);
  // The pixmaps and the context belong to the application's connection; any
  // connection may use them.
  xcb_copy_area(s, pixmaps_.value(key), static_cast<xcb_window_t>(window_), gc_, static_cast<std::int16_t>(source.x()),
                static_cast<std::int16_t>(source.y()), static_cast<std::int16_t>(at.x()),
                static_cast<std::int16_t>(at.y()), static_cast<std::uint16_t>(source.width()),
                static_cast<std::uint16_t>(source.height()));
  scheduled_ = true;
}

void ServerFrames::send() {
  auto* s = static_cast<xcb_connection_t*>(scheduler_);
  if (unsynced_) {
    // The server may read the two connections in any order: the pixmaps
    // and the context the copies use must exist before they are sent.
    auto* c = static_cast<xcb_connection_t*>(connection_);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    unsynced_ = false;
  }
  xcb_flush(s);
  // Nothing is asked of this connection; drop whatever the server said.
  while (xcb_generic_event_t* event = xcb_poll_for_event(s)) std::free(event);
}

void ServerFrames::cancel() {
  if (!scheduled_) return;
  scheduled_ = false;
  auto* c = static_cast<xcb_connection_t*>(connection_);
  // Clipped to nothing on the application's connection, which the server
  // reads at once, the queued copies draw nothing; the context is freed
  // behind them on their own connection, and a new one draws from now on.
  xcb_set_clip_rectangles(c, XCB_CLIP_ORDERING_UNSORTED, gc_, 0, 0, 0, nullptr);
  xcb_free_gc(static_cast<xcb_connection_t*>(scheduler_), gc_);
  xcb_flush(static_cast<xcb_connection_t*>(scheduler_));
  gc_ = xcb_generate_id(c);
  const std::uint32_t values[] = {0};
  xcb_create_gc(c, gc_, static_cast<xcb_window_t>(window_), XCB_GC_GRAPHICS_EXPOSURES, values);
  xcb_flush(c);
  unsynced_ = true;
}

}  // namespace kova_design::detail
