// The approval request in front of the person: which request, when it was
// shown, until when it can be answered, the permissions to grant and
// whether to remember the device. The answer window comes from the
// daemon's expiry on the uptime clock; accepts count only after the prompt
// has been visible for a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kova/local/v1/local.kova.hpp"
#include "kova/v1/auth.kova.hpp"
#include "kova_host_kit/permission_kind.hpp"
#include "kova_host_kit/platform/clocks.hpp"

class QSettings;

namespace kova_host_kit {

struct ApprovalPrompt {
  enum class Request { connect, chat, terminal, call, moreAccess };

  static constexpr auto kAcceptDelay = std::chrono::seconds(1);
  static constexpr auto kFallbackWindow = std::chrono::seconds(30);
  static constexpr auto kLongestWindow = std::chrono::seconds(120);

  // `now_us` is the uptime clock's reading in microseconds; the permissions
  // start as `defaults` limited to what the request allows.
  ApprovalPrompt(kova::local::v1::PendingApproval pending, platform::ContinuousTime shown_at, std::uint64_t now_us,
                 const std::set<PermissionKind>& defaults);

  kova::local::v1::PendingApproval pending;
  platform::ContinuousTime shown_at;
  platform::ContinuousTime deadline;
  kova::v1::Permissions permissions;  // edited by the views
  bool remember = false;

  Request request() const;
  std::string device_name() const;
  std::string fingerprint_text() const;
  // The kinds the request allows, in case order.
  std::vector<PermissionKind> offered_kinds() const;
  bool is_org_verified() const { return pending.session().org_verified(); }
  bool can_accept(platform::ContinuousTime at) const;
  std::int64_t seconds_left(platform::ContinuousTime at) const;
  // Grants only what the request allows, whatever `permissions` holds.
  kova::local::v1::ApprovalDecision decision(bool accept, const std::string& boot_id) const;

  // Control and format characters (and the bidirectional marks) dropped,
  // then at most 40 user-perceived characters.
  static std::string clean_display_name(std::string_view text);
  static std::chrono::microseconds answer_window(std::uint64_t expires_us, std::uint64_t now_us);

  friend bool operator==(const ApprovalPrompt&, const ApprovalPrompt&) = default;
};

// "approval.defaults": the raw values, sorted. Absent, or not a list of
// texts: all eleven kinds. Texts that name no kind are skipped.
std::set<PermissionKind> load_approval_defaults(const QSettings& store);
void store_approval_defaults(QSettings& store, const std::set<PermissionKind>& kinds);

}  // namespace kova_host_kit
