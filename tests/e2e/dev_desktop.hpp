// The development desktop as scripts/dev-desktop starts it: an Xvfb with
// openbox and an xterm, in a process group of the script's own that ends
// with the object that started it.
#pragma once

#include <cstdlib>
#include <string>

#include "e2e_support.hpp"

namespace kova_e2e {

// The first program the desktop needs that this machine lacks; empty when
// none is missing.
inline std::string missing_desktop_tool() {
  for (const std::string tool : {"Xvfb", "openbox", "xterm", "xprop", "xwininfo"}) {
    if (std::system(("command -v " + tool + " >/dev/null").c_str()) != 0) return tool;
  }
  return {};
}

class DevDesktop {
 public:
  explicit DevDesktop(const fs::path& script) : process_({script.string(), "640x480"}) {
    const auto at = process_.wait_for("DISPLAY=:", 30s);
    if (!at || !process_.wait_for("\n", 5s, *at)) return;
    const auto out = process_.output();
    display_ = out.substr(*at + 8, out.find('\n', *at) - *at - 8);
  }
  // Its X server, window manager and xterm share its process group.
  ~DevDesktop() { ::kill(-process_.pid(), SIGKILL); }

  // The display it printed once its xterm was mapped (":N"); empty when it
  // printed none.
  const std::string& display() const { return display_; }
  Process& process() { return process_; }

 private:
  Process process_;
  std::string display_;
};

}  // namespace kova_e2e
