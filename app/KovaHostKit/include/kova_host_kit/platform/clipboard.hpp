// The general clipboard, written as plain text (Copy Kova ID).
#pragma once

#include <memory>
#include <string>

namespace kova_host_kit::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Clears the clipboard and puts `text` on it as plain text.
  virtual void set_text(const std::string& text) = 0;
};

// The toolkit's clipboard; needs the GUI application.
std::unique_ptr<Clipboard> make_clipboard();

}  // namespace kova_host_kit::platform
