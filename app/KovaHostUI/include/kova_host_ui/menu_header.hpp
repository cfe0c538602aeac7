// The top of the menu: the app's mark and name with a one-line status and
// its dot, and a card with the Kova ID and the daemon's readiness, a
// starting message, or "Not running". Main thread only.
#pragma once

#include <functional>
#include <string>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include "kova_design/tokens.hpp"

class QVBoxLayout;

namespace kova_host_kit {
class HostModel;
}

namespace kova_host_ui {


// Writes a text to the clipboard.
using CopyText = std::function<void(const std::string& text)>;

// The Kova ID in grouped monospaced characters with a copy button that
// shows "Copied" for 1.5 s (on the model's clock). `prominent`: the large
// form of the last setup page.
class KovaIDBadge final : public QWidget {
 public:
  KovaIDBadge(kova_host_kit::HostModel& model, const std::string& id, CopyText copy, bool prominent = false,
              QWidget* parent = nullptr);
  ~KovaIDBadge() override;
  // The ID without white space to the clipboard.
  void copy();
  bool copied() const { return copied_; }

 private:
  void set_copied(bool copied);

  kova_host_kit::HostModel& model_;
  std::string id_;
  CopyText copy_;
  QAbstractButton* button_;
  bool copied_ = false;
  std::uint64_t timer_ = 0;
};

class MenuHeader final : public QWidget {
 public:
  struct Status {
    QString text;
    kova_design::ColorToken dot;
  };

  MenuHeader(kova_host_kit::HostModel& model, CopyText copy, QWidget* parent = nullptr);
  static Status status(const kova_host_kit::HostModel& model);

 private:
  void schedule();
  void rebuild();

  kova_host_kit::HostModel& model_;
  CopyText copy_;
  QWidget* dot_;
  QWidget* status_text_;
  QVBoxLayout* card_box_;
  QWidget* card_ = nullptr;
  bool queued_ = false;
};

}  // namespace kova_host_ui
