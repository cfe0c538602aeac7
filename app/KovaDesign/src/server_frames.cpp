#include "server_frames.hpp"

#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

namespace kova_design::detail {
namespace {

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
}

ServerFrames::~ServerFrames() {
  // Once the application has let go of its connection the server has freed
  // all of it.
  auto* c = appConnection();
  if (c == nullptr || c != connection_) return;
  for (const std::uint32_t pixmap : std::as_const(pixmaps_)) xcb_free_pixmap(c, pixmap);
  xcb_free_gc(c, gc_);
  xcb_flush(c);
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
}

void ServerFrames::show(int key, const QRect& source, const QPoint& at) {
  auto* c = static_cast<xcb_connection_t*>(connection_);
  xcb_copy_area(c, pixmaps_.value(key), static_cast<xcb_window_t>(window_), gc_, static_cast<std::int16_t>(source.x()),
                static_cast<std::int16_t>(source.y()), static_cast<std::int16_t>(at.x()),
                static_cast<std::int16_t>(at.y()), static_cast<std::uint16_t>(source.width()),
                static_cast<std::uint16_t>(source.height()));
  xcb_flush(c);
}

}  // namespace kova_design::detail
