/*
 * Builds the state that a local client is shown and sends it again when something changes. What
 * goes in depends on the client's role: settings go to everyone, while sessions, approvals, OS
 * permissions and the account status are limited. Publishing to all subscribers takes several
 * passes over the list, so that roles and snapshots are worked out while the list is unlocked. Two
 * coroutines start it, one on permission changes and one on host changes.
 */
#include "kova_host/local/snapshot.hpp"

#include <optional>
#include <utility>

#include "kova_host/registration.hpp"
#include "kova_host/local/handler.hpp"
#include "kova_host/local/kova.hpp"
#include "kova_host/service/permissions_watch.hpp"
#include "kova_host/service/hub.hpp"
#include "kova_host/settings.hpp"
#include "kova_session/host/viewer_sessions.hpp"
#include "kova_session/kept/kova_sessions.hpp"
#include "kova_trust/approvals/approval_queue.hpp"

namespace kova_host::local::snapshot {

namespace lv1 = ::kova::local::v1;

namespace {

std::optional<service::ConsoleHolder> holder_of(const SnapshotContext& context) {
  return service::console_holder(*context.hub);
}

// Gives 0 to 15, or -1 for any other character, so callers have to check the sign before they use
// it.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes of the UTF-8 character that starts with `lead`.
std::size_t character_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A stray continuation byte or an invalid lead counts as one byte, so the cutting still moves
  // forward.
  return 1;
}

}  // namespace

// The view is the same role that the request handler derives, so snapshots and requests follow one
// rule.
ClientView client_view(const SnapshotContext& context, const LocalPeer& peer) {
  const auto holder = holder_of(context);
  const auto settings = context.settings->settings();
  return local_role(peer, holder, settings.frontend_ids, settings.team_id);
}

// Pieces that are not hex are skipped without an error, so the result may be shorter than
// expected. For example, "a1zz+f" gives the two bytes 0xA1 and 0x0F.
std::string decode_directory_key(std::string_view text) {
  // Cut into pieces of two characters; a trailing single one is ignored.
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t first = character_length(static_cast<unsigned char>(text[at]));
    // Only one character is left. In "abc" this stops at the c, after the byte 0xAB.
    if (at + first >= text.size()) break;
    const std::size_t second = character_length(static_cast<unsigned char>(text[at + first]));
    if (at + first + second > text.size()) break;
    // A multi-byte character fills its place in a piece but yields no byte, which shifts the
    // pairing by characters, not by bytes.
    if (first == 1 && second == 1) {
      const char a = text[at];
      const int low = hex_digit(text[at + 1]);
      // A plus sign before a single digit is accepted, so "+f" gives 15.
      if (low >= 0 && a == '+') {
        out.push_back(static_cast<char>(low));
      } else if (low >= 0 && hex_digit(a) >= 0) {
        out.push_back(static_cast<char>(hex_digit(a) * 16 + low));
      }
    }
    at += first + second;
  }
  return out;
}

lv1::PublicSettings public_settings(const settings::Settings& s) {
  lv1::PublicSettings out;
  // The message's values lie one above those of the settings: 0 there becomes 1 here. Both enums
  // must therefore keep the same order.
  out.set_access_mode(static_cast<lv1::AccessMode>(static_cast<int>(s.access_mode) + 1));
  // This list is fixed and does not depend on the settings passed in.
  for (auto purpose : {::kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP,
                       ::kova::v1::SessionPurpose::SESSION_PURPOSE_TERMINAL, ::kova::v1::SessionPurpose::SESSION_PURPOSE_COMPANION}) {
    out.add_allowed_purposes(purpose);
  }
  out.set_max_viewers(s.max_viewers);
  out.set_low_cpu(s.low_cpu);
  out.set_signal_url(s.signal_url);
  out.set_telemetry_enabled(s.telemetry_enabled);
  out.set_directory_key(decode_directory_key(s.directory_key));
  out.set_relay_override(s.relay_override);
  out.set_listen_port(s.listen_port);
  out.set_idle_timeout_s(s.idle_timeout_s);
  out.set_allow_console_follow(s.allow_console_follow);
  out.set_session_keep_s(s.session_keep_s);
  return out;
}

// Root sees all sessions, others those of their own uid, up to kMaxVisibleSessions.
std::vector<lv1::SessionSummary> visible_sessions(const kova_session::ViewerSessions& sessions,
                                                  const ClientView& view) {
  std::vector<lv1::SessionSummary> out;
  sessions.visit([&](const kova_session::SessionKey&, const kova_session::ViewerSessionEntry& entry) {
    // Checked before adding as well, so the cap holds even if it is zero.
    if (out.size() == kMaxVisibleSessions) return false;
    if (view.root || entry.uid == view.uid) out.push_back(entry.summary);
    return out.size() < kMaxVisibleSessions;
  });
  return out;
}

// Only a missing permission carries an action text. For "screen" its code is
// "host.permission.screen" and its fallback is "screen".
lv1::OsPermissionStatus os_permission_row(lv1::OsPermission permission, bool granted, std::string_view name) {
  lv1::OsPermissionStatus row;
  row.set_permission(permission);
  row.set_granted(granted);
  row.set_can_request_here(true);
  row.set_owner_identity(std::string(kPermissionOwner));
  if (!granted) {
    ::kova::v1::LocalizedText action;
    action.set_code("host.permission." + std::string(name));
    action.set_fallback(std::string(name));
    row.set_action(std::move(action));
  }
  return row;
}

lv1::DeviceStatus device_status(const SnapshotContext& context, bool privileged, std::size_t frontend_count) {
  lv1::DeviceStatus out;
  {
    // Held just while the fields are copied and released before the hub is asked for the console
    // holder.
    std::lock_guard lock(context.device_status->m);
    const auto& s = context.device_status->status;
    out.set_kova_id(s.kova_id);
    out.set_registered(s.registered);
    out.set_online(s.online);
    // Other clients get the status with this field left unset.
    if (privileged) out.set_account_status(s.account_status);
  }
  // The daemon keeps no account state of its own: no device key hash.
  const bool present = holder_of(context).has_value();
  out.set_console_present(present);
  // Approvals need somebody at the console and at least one connected frontend; with a holder but
  // no frontends this is false.
  out.set_approval_ui_available(present && frontend_count > 0);
  return out;
}

// Works from the view and count it is given and does not look up the client again, so both should
// be fresh.
lv1::LocalSnapshot build_for_client(const SnapshotContext& context, const ClientView& view,
                                    std::size_t frontend_count) {
  lv1::LocalSnapshot out;
  // 1.
  const auto holder = holder_of(context);
  // 2.
  const auto current = context.settings->snapshot();
  out.set_settings(public_settings(current.settings));
  const std::uint64_t revision = current.revision;
  // 3.
  if (holder && (holder->session.uid == view.uid || view.root)) {
    ::kova::v1::SessionTarget target;
    target.set_id(std::string(16, '\0'));
    target.set_os_user_id(std::to_string(holder->session.uid));
    target.set_generation(holder->lease_id);
    out.add_targets(std::move(target));
  }
  // 4.
  out.set_daemon_boot_id(context.clients->boot_id());
  // 5, 6.
  out.set_status(device_status(context, view.console_frontend || view.root, frontend_count));
  out.set_sessions(visible_sessions(*context.sessions, view));
  // Being root is not enough for approvals. A frontend gets at most one, the head of the queue for
  // its uid.
  if (view.console_frontend && context.approvals) {
    if (auto shown = context.approvals->shown_head(view.uid)) out.add_approvals(std::move(*shown));
  }
  // 7.
  if (view.console_frontend || view.root) {
    const service::AgentPermissions flags = context.hub->holder_permissions();
    out.add_os_permissions(os_permission_row(lv1::OsPermission::OS_PERMISSION_SCREEN, flags.screen_recording, "screen"));
    out.add_os_permissions(
        os_permission_row(lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY, flags.accessibility, "accessibility"));
    // The microphone state may be unknown, and it is then shown as not granted.
    out.add_os_permissions(
        os_permission_row(lv1::OsPermission::OS_PERMISSION_MICROPHONE, flags.microphone.value_or(false), "microphone"));
  }
  // 8.
  out.set_kova_sessions(sessions::visible_kept(context.kova_sessions->list(), *context.clients, view));
  // 9.
  out.set_state_revision(revision);
  out.set_settings_revision(revision);
  return out;
}

// Offers the subscriber the snapshot built under its id; false makes the caller drop it.
bool push_to_subscriber(const std::map<std::uint64_t, lv1::LocalSnapshot>& snapshots, const std::string& boot_id,
                        LocalSubscriber& subscriber) {
  auto it = snapshots.find(subscriber.id);
  // This client joined after the snapshots were planned. It is kept, since subscribing already
  // gave it one.
  if (it == snapshots.end()) return true;
  lv1::LocalEvent change;
  change.set_snapshot(it->second);
  return offer_to_subscriber(subscriber, boot_id, change);
}

// Refreshes the stored roles and then sends each subscriber a new snapshot. Ids link the passes,
// because subscribers may come and go while the list is unlocked.
void publish(const SnapshotContext& context) {
  LocalClients& clients = *context.clients;
  // 1.
  const auto holder = holder_of(context);
  // 2.
  std::vector<std::pair<std::uint64_t, LocalPeer>> identities;
  // Peers are copied out so that the hub and the settings are not asked under the list's lock.
  clients.visit([&](LocalSubscriber& s) {
    if (s.queue.is_closed()) return false;
    identities.emplace_back(s.id, s.peer);
    return true;
  });
  // 3.
  std::map<std::uint64_t, ClientView> views;
  for (const auto& [id, peer] : identities) views.emplace(id, client_view(context, peer));
  // 4.
  std::size_t frontends = 0;
  std::vector<std::pair<std::uint64_t, ClientView>> pairs;
  clients.visit([&](LocalSubscriber& s) {
    auto it = views.find(s.id);
    if (it == views.end()) return true;
    // The stored role also steers later events, so it must be renewed here and not just used for
    // the snapshot.
    s.role = it->second;
    // The count has to be complete before the first snapshot is built, since it goes into all of
    // them. With two frontends of the console user, each snapshot is built with 2.
    if (holder && s.role.console_frontend && s.role.uid == holder->session.uid) ++frontends;
    pairs.emplace_back(s.id, s.role);
    return true;
  });
  // 5.
  std::map<std::uint64_t, lv1::LocalSnapshot> snapshots;
  for (const auto& [id, view] : pairs) snapshots.emplace(id, build_for_client(context, view, frontends));
  // 6.
  clients.visit([&](LocalSubscriber& s) { return push_to_subscriber(snapshots, clients.boot_id(), s); });
}

// Sends two versions of the status, because the account status may go to frontends and root only.
void publish_device_status(const SnapshotContext& context) {
  const auto holder = holder_of(context);
  const std::size_t frontends = holder ? context.clients->count_frontends(holder->session.uid) : 0;
  lv1::LocalEvent privileged;
  privileged.set_status(device_status(context, true, frontends));
  (void)context.clients->publish(privileged, LocalFilter::frontend_or_root());
  lv1::LocalEvent plain;
  plain.set_status(device_status(context, false, frontends));
  (void)context.clients->publish(plain, LocalFilter::plain_clients());
}

// Publishes after a change, not on entry, and has no end of its own. The context is held by value
// so that it lives as long as the coroutine.
boost::asio::awaitable<void> republish_on_permissions(SnapshotContext context) {
  for (;;) {
    co_await context.hub->permissions_changed();
    publish(context);
  }
}

// The context moves into the hook, which keeps it alive while the watch task can still call it.
boost::asio::awaitable<void> follow_host_changes(kova_session::HostEventReceiver changes, SnapshotContext context) {
  // A named hook: a temporary inside co_await is destroyed twice by this compiler.
  std::function<void()> refresh = [context = std::move(context)] { publish(context); };
  co_await runtime::permissions::watch_task(std::move(changes), std::move(refresh));
}

}  // namespace kova_host::local::snapshot
