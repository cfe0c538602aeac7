// The waiting request as a card in the menu and on the home page: who asks
// and what for, the seconds left, the permissions to grant as chips, and
// Deny/Accept. Accept counts only a second after the prompt was shown and a
// second after this card showed it; a remote viewer's injected input never
// answers or widens. The card edits the model's one prompt, so the approval
// panel shows the same choice. Main thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <QtWidgets/QWidget>

#include "kova_host_kit/approval_prompt.hpp"
#include "kova_host_kit/permission_kind.hpp"

class QVBoxLayout;

namespace kova_host_kit {
class HostModel;
}

namespace kova_host_ui {

class InputOrigin;
class RequestPermissionChips;

class IncomingRequestCard final : public QWidget {
 public:

  // The model (and its clock) must outlive the card.
  explicit IncomingRequestCard(kova_host_kit::HostModel& model, QWidget* parent = nullptr);
  ~IncomingRequestCard() override;

  // A second since the prompt was shown and since the card showed it, and
  // the deadline not reached, all by the card's own `now`.
  bool can_accept(const kova_host_kit::ApprovalPrompt& prompt) const;
  // The buttons' action: nothing for injected input, nor an early accept.
  void answer(bool allow);
  kova_host_kit::platform::ContinuousTime now() const { return now_; }

 protected:
  // Coming on screen starts the card's second again; leaving it stops the
  // ticks.
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void start_ticking();
  void sync();
  void rebuild();
  void refresh();
  void tick();
  // A tick when the card next changes.
  void schedule_tick();
  void stop_ticking();

  kova_host_kit::HostModel& model_;
  InputOrigin* origin_;
  QVBoxLayout* outer_;
  QWidget* content_ = nullptr;
  RequestPermissionChips* chips_ = nullptr;
  std::string request_;  // the request shown; empty without one
  kova_host_kit::platform::ContinuousTime now_;
  kova_host_kit::platform::ContinuousTime appeared_;
  std::uint64_t timer_ = 0;
  bool has_timer_ = false;
};

// The permissions the viewer would get, as chips to switch before accepting.
class RequestPermissionChips final : public QWidget {
 public:
  RequestPermissionChips(kova_host_kit::HostModel& model, const kova_host_kit::ApprovalPrompt& prompt,
                         const InputOrigin& origin, QWidget* parent = nullptr);
  // Flips one permission of the model's prompt; nothing for injected input
  // or once the prompt is gone.
  void toggle(kova_host_kit::PermissionKind kind);
  void refresh(const kova_host_kit::ApprovalPrompt& prompt);

 private:
  kova_host_kit::HostModel& model_;
  const InputOrigin& origin_;
  std::vector<std::pair<kova_host_kit::PermissionKind, QWidget*>> chips_;
};

}  // namespace kova_host_ui
