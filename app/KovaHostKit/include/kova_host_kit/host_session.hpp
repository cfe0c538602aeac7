// What the views show as one session: a kept session with the connections
// that belong to it, or a group of plain connections that belong together.
// Rebuilt from the daemon's two lists on every read, never stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/local/v1/local.kova.hpp"

namespace kova_host_kit {

struct HostSession {
  enum class Call { none, incoming, outgoing, active };
  enum class Activity { screen, chat, terminal, files, tunnel };
  using Time = std::chrono::system_clock::time_point;

  std::string id;  // the kept session's handle, or the key of a group
  bool is_kova_session = false;
  std::string name;
  std::string fingerprint;
  bool org_verified = false;
  std::vector<kova::local::v1::SessionSummary> connections;
  std::uint32_t kept_terminals = 0;
  std::optional<Time> created;
  std::optional<Time> last_active;
  std::optional<Time> expires;
  Call call = Call::none;

  bool is_connected() const { return !connections.empty(); }
  bool is_away() const { return is_kova_session && connections.empty(); }
  const kova::local::v1::SessionSummary* main_connection() const;
  const kova::local::v1::SessionSummary* chat_connection() const;
  // The connection a call can be started on (kept sessions only). Views
  // written against the other naming call this `callConnection`.
  const kova::local::v1::SessionSummary* call_capable_connection() const;
  // The connection a call is ringing or running on, else the call-capable
  // one. Views written against the other naming call this
  // `callingConnection`.
  const kova::local::v1::SessionSummary* call_connection() const;
  std::vector<Activity> activities() const;

  static Call call_of(kova::local::v1::CallState state);

  friend bool operator==(const HostSession&, const HostSession&) = default;
};

std::string_view raw_value(HostSession::Activity activity);
std::optional<HostSession::Activity> activity(std::string_view text);

// Kept sessions with their connections first, then the groups of the
// remaining connections; sessions with connections before those without,
// which come newest activity first.
std::vector<HostSession> all_sessions(const std::vector<kova::local::v1::KovaSessionSummary>& kept,
                                      const std::vector<kova::local::v1::SessionSummary>& connections);

}  // namespace kova_host_kit
