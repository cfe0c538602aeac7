// The values that travel between a waiting session and the approval queue:
// what a session asks for, what it gets back, how a local client's decision
// fared, and the limits that shield the person at the Mac from floods.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova_rt/clock.hpp"
#include "kova_trust/records/grants.hpp"

namespace kova_trust::approval {

using Permissions = grants::Permissions;
using SessionId = std::array<std::uint8_t, 16>;
using AttemptId = std::array<std::uint8_t, 16>;
using RequestId = std::array<std::uint8_t, 32>;

// A request for the consent of the person at the Mac.
struct ApprovalRequest {
  std::string label;                     // the name the viewer gave for itself, as received
  std::vector<std::uint8_t> viewer_key;  // the viewer's 91-byte SPKI
  AttemptId attempt{};                   // the connection attempt that raised it
  kova_rt::Duration timeout{};           // the caller's own limit; zero: the queue's
  std::uint32_t purpose = 0;             // `SessionPurpose` number
  Permissions maximum;                   // the most that may be granted
  bool permissions_only = false;         // asked inside a running session (voice call)
  // The session the request would admit, or the running one it would widen;
  // none: the queue draws a fresh id.
  std::optional<SessionId> session_id;
  std::optional<std::string> detail;     // the viewer's Kova ID, kept with a remembered grant
};

// What the waiting session gets back.
struct ApprovalOutcome {
  enum class Kind : std::uint8_t {
    Accepted,    // the person accepted: `granted` and `remember` (the grant was stored) are set
    Denied,      // the person refused, or the queue refused (capacity, spacing, quiet period)
    NoOneThere,  // no console user, no app to show it, or the answer never came
    TimedOut,    // the request's timer ran out
  };

  Kind kind = Kind::NoOneThere;
  Permissions granted;
  bool remember = false;

  static ApprovalOutcome accepted(Permissions granted, bool remember) { return {Kind::Accepted, granted, remember}; }
  static ApprovalOutcome denied() { return {Kind::Denied, {}, false}; }
  static ApprovalOutcome no_one_there() { return {Kind::NoOneThere, {}, false}; }
  static ApprovalOutcome timed_out() { return {Kind::TimedOut, {}, false}; }

  bool operator==(const ApprovalOutcome&) const = default;
};

std::string_view to_string(ApprovalOutcome::Kind kind);

// How a local client's decision fared.
enum class AnswerResult : std::uint8_t {
  Decided,    // the request left the queue with this decision
  Withdrawn,  // stale or mismatched: "approval_withdrawn"
  NotYours,   // another user's prompt, or not the one shown: "not_your_prompt"
  TooEarly,   // accept within the minimum display time: "approval_too_early"
};

std::string_view to_string(AnswerResult result);

struct ApprovalLimits {
  std::size_t capacity = 4;
  kova_rt::Duration spacing = std::chrono::seconds(10);
  kova_rt::Duration min_display = std::chrono::seconds(1);
  kova_rt::Duration refusal_window = std::chrono::seconds(600);
  std::size_t refusal_threshold = 3;
  kova_rt::Duration quiet_period = std::chrono::seconds(1800);
  kova_rt::Duration timeout = std::chrono::seconds(30);

  // The limits with the queue timeout taken from the setting
  // `approval_timeout_s`, clamped to 5..120 s.
  static ApprovalLimits with_timeout_setting(std::uint32_t approval_timeout_s);
};

// The setting `approval_timeout_s` clamped to 5..120 s.
kova_rt::Duration clamp_approval_timeout(std::uint32_t approval_timeout_s);

// Cleans a viewer's label for display: drops C0 and C1 controls, DEL and the
// bidirectional marks and embeddings, trims Unicode white space at both ends,
// and cuts it to 40 characters followed by "…" when longer. Malformed UTF-8
// sequences become U+FFFD.
std::string sanitize_label(std::string_view label);

}  // namespace kova_trust::approval
