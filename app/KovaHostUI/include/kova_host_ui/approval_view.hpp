// The approval panel's content: who asks, whether an organisation vouches
// for them, the key, the countdown, the offered permissions, remember, and
// Deny/Accept. It keeps no copy of the request: every control reads and
// writes the model's prompt. Main thread only.
#pragma once

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include "kova_host_kit/approval_prompt.hpp"
#include "kova_host_kit/permission_kind.hpp"

namespace kova_host_kit {
class HostModel;
}

namespace kova_host_ui {

// The panel's heading: the name, quoted when no organisation verified it.
QString approval_title(const kova_host_kit::ApprovalPrompt& prompt);
// The request card's second line.
QString approval_request_line(const kova_host_kit::ApprovalPrompt& prompt);
// The accept button's accessibility hint for a kind of request.
QString approval_accept_hint(kova_host_kit::ApprovalPrompt::Request request);
// The one short vocabulary for the eleven permissions.
QString short_label(kova_host_kit::PermissionKind kind);

class ApprovalView final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 440;

  // The model (and its clock) must outlive the view.
  explicit ApprovalView(kova_host_kit::HostModel& model, QWidget* parent = nullptr);
  ~ApprovalView() override;

  // Seconds left until the deadline, rounded up, never below 0.
  static std::int64_t seconds_left(kova_host_kit::platform::ContinuousTime now,
                                   kova_host_kit::platform::ContinuousTime deadline);
  // When a view of a request next shows something else: the countdown's
  // next whole second, or the moment accepting becomes possible.
  static kova_host_kit::platform::ContinuousTime next_change(kova_host_kit::platform::ContinuousTime now,
                                                             kova_host_kit::platform::ContinuousTime deadline,
                                                             kova_host_kit::platform::ContinuousTime accept_from);
  // One tick: the time read again, the expiry asked of the model.
  void tick();

 private:
  void rebuild();
  void refresh();
  void schedule_tick();
  void refuse();
  void accept();

  kova_host_kit::HostModel& model_;
  kova_host_kit::platform::ContinuousTime now_;
  std::string request_;  // the request the content was built for; empty without one
  std::uint64_t timer_ = 0;
  bool has_timer_ = false;
  QWidget* content_ = nullptr;
};

}  // namespace kova_host_ui
