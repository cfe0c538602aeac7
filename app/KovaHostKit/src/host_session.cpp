/*
 * Merges kept sessions and live connections into one list of HostSession values. all_sessions
 * matches each connection to its kept sessions, builds one entry per kept session, then groups the
 * unclaimed connections into further entries. Connected sessions come first, and the others follow
 * by latest activity. The HostSession methods then choose among an entry's connections by purpose,
 * returning pointers into its own connections vector, which hold only while that vector is
 * unchanged.
 */
#include "kova_host_kit/host_session.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "kova_host_kit/approval_prompt.hpp"

namespace kova_host_kit {

namespace {

namespace lv1 = kova::local::v1;
using Purpose = kova::v1::SessionPurpose;
using Summary = lv1::SessionSummary;

// Ranks call states so that several connections reduce to one: active beats incoming, which beats
// outgoing, which beats none.
int priority(HostSession::Call c) {
  switch (c) {
    case HostSession::Call::none:
      return 0;
    case HostSession::Call::outgoing:
      return 1;
    case HostSession::Call::incoming:
      return 2;
    case HostSession::Call::active:
      return 3;
  }
  return 0;
}

const Summary* first_with(const std::vector<Summary>& list, Purpose p) {
  for (const auto& s : list) {
    if (s.purpose() == p) return &s;
  }
  return nullptr;
}

// Zero and negative values mean "not set", so 0 gives nullopt rather than a date in 1970.
std::optional<HostSession::Time> time_of(std::int64_t unix_ms) {
  if (unix_ms < 1) return std::nullopt;
  return HostSession::Time(std::chrono::milliseconds(unix_ms));
}

// The kept record has precedence; connections only fill in an empty name or fingerprint and can
// raise the call state.
HostSession from_kept(const lv1::KovaSessionSummary& k, std::vector<Summary> matched) {
  HostSession s;
  s.id = k.handle();
  s.is_kova_session = true;
  // With no kept name and connections named "A" then "B", the last one, "B", is used. The
  // reference may point into matched, so it must be read before matched is moved from below.
  const std::string& name =
      !k.viewer_name().empty() ? k.viewer_name() : (matched.empty() ? k.viewer_name() : matched.back().viewer_name());
  s.name = ApprovalPrompt::clean_display_name(name);
  s.fingerprint = !k.viewer_fingerprint().empty() || matched.empty() ? k.viewer_fingerprint()
                                                                     : matched.back().viewer_fingerprint();
  s.org_verified = k.org_verified();
  s.kept_terminals = k.kept_terminals();
  s.created = time_of(k.created_unix_ms());
  s.last_active = time_of(k.last_active_unix_ms());
  // The expiry is set only while the session has no connection.
  if (matched.empty()) s.expires = time_of(k.expires_unix_ms());
  s.call = HostSession::call_of(k.call());
  for (const auto& c : matched) {
    const auto mapped = HostSession::call_of(c.call());
    // Only a higher rank replaces the state: kept outgoing with a connection at incoming gives
    // incoming, while a connection at none changes nothing.
    if (priority(mapped) > priority(s.call)) s.call = mapped;
  }
  s.connections = std::move(matched);
  return s;
}

// The group must not be empty, as the identity fields are read from its first connection. That
// reference points into group, so the move into s.connections has to come last.
HostSession from_group(std::string key, std::vector<Summary> group) {
  HostSession s;
  s.id = std::move(key);
  const Summary& first = group.front();
  s.is_kova_session = !first.kova_session().empty();
  s.name = ApprovalPrompt::clean_display_name(first.viewer_name());
  s.fingerprint = first.viewer_fingerprint();
  s.org_verified = first.org_verified();
  s.call = HostSession::call_of(first.call());
  for (const auto& c : group) {
    const auto mapped = HostSession::call_of(c.call());
    if (priority(mapped) > priority(s.call)) s.call = mapped;
  }
  s.connections = std::move(group);
  return s;
}

// The order must match the enumerators of HostSession::Activity: raw_value indexes this array by
// the enum value, and activity() casts the index back.
constexpr std::array<std::string_view, 5> kActivityNames = {"screen", "chat", "terminal", "files", "tunnel"};

}  // namespace

HostSession::Call HostSession::call_of(lv1::CallState state) {
  switch (state) {
    case lv1::CallState::CALL_STATE_RINGING_VIEWER:
      return Call::outgoing;
    case lv1::CallState::CALL_STATE_RINGING_HOST:
      return Call::incoming;
    case lv1::CallState::CALL_STATE_ACTIVE:
      return Call::active;
    default:
      return Call::none;
  }
}

// Prefers a desktop connection, then the first of any purpose; null only when there are no
// connections.
const Summary* HostSession::main_connection() const {
  if (auto* d = first_with(connections, Purpose::SESSION_PURPOSE_DESKTOP)) return d;
  return connections.empty() ? nullptr : &connections.front();
}

const Summary* HostSession::chat_connection() const {
  if (auto* c = first_with(connections, Purpose::SESSION_PURPOSE_COMPANION)) return c;
  return main_connection();
}

// Unlike chat_connection, this does not fall back to other purposes: a session with only a files
// connection gives null.
const Summary* HostSession::call_capable_connection() const {
  if (!is_kova_session) return nullptr;
  if (auto* c = first_with(connections, Purpose::SESSION_PURPOSE_COMPANION)) return c;
  return first_with(connections, Purpose::SESSION_PURPOSE_DESKTOP);
}

// A connection with a call of its own comes first. When the state came only from the kept record,
// the connection able to carry a call is returned, which may be null.
const Summary* HostSession::call_connection() const {
  if (call == Call::none) return nullptr;
  for (const auto& c : connections) {
    if (call_of(c.call()) != Call::none) return &c;
  }
  return call_capable_connection();
}

std::vector<HostSession::Activity> HostSession::activities() const {
  std::set<std::int32_t> purposes;
  for (const auto& c : connections) purposes.insert(kova_wire::enum_number(c.purpose()));
  auto has = [&](Purpose p) { return purposes.count(kova_wire::enum_number(p)) > 0; };
  std::vector<Activity> out;
  // A connection with an unspecified purpose counts as screen.
  const bool screen = has(Purpose::SESSION_PURPOSE_DESKTOP) || has(Purpose::SESSION_PURPOSE_UNSPECIFIED);
  if (screen) out.push_back(Activity::screen);
  // Chat is listed only without a screen: desktop plus companion gives just screen. The output
  // order is fixed by these lines, not by the order of the connections.
  if (has(Purpose::SESSION_PURPOSE_COMPANION) && !screen) out.push_back(Activity::chat);
  if (has(Purpose::SESSION_PURPOSE_TERMINAL)) out.push_back(Activity::terminal);
  if (has(Purpose::SESSION_PURPOSE_FILES)) out.push_back(Activity::files);
  if (has(Purpose::SESSION_PURPOSE_TUNNEL)) out.push_back(Activity::tunnel);
  return out;
}

std::string_view raw_value(HostSession::Activity a) { return kActivityNames[static_cast<std::size_t>(a)]; }

std::optional<HostSession::Activity> activity(std::string_view text) {
  for (std::size_t i = 0; i < kActivityNames.size(); ++i) {
    if (kActivityNames[i] == text) return static_cast<HostSession::Activity>(i);
  }
  return std::nullopt;
}

std::vector<HostSession> all_sessions(const std::vector<lv1::KovaSessionSummary>& kept,
                                      const std::vector<Summary>& connections) {
  std::vector<HostSession> whole;
  // Keys are views into the two lists, which outlive this call.
  std::unordered_set<std::string_view> claimed;
  // Which kept sessions each connection belongs to, by the kept sessions'
  // lists and by the connections' handles, without a walk per pair.
  std::unordered_multimap<std::string_view, std::size_t> by_listed;
  std::unordered_multimap<std::string_view, std::size_t> by_handle;
  by_handle.reserve(kept.size());
  std::size_t listed = 0;
  // Counted beforehand so that the map can reserve its space once.
  for (const auto& k : kept) listed += k.connections().size();
  by_listed.reserve(listed);
  claimed.reserve(connections.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (const auto& id : kept[i].connections()) by_listed.emplace(id, i);
    by_handle.emplace(kept[i].handle(), i);
  }
  std::vector<std::vector<Summary>> matched(kept.size());
  std::vector<std::size_t> owners;
  for (const auto& c : connections) {
    owners.clear();
    for (auto [it, end] = by_listed.equal_range(c.session()); it != end; ++it) owners.push_back(it->second);
    // An empty handle is not looked up, or the connection would match any kept session whose
    // handle is empty too.
    if (!c.kova_session().empty()) {
      for (auto [it, end] = by_handle.equal_range(c.kova_session()); it != end; ++it) owners.push_back(it->second);
    }
    // A kept session can list a connection and also share its handle, giving owners such as {2,
    // 2}; this leaves {2}, so the connection is added once. Different owners, such as {0, 2}, each
    // get a copy.
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    for (std::size_t i : owners) matched[i].push_back(c);
    if (!owners.empty()) claimed.insert(c.session());
  }
  // A kept session without any connection still gets an entry.
  for (std::size_t i = 0; i < kept.size(); ++i) whole.push_back(from_kept(kept[i], std::move(matched[i])));

  // Remembers the order in which groups first appear, which the unordered map does not keep.
  std::vector<std::string_view> keys;
  std::unordered_map<std::string_view, std::vector<Summary>> groups;
  for (const auto& c : connections) {
    if (claimed.count(c.session())) continue;
    // Without a kova session handle the connection's own id is the key, so it is not merged with
    // other handle-less connections that have different ids.
    const std::string_view key = c.kova_session().empty() ? c.session() : c.kova_session();
    auto [it, fresh] = groups.try_emplace(key);
    if (fresh) keys.push_back(key);
    it->second.push_back(c);
  }
  for (auto key : keys) whole.push_back(from_group(std::string(key), std::move(groups[key])));

  std::vector<HostSession> result;
  std::vector<HostSession> away;
  for (auto& s : whole) (s.is_connected() ? result : away).push_back(std::move(s));
  // Latest activity first; a session without a time counts as the earliest and goes last. The sort
  // is stable, so equal times keep the order they had in whole.
  std::stable_sort(away.begin(), away.end(), [](const HostSession& a, const HostSession& b) {
    return a.last_active.value_or(HostSession::Time::min()) > b.last_active.value_or(HostSession::Time::min());
  });
  for (auto& s : away) result.push_back(std::move(s));
  return result;
}

}  // namespace kova_host_kit
