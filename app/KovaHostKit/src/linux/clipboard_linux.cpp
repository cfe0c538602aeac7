// The clipboard through the toolkit (X11 or Wayland selection, or the
// offscreen platform's own in tests).
#include <QClipboard>
#include <QGuiApplication>

#include "kova_host_kit/platform/clipboard.hpp"

namespace kova_host_kit::platform {

namespace {

class ToolkitClipboard final : public Clipboard {
 public:
  void set_text(const std::string& text) override {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(text));
  }
};

}  // namespace

std::unique_ptr<Clipboard> make_clipboard() { return std::make_unique<ToolkitClipboard>(); }

}  // namespace kova_host_kit::platform
