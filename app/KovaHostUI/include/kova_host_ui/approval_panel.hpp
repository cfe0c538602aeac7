// The approval panel: one stay-on-top tool window hosting ApprovalView,
// shown by ApprovalPresenter while the model has a prompt. Input that
// kova-agent injected for a viewer carries the injection tag and never
// reaches the panel. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QEvent;
class QInputEvent;

namespace kova_host_kit {
class HostModel;
}

namespace kova_host_ui {

namespace InjectedInput {
// "KOVAINJ1", the first character the high byte; kova-agent writes it into
// every event it posts for a viewer.
inline constexpr std::uint64_t tag = 0x4B4F5641494E4A31ULL;
inline constexpr bool is_tag(std::uint64_t value) { return value == tag; }

// Where an input event's source user data comes from. X11 input carries
// none, so the default answers nothing; tests install their own.
using SourceUserData = std::function<std::optional<std::uint64_t>(const QInputEvent&)>;
void set_source_user_data(SourceUserData source);

// Only mouse buttons, moves, drags, keys, modifier changes and the wheel can
// be injected; entering, leaving and every other event never count.
bool is_injected(const QEvent& event);
}  // namespace InjectedInput

class ApprovalPanel final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 440, kHeight = 320;

  explicit ApprovalPanel(kova_host_kit::HostModel& model);
  ~ApprovalPanel() override;

 protected:
  // Drops tagged input meant for the panel or anything inside it.
  bool eventFilter(QObject* watched, QEvent* event) override;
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
