// The development host's X desktop (scripts/dev-desktop, which
// `scripts/dev-run --x11` starts when no DISPLAY is given): every start shows
// the xterm mapped and holding the keyboard focus, so the first picture is
// not black and the first typed line reaches the shell; a stop leaves no X
// server behind.
#include "dev_desktop.hpp"
#include "e2e_support.hpp"

#include <X11/Xlib.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace {

using namespace kova_e2e;

const fs::path kDevDesktop = KOVA_E2E_DEV_DESKTOP;

// A window may go between listing and asking; Xlib's default handler would
// end the test.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The top-level window titled `title` below `w`, or 0.
Window find_titled(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    const bool match = title == name;
    XFree(name);
    if (match) return w;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) found = find_titled(d, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

// The pid of the X server the desktop script started, or 0.
pid_t x_server_of(pid_t script) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold spaces, not a ')'.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    if (parent == script && line.substr(open + 1, close - open - 1) == "Xvfb") return std::stoi(pid);
  }
  return 0;
}

// Whether `w` is `top` or lies below it.
bool within(Display* d, Window w, Window top) {
  while (w != 0 && w != top) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return false;
    if (children != nullptr) XFree(children);
    if (w == root) return false;
    w = parent;
  }
  return w == top;
}

TEST(DevDesktopE2e, EveryStartShowsTheXtermWithTheFocus) {
  NEED(kDevDesktop);
  if (const auto tool = missing_desktop_tool(); !tool.empty()) GTEST_SKIP() << tool << " is missing";
  for (int start = 1; start <= 5; ++start) {
    SCOPED_TRACE(fmt::format("start {}", start));
    DevDesktop started(kDevDesktop);
    Process& desktop = started.process();
    const std::string& line = started.display();
    ASSERT_FALSE(line.empty()) << desktop.output();

    XSetErrorHandler(ignore_x_error);
    Display* d = XOpenDisplay(line.c_str());
    ASSERT_NE(d, nullptr) << line;
    const Window xterm = find_titled(d, DefaultRootWindow(d), "kova desktop");
    ASSERT_NE(xterm, 0u) << "no xterm on " << line;
    XWindowAttributes attributes{};
    ASSERT_TRUE(XGetWindowAttributes(d, xterm, &attributes));
    EXPECT_EQ(attributes.map_state, IsViewable);
    // The window manager hands the new window the focus as it maps it.
    bool focused = false;
    for (const auto until = Clock::now() + 5s; !focused && Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      Window focus = 0;
      int revert = 0;
      XGetInputFocus(d, &focus, &revert);
      focused = within(d, focus, xterm);
    }
    EXPECT_TRUE(focused) << "the xterm does not have the keyboard focus";
    XCloseDisplay(d);

    // The server itself, not its socket: once it has stopped, a parallel
    // test's server may take the same display number.
    const pid_t server = x_server_of(desktop.pid());
    ASSERT_GT(server, 0) << "no X server below the desktop script";

    // It waits for each of the three programs it started; on a machine
    // busy with other tests that takes longer than a daemon's stop.
    desktop.signal(SIGTERM);
    const auto code = desktop.wait_exit(3 * kStopLimit);
    ASSERT_TRUE(code.has_value()) << desktop.output();
    EXPECT_EQ(*code, 0) << desktop.output();
    EXPECT_FALSE(::kill(server, 0) == 0 || errno != ESRCH) << "the X server outlived the desktop";
  }
}

}  // namespace
