// kova-test-x11-picture: shows the synthetic test picture (document mode,
// with the time bar of the moment it is drawn) in a window that covers the X
// screen, redrawn 60 times a second, so a capture of the screen carries the bar
// code. Prints "ready" once the window is mapped, then one line per key or
// button press it receives: "KeyPress keycode=K" or "ButtonPress button=B x=X y=Y".
// Runs until killed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kova_agent/synthetic.hpp"

namespace synthetic = kova_agent::synthetic;

int main() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fputs("kova-test-x11-picture: cannot open the display\n", stderr);
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  const auto width = static_cast<std::uint32_t>(DisplayWidth(dpy, screen));
  const auto height = static_cast<std::uint32_t>(DisplayHeight(dpy, screen));
  Visual* visual = DefaultVisual(dpy, screen);
  if (DefaultDepth(dpy, screen) != 24) {
    std::fputs("kova-test-x11-picture: the screen is not 24 bits deep\n", stderr);
    return 1;
  }
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // no window manager: placed where asked
  attrs.event_mask = KeyPressMask | ButtonPressMask | ExposureMask | StructureNotifyMask;
  const Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(dpy, win);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify) break;
  }
  // Keys go to this window.
  XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
  const GC gc = XCreateGC(dpy, win, 0, nullptr);

  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  XImage* image = XCreateImage(dpy, visual, 24, ZPixmap, 0, reinterpret_cast<char*>(pixels.data()), width, height,
                               32, static_cast<int>(width * 4));
  std::puts("ready");
  std::fflush(stdout);

  auto next = std::chrono::steady_clock::now();
  for (std::uint64_t frame = 0;; ++frame) {
    synthetic::draw_test_picture(pixels, synthetic::TestPictureInputs{.width = width,
                                                                      .height = height,
                                                                      .frame = frame,
                                                                      .mode = synthetic::MotionMode::Document,
                                                                      .cut_period = 0,
                                                                      .capture_ms = synthetic::wall_clock_ms()});
    // The bar says when the picture reaches the server, not when its
    // drawing began.
    synthetic::draw_overlay(pixels, width, height, synthetic::wall_clock_ms());
    XPutImage(dpy, win, gc, image, 0, 0, 0, 0, width, height);
    XFlush(dpy);
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == KeyPress) {
        std::printf("KeyPress keycode=%u\n", ev.xkey.keycode);
      } else if (ev.type == ButtonPress) {
        std::printf("ButtonPress button=%u x=%d y=%d\n", ev.xbutton.button, ev.xbutton.x, ev.xbutton.y);
      }
      std::fflush(stdout);
    }
    // 60 Hz, as a display refreshes: a period of a whole 16 ms would draw
    // 62.5 pictures a second, more than a 60 fps capture can take.
    next += std::chrono::nanoseconds(1'000'000'000 / 60);
    std::this_thread::sleep_until(next);
  }
}
