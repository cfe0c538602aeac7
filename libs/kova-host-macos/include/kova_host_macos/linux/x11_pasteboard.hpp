// The pasteboard on X11: the CLIPBOARD selection.
//
// Writing takes the selection over and serves it (TARGETS, TIMESTAMP and one
// target per type, INCR for data above the threshold); reading asks the
// current owner with XConvertSelection and a time limit, INCR included.
// XFixes selection events raise the change count (our own takeover is counted
// when it happens, so its event is not counted again). Pasteboard types map to
// targets: "public.utf8-plain-text" UTF8_STRING (also served and read as
// "text/plain;charset=utf-8"), "public.html" text/html, "public.png"
// image/png, "public.tiff" image/tiff, "public.file-url" text/uri-list (one
// line per item, CR LF), the remote-clip marker under its own name.
//
// One thread owns the X connection; every call is handed to it and waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kova_host_macos/clipboard.hpp"
#include "kova_rt/expected.hpp"

namespace kova_host_macos::clipboard {

struct X11PasteboardOptions {
  // Each wait of a read: the owner's answer and every INCR piece.
  std::chrono::milliseconds convert_wait{2000};
  // A read that grows beyond this is dropped (it is another client's data).
  std::size_t max_read = std::size_t{512} << 20;
  // Data above this is served with INCR, in pieces of this size.
  std::size_t incr_threshold = std::size_t{256} << 10;
};

class X11Pasteboard : public Pasteboard {
 public:
  // INCR transfers done, for tests.
  virtual std::uint64_t incr_reads() const = 0;
  virtual std::uint64_t incr_sends() const = 0;
};

// Connects to the X server `display_name` (empty: $DISPLAY).
[[nodiscard]] std::expected<std::shared_ptr<X11Pasteboard>, std::string> make_x11_pasteboard(
    const std::string& display_name, X11PasteboardOptions options = {});

}  // namespace kova_host_macos::clipboard
