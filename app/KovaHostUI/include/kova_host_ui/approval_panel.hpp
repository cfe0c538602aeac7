// The approval panel: one stay-on-top tool window hosting ApprovalView,
// shown by ApprovalPresenter while the model has a prompt. Input that
// kova-agent injected for a viewer (InjectedInput) never reaches the panel.
// Main thread only.
#pragma once

#include <functional>
#include <string>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "kova_host_ui/injected_input.hpp"

class QEvent;

namespace kova_host_kit {
class HostModel;
}

namespace kova_host_ui {

class ApprovalPanel final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 440, kHeight = 320;

  explicit ApprovalPanel(kova_host_kit::HostModel& model);
  ~ApprovalPanel() override;

 protected:
  // Drops tagged input meant for the panel or anything inside it.
  bool eventFilter(QObject* watched, QEvent* event) override;
  // The window manager's close (its button, Alt+F4) is refused and a
  // minimised panel comes back: only an answer, the deadline or the
  // daemon's withdrawal takes the request away.
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
};

class ApprovalPresenter final : public QObject {
  Q_OBJECT

 public:
  // Reads KOVA_HOST_TRACE (any value, also empty, turns tracing on).
  explicit ApprovalPresenter(kova_host_kit::HostModel& model, QObject* parent = nullptr);
  ~ApprovalPresenter() override;

  // Shows the panel for the model's prompt, hides it without one.
  void sync();
  ApprovalPanel* panel() const { return panel_; }
  bool trace() const { return trace_; }

  // Where the trace line goes; standard error by default.
  std::function<void(const std::string&)> write_trace;

 private:
  kova_host_kit::HostModel& model_;
  QPointer<ApprovalPanel> panel_;
  bool trace_ = false;
  bool sync_queued_ = false;
};

}  // namespace kova_host_ui
