/*
 * Keeps the user interface's picture of the daemon and sends it the user's requests. One coroutine
 * connects, subscribes, applies the snapshot and then the events that follow; when the connection
 * fails or ends it cleans up and tries again after a delay. Changes are reported through
 * announce(), which emits changed() with the property. A coroutine may outlive the model or the
 * connection during a co_await, so it holds its own share of the client and tests the alive flag
 * before touching members again. Approvals wait in a queue that feeds one prompt at a time, and
 * viewers not yet admitted stay out of the session list.
 */
#include "kova_host_kit/host_model.hpp"

#include <algorithm>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <QCoreApplication>
#include <QSettings>

#include "kova_host_kit/admin_operation.hpp"
#include "kova_host_kit/local_api_client.hpp"
#include "kova_host_kit/status_text.hpp"
#include "kova_rt/signal_url.hpp"

namespace kova_host_kit {

namespace {

namespace lv1 = kova::local::v1;

// Here key is a test that returns true for the entries to remove; the rest keep their order.
template <class T, class Key>
void erase_by(std::vector<T>& list, Key key) {
  list.erase(std::remove_if(list.begin(), list.end(), key), list.end());
}

// Inserts in place of the first entry with the same key, or at the end.
template <class T, class Key>
void upsert(std::vector<T>& list, T value, Key same) {
  auto it = std::find_if(list.begin(), list.end(), [&](const T& e) { return same(e, value); });
  if (it != list.end()) {
    *it = std::move(value);
  } else {
    list.push_back(std::move(value));
  }
}

QCoro::Task<HostModel::Connected> connect_to_socket(std::string path, std::string client_version,
                                                    platform::ContinuousClock* clock) {
  // Must come before the connect call, which moves path away.
  auto rule = PeerRule::for_path(path);
  auto connected = co_await LocalAPIClient::connect(std::move(path), std::move(client_version), *clock, rule);
  if (!connected.result) co_return HostModel::Connected{std::unexpected(connected.result.error())};
  co_return HostModel::Connected{std::shared_ptr<LocalAPI>(std::move(*connected.result))};
}

// Connector of a preview model: if its loop is started, it meets this as an ordinary failure to
// connect.
QCoro::Task<HostModel::Connected> refuse_preview() {
  co_return HostModel::Connected{std::unexpected(LocalAPIError::unavailable("preview"))};
}

}  // namespace

// The store and both clocks are held by reference and must outlive the model. The approval
// defaults are read from the store here and afterwards change only through
// set_approval_defaults().
HostModel::HostModel(Connector connector, std::shared_ptr<platform::AdminAuthorizing> authorizer, QSettings& store,
                     platform::ContinuousClock& clock, platform::UptimeClock& uptime)
    : connector_(std::move(connector)),
      authorizer_(std::move(authorizer)),
      store_(store),
      clock_(clock),
      uptime_(uptime),
      approval_defaults_(load_approval_defaults(store)) {}

std::unique_ptr<HostModel> HostModel::for_socket(std::string socket_path, std::string version, QSettings& store,
                                                 platform::ContinuousClock& clock, platform::UptimeClock& uptime) {
  // The connector runs again for each reconnect, so it owns its copies of the path and version and
  // hands out new ones. The clock is only pointed to.
  auto connector = [path = std::move(socket_path), client_version = "KovaHost/" + version, c = &clock] {
    return connect_to_socket(path, client_version, c);
  };
  return std::make_unique<HostModel>(std::move(connector), platform::make_admin_authorizer(), store, clock, uptime);
}

std::unique_ptr<HostModel> HostModel::preview(const lv1::LocalSnapshot& snapshot, Connection connection,
                                              QSettings& store, platform::ContinuousClock& clock,
                                              platform::UptimeClock& uptime) {
  auto model = std::make_unique<HostModel>([] { return refuse_preview(); }, platform::make_admin_authorizer(), store,
                                           clock, uptime);
  // The connection loop takes this from the daemon's hello; a preview has none, so the presence of
  // such sessions in the snapshot decides.
  model->set_sessions_available(snapshot.kova_sessions_size() > 0);
  model->apply(snapshot);
  model->set_connection(std::move(connection));
  return model;
}

// The flag is cleared before stop(), because cancelling and closing can resume coroutines of this
// model, and they must see that it is going.
HostModel::~HostModel() {
  *alive_ = false;
  stop();
}

// ---- the connection loop

void HostModel::start() {
  // A second start() does nothing until stop() has cleared the runner.
  if (runner_) return;
  runner_ = std::make_unique<CancellationSource>();
  auto loop = run_connection_loop(runner_->token(), alive_);  // runs on by itself
}

void HostModel::stop() {
  if (runner_) {
    // Moved out first, so runner_ is already null if a cancel callback leads back into this class.
    auto runner = std::move(runner_);
    runner->cancel();
  }
  if (api_) api_->close();
}

// Drops what belonged to the lost connection. Status, settings, OS permissions and the last error
// stay, so their last known values can still be shown.
void HostModel::clean_up() {
  // A client that failed after connecting still runs: close it, or every
  // retry would leave a socket and a daemon connection behind.
  if (api_ && !api_->close_reason()) api_->close();
  set_api(nullptr);
  set_prompt(std::nullopt);
  set_queue({});
  set_sessions({});
  set_kova_sessions({});
  if (!chats_.empty()) {
    chats_.clear();
    announce(Property::chats);
  }
  if (!unread_.empty()) {
    unread_.clear();
    announce(Property::unread);
  }
}

// The token and the alive flag are separate tests. If the model is gone, the coroutine leaves at
// once without touching members; if it was only stopped, the client is closed and clean_up() still
// runs before the loop ends in pause(). Both are passed by value, so they remain valid after the
// model is destroyed.
QCoro::Task<void> HostModel::run_connection_loop(CancellationToken token, std::shared_ptr<const bool> alive) {
  using namespace std::chrono_literals;
  constexpr platform::ContinuousTime kFirstDelay = 500ms;
  constexpr platform::ContinuousTime kLongestDelay = 10s;
  platform::ContinuousTime delay = kFirstDelay;
  if (token.cancelled()) co_return;
  set_connection(Connection::connecting());
  for (;;) {
    std::optional<LocalAPIError> failure;
    bool established = false;
    auto connected = co_await connector_();
    if (!*alive) co_return;
    if (token.cancelled()) {
      // Stopped while connecting: the new connection is closed unused.
      if (connected.result) (*connected.result)->close();
    } else if (!connected.result) {
      failure = connected.result.error();
    } else {
      std::shared_ptr<LocalAPI> client = *connected.result;
      // Set before the subscribe call, so that stop() can close this client while the answer is
      // still out.
      set_api(client);
      const auto hello = client->hello();
      auto offered = [&](lv1::LocalFeature f) {
        // A feature listed with version 0 counts as not offered.
        return std::any_of(hello.features().begin(), hello.features().end(),
                           [&](const auto& v) { return v.feature() == f && v.version() != 0; });
      };
      set_chat_available(offered(lv1::LocalFeature::LOCAL_FEATURE_CHAT));
      set_sessions_available(offered(lv1::LocalFeature::LOCAL_FEATURE_SESSIONS));
      lv1::LocalRequest subscribe;
      subscribe.mutable_subscribe()->set_topics(
          {lv1::LocalTopic::LOCAL_TOPIC_STATUS, lv1::LocalTopic::LOCAL_TOPIC_APPROVAL, lv1::LocalTopic::LOCAL_TOPIC_SESSIONS,
           lv1::LocalTopic::LOCAL_TOPIC_OS_PERMISSIONS, lv1::LocalTopic::LOCAL_TOPIC_SETTINGS});
      auto answer = co_await client->call(std::move(subscribe));
      if (!*alive) co_return;
      if (token.cancelled()) {
        client->close();  // stopped while subscribing
      } else if (!answer) {
        failure = answer.error();
      } else if (auto error = local_api_error(*answer)) {
        failure = std::move(*error);
      } else if (!answer->has_snapshot()) {
        failure = LocalAPIError::protocol("no snapshot");
      } else {
        // The data goes in before the connection is announced, so a listener that reacts to
        // "connected" already finds this connection's sessions and settings.
        apply(answer->snapshot());
        set_connection(Connection::connected());
        set_last_error(std::nullopt);
        established = true;
        auto events = client->events();
        // The loop below does not look at the token, so a cancel has to act on the client itself.
        const auto cancel_id = token.on_cancel([client] { client->close(); });
        while (auto event = co_await events->next()) {
          if (!*alive) co_return;
          if (event->sequence() == 1 && event->has_snapshot()) continue;  // the subscription's own snapshot again
          // The time is taken on arrival, for the prompt latency that show_next_prompt() records.
          apply(*event, clock_.now());
        }
        if (!*alive) co_return;
        // Left registered, the callback would keep its share of this client, and each reconnect
        // would add another.
        token.withdraw(cancel_id);
        const auto reason = client->close_reason();
        // An ordinary close is not reported as an error.
        if (reason && reason->kind != LocalAPIError::Kind::closed) set_last_error(status_text(*reason));
      }
    }
    if (failure) set_last_error(status_text(*failure));
    clean_up();
    // After an ordinary close last_error_ may be empty, and then the general text is shown.
    set_connection(Connection::unavailable(
        last_error_.value_or(QCoreApplication::translate("HostModel", "Orvane Kova Host service is not running").toStdString())));
    // Failed attempts in a row wait 500 ms, 1 s, 2 s, 4 s, 8 s and from then on 10 s. Losing an
    // established connection starts over: 500 ms now, and 1 s if the next attempt fails.
    const platform::ContinuousTime wait = established ? kFirstDelay : delay;
    delay = established ? 2 * kFirstDelay : std::min(2 * delay, kLongestDelay);
    const bool slept = co_await pause(clock_, wait, token);
    if (!*alive || !slept || token.cancelled()) co_return;
    set_connection(Connection::connecting());
  }
}

// ---- setters

template <class T>
void HostModel::assign(T& field, T value, Property p) {
  // An equal value is still stored but not announced, so listeners are not woken for nothing.
  if (field == value) {
    field = std::move(value);
    return;
  }
  field = std::move(value);
  announce(p);
}

// Worked out from the saved address at each call: off means that it does not parse.
bool HostModel::signalling_off() const { return !kova_rt::parse_signal_url(settings_.signal_url()).has_value(); }

void HostModel::set_connection(Connection v) { assign(connection_, std::move(v), Property::connection); }
void HostModel::set_status(lv1::DeviceStatus v) { assign(status_, std::move(v), Property::status); }
void HostModel::set_sessions(std::vector<lv1::SessionSummary> v) {
  // Does not use assign(), because the index must match the new list before announce() runs:
  // waiting_connections() looks ids up in it.
  if (sessions_ == v) return;
  sessions_ = std::move(v);
  index_sessions();
  announce(Property::sessions);
}

// Maps a connection id to its position in sessions_. Removing an entry shifts the positions after
// it, so an erase must be followed by a rebuild; an append needs just one new entry.
void HostModel::index_sessions() {
  session_index_.clear();
  for (std::size_t i = 0; i < sessions_.size(); ++i) session_index_.emplace(sessions_[i].session(), i);  // first wins
}
void HostModel::set_queue(std::vector<lv1::PendingApproval> v) { assign(queue_, std::move(v), Property::queue); }
void HostModel::set_prompt(std::optional<ApprovalPrompt> v) { assign(prompt_, std::move(v), Property::prompt); }
void HostModel::set_os_permissions(std::vector<lv1::OsPermissionStatus> v) {
  assign(os_permissions_, std::move(v), Property::osPermissions);
}
void HostModel::set_settings(lv1::PublicSettings v) { assign(settings_, std::move(v), Property::settings); }
void HostModel::set_settings_revision(std::uint64_t v) { assign(settings_revision_, v, Property::settingsRevision); }
void HostModel::set_boot_id(std::string v) { assign(boot_id_, std::move(v), Property::bootID); }
void HostModel::set_last_error(std::optional<std::string> v) { assign(last_error_, std::move(v), Property::lastError); }
void HostModel::set_chat_available(bool v) { assign(chat_available_, v, Property::chatAvailable); }
void HostModel::set_sessions_available(bool v) { assign(sessions_available_, v, Property::sessionsAvailable); }
void HostModel::set_kova_sessions(std::vector<lv1::KovaSessionSummary> v) {
  assign(kova_sessions_, std::move(v), Property::kovaSessions);
}

void HostModel::set_approval_defaults(std::set<PermissionKind> v) {
  // Saved even if nothing changed. A prompt already open keeps its switches, since defaults are
  // read only when a prompt is built.
  store_approval_defaults(store_, v);
  assign(approval_defaults_, std::move(v), Property::approvalDefaults);
}

// Announced without a comparison, so listeners also hear of null replacing null.
void HostModel::set_api(std::shared_ptr<LocalAPI> v) {
  api_ = std::move(v);
  announce(Property::api);
}

void HostModel::edit_prompt(const std::function<void(ApprovalPrompt&)>& edit) {
  if (!prompt_) return;
  // The edit works in place and leaves no old value to compare with, so it is announced whether or
  // not it changed something.
  edit(*prompt_);
  announce(Property::prompt);
}

// ---- requests

QCoro::Task<void> HostModel::perform(lv1::LocalRequest request) {
  if (!api_) co_return;
  // This share keeps the client alive during the wait even if clean_up() drops api_. The flag
  // below is copied for the same reason: alive_ is a member and cannot be read once the model is
  // gone.
  auto api = api_;
  const std::shared_ptr<const bool> alive = alive_;
  auto answer = co_await api->call(std::move(request));
  if (!*alive) co_return;  // the model went while the request was out
  if (!answer) {
    set_last_error(status_text(answer.error()));
  } else if (auto error = local_api_error(*answer)) {
    set_last_error(status_text(*error));
  }
}

// ---- chat

int HostModel::unread_total() const {
  int total = 0;
  for (const auto& [id, n] : unread_) total += n;
  return total;
}

void HostModel::receive_chat(const lv1::SessionChat& chat) {
  std::optional<std::string> key;
  const auto all = all_sessions();
  // The session named in the message is tried first. If the name is empty or not in the list, the
  // connection that carried the message decides.
  if (!chat.kova_session().empty()) {
    for (const auto& s : all) {
      if (s.id == chat.kova_session()) {
        key = s.id;
        break;
      }
    }
  }
  if (!key) key = session_id_for_connection(chat.session());
  if (!key) return;  // a session the model does not know
  // clean_up() does not reset this counter, so line ids are not used again after a reconnect.
  ++next_chat_id_;
  announce(Property::nextChatID);
  ChatLine line;
  line.id = next_chat_id_;
  line.text = chat.text();
  line.from_viewer = chat.from_viewer();
  // A time below 1 counts as not given, and the time of arrival stands in.
  line.date = chat.unix_ms() < 1 ? std::chrono::system_clock::now()
                                 : std::chrono::system_clock::time_point(std::chrono::milliseconds(chat.unix_ms()));
  auto& lines = chats_[*key];
  lines.push_back(std::move(line));
  // A call adds one line, so removing the oldest one is enough to hold the limit.
  if (lines.size() > kChatLineLimit) lines.erase(lines.begin());
  announce(Property::chats);
  if (chat.from_viewer()) {
    ++unread_[*key];
    announce(Property::unread);
    // Called last, so the receiver already finds the new line and the raised unread count.
    if (on_viewer_chat) on_viewer_chat(*key);
  }
}

QCoro::Task<bool> HostModel::send_chat(std::string text, std::string session_id) {
  // White space and line breaks of any script, at both ends.
  std::string_view trimmed = text;
  while (!trimmed.empty()) {
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(trimmed.data(), i, static_cast<int32_t>(trimmed.size()), c);
    // A negative c is malformed UTF-8. Trimming stops there and leaves the bytes in the text.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    trimmed.remove_prefix(static_cast<std::size_t>(i));
  }
  while (!trimmed.empty()) {
    int32_t i = static_cast<int32_t>(trimmed.size());
    UChar32 c;
    U8_PREV(trimmed.data(), 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    trimmed.remove_suffix(trimmed.size() - static_cast<std::size_t>(i));
  }
  if (!api_ || !chat_available_ || trimmed.empty()) co_return false;
  const auto s = session(session_id);
  // A session without a chat connection has nowhere to send the text.
  if (!s || !s->chat_connection()) co_return false;
  lv1::LocalRequest r;
  r.mutable_send_chat()->set_session(s->chat_connection()->session());
  r.mutable_send_chat()->set_text(truncated_chat_text(trimmed));
  auto api = api_;
  const std::shared_ptr<const bool> alive = alive_;
  auto answer = co_await api->call(std::move(r));
  if (!*alive) co_return false;
  if (!answer) {
    set_last_error(status_text(answer.error()));
    co_return false;
  }
  if (auto error = local_api_error(*answer)) {
    set_last_error(status_text(*error));
    co_return false;
  }
  // True means that the daemon accepted the text. The line is not added to chats_ here; that
  // happens only in receive_chat().
  co_return true;
}

void HostModel::mark_read(const std::string& session_id) {
  if (unread_.erase(session_id) > 0) announce(Property::unread);
}

// Makes the same checks of feature and session as send_chat(), but does not look at api_.
bool HostModel::can_chat(const std::string& session_id) const {
  if (!chat_available_) return false;
  const auto s = session(session_id);
  return s && s->chat_connection();
}

// The limit is in bytes. If it falls on the second byte of a two-byte letter, end steps back by
// one and the whole letter is left out. Reading text[end] is within bounds, because the text is
// longer than the limit at that point.
std::string HostModel::truncated_chat_text(std::string_view text) {
  if (text.size() <= kChatTextLimit) return std::string(text);
  std::size_t end = kChatTextLimit;
  // Back up to the start of a UTF-8 sequence, so no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

void HostModel::prune_chats() {
  std::set<std::string> ids;
  for (const auto& s : all_sessions()) ids.insert(s.id);
  auto prune = [&](auto& map, Property p) {
    // Checked first, so the property is announced only if something is really removed.
    if (std::all_of(map.begin(), map.end(), [&](const auto& e) { return ids.count(e.first) > 0; })) return;
    std::erase_if(map, [&](const auto& e) { return ids.count(e.first) == 0; });
    announce(p);
  };
  prune(chats_, Property::chats);
  prune(unread_, Property::unread);
}

// ---- menu-bar state, OS permissions and protected saves

HostModel::MenuBarState HostModel::menu_bar_state() const {
  using K = MenuBarState::Kind;
  // The order is the priority: a queued approval hides unread messages, and these hide the number
  // of connected sessions. With two sessions connected and one unread line the result is message
  // with count 0.
  if (!queue_.empty()) return {K::attention, 0};
  if (unread_total() > 0) return {K::message, 0};
  if (const std::size_t n = connected_count(); n >= 1) return {K::connected, n};
  switch (connection_.kind) {
    case Connection::Kind::connected:
      return {missing_permissions().empty() ? K::idle : K::attention, 0};
    case Connection::Kind::connecting:
      return {K::idle, 0};
    case Connection::Kind::unavailable:
      break;
  }
  // Reached when the connection is unavailable.
  return {K::attention, 0};
}

std::vector<lv1::OsPermission> HostModel::missing_permissions() const {
  std::vector<lv1::OsPermission> out;
  for (const auto& p : os_permissions_) {
    // Only screen and accessibility count as required; another permission that is not granted does
    // not turn the menu bar to attention.
    const bool required = p.permission() == lv1::OsPermission::OS_PERMISSION_SCREEN ||
                          p.permission() == lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY;
    if (required && !p.granted()) out.push_back(p.permission());
  }
  return out;
}

std::vector<lv1::OsPermissionStatus> HostModel::permission_checklist() const {
  auto position = [](lv1::OsPermission p) {
    switch (p) {
      case lv1::OsPermission::OS_PERMISSION_SCREEN:
        return 0;
      case lv1::OsPermission::OS_PERMISSION_ACCESSIBILITY:
        return 1;
      case lv1::OsPermission::OS_PERMISSION_MICROPHONE:
        return 2;
      case lv1::OsPermission::OS_PERMISSION_LOCAL_NETWORK:
        return 3;
      case lv1::OsPermission::OS_PERMISSION_FILES:
        return 4;
      default:
        return 5;
    }
  };
  std::vector<lv1::OsPermissionStatus> out;
  for (const auto& p : os_permissions_) {
    if (p.permission() != lv1::OsPermission::OS_PERMISSION_UNSPECIFIED &&
        p.permission() != lv1::OsPermission::OS_PERMISSION_FILES) {
      out.push_back(p);
    }
  }
  // Unrecognised permissions share the last position, and the stable sort leaves them in the order
  // the daemon sent.
  std::stable_sort(out.begin(), out.end(),
                   [&](const auto& a, const auto& b) { return position(a.permission()) < position(b.permission()); });
  return out;
}

QCoro::Task<bool> HostModel::request_os_permission(lv1::OsPermission permission) {
  if (!api_) co_return false;
  lv1::LocalRequest r;
  r.mutable_request_os_permission()->set_permission(permission);
  auto api = api_;
  auto answer = co_await api->call(std::move(r));
  // Unlike perform(), a failure is only returned and not put in last_error_. No member is touched
  // after the wait, so the alive flag is not needed.
  co_return answer && !local_api_error(*answer);
}

QCoro::Task<HostModel::AdminSaveResult> HostModel::save(std::optional<lv1::SettingsPatch> patch,
                                                        std::shared_ptr<SecretBytes> password) {
  // Wipes the password on each way out, early returns included. The caller shares the same object,
  // so it is empty for the caller too and must be entered again for another try.
  struct Wipe {
    std::shared_ptr<SecretBytes> secret;
    ~Wipe() {
      if (secret) secret->wipe();
    }
  } wipe{password};
  if (!api_) co_return AdminSaveResult{AdminSaveResult::Kind::notConnected, false, {}};
  std::vector<AdminMutation> mutations;
  if (password && !password->empty()) mutations.push_back(AdminMutation::write_secret(password));
  if (patch) {
    lv1::UpdateSettings update;
    // The revision last received, which tells the daemon what state of the settings this patch was
    // made against.
    update.set_expected_revision(settings_revision_);
    update.set_patch(std::move(*patch));
    mutations.push_back(AdminMutation::update_settings(std::move(update)));
  }
  // Nothing to change counts as saved, and no admin operation is started.
  if (mutations.empty()) co_return AdminSaveResult{AdminSaveResult::Kind::saved, false, {}};
  const std::shared_ptr<const bool> alive = alive_;
  auto outcome = co_await AdminOperation::run(std::move(mutations), api_, authorizer_);
  if (!*alive) co_return AdminSaveResult{AdminSaveResult::Kind::notConnected, false, {}};
  if (!outcome.result) {
    std::string text = status_text(outcome.result.error());
    set_last_error(text);
    co_return AdminSaveResult{AdminSaveResult::Kind::failed, false, std::move(text)};
  }
  // The new values are not written to settings_ here; they arrive when a settings revision event
  // makes reload_settings() run.
  set_last_error(std::nullopt);
  // One result that asks for a restart is enough.
  const bool restart = std::any_of(outcome.result->begin(), outcome.result->end(),
                                   [](const auto& r) { return r.requires_service_restart(); });
  co_return AdminSaveResult{AdminSaveResult::Kind::saved, restart, {}};
}

// Returns nullopt if the save failed, otherwise whether a service restart is pending.
QCoro::Task<std::optional<bool>> HostModel::save_settings(lv1::SettingsPatch patch) {
  const auto result = co_await save(std::move(patch), nullptr);
  if (result.kind != AdminSaveResult::Kind::saved) co_return std::nullopt;
  co_return result.restart_pending;
}

QCoro::Task<HostModel::AdminSaveResult> HostModel::set_access(std::optional<lv1::AccessMode> mode,
                                                              std::shared_ptr<SecretBytes> password) {
  std::optional<lv1::SettingsPatch> patch;
  // A mode equal to the current one makes no patch, so the call then saves just the password, or
  // nothing at all.
  if (mode && kova_wire::enum_number(*mode) != kova_wire::enum_number(settings_.access_mode())) {
    patch.emplace();
    patch->set_access_mode(*mode);
  }
  co_return co_await save(std::move(patch), std::move(password));
}

// ---- sessions

std::vector<std::string> HostModel::waiting_connections() {
  // A refused id is forgotten once its connection has left the session list; until then it counts
  // as waiting, although its approval is no longer queued.
  std::erase_if(refused_, [&](const std::string& id) { return session_index_.count(id) == 0; });
  std::vector<std::string> waiting = refused_;
  for (const auto& p : queue_) {
    // Requests for more access or a call come from admitted connections.
    if (p.permissions_only()) continue;
    if (session_index_.count(p.session().session()) != 0) waiting.push_back(p.session().session());
  }
  // Sorted for the binary search in all_sessions() and so that announce() can compare two results.
  // An id that is both refused and queued may appear twice, which affects neither.
  std::sort(waiting.begin(), waiting.end());
  return waiting;
}

void HostModel::announce(Property p) {
  Q_EMIT changed(p);
  if (p != Property::queue && p != Property::sessions) return;
  // (Unchanged unless the queue or the list changed.)
  auto waiting = waiting_connections();
  if (waiting == waiting_) return;
  waiting_ = std::move(waiting);
  // Admitting or holding back a viewer alters what all_sessions() returns although sessions_ is
  // the same, so its listeners are told as well.
  if (p == Property::queue) Q_EMIT changed(Property::sessions);
}

// Builds a fresh list at each call, merging both kinds of session. Connections still waiting for
// an answer, or refused, are left out; with none of these the copy is skipped.
std::vector<HostSession> HostModel::all_sessions() const {
  if (waiting_.empty()) return kova_host_kit::all_sessions(kova_sessions_, sessions_);
  std::vector<lv1::SessionSummary> admitted;
  admitted.reserve(sessions_.size());
  for (const auto& s : sessions_) {
    if (!std::binary_search(waiting_.begin(), waiting_.end(), s.session())) admitted.push_back(s);
  }
  return kova_host_kit::all_sessions(kova_sessions_, admitted);
}

std::optional<HostSession> HostModel::session(const std::string& id) const {
  for (auto& s : all_sessions()) {
    // Moving is fine here, as the list is a temporary of this call.
    if (s.id == id) return std::move(s);
  }
  return std::nullopt;
}

// Counts sessions, not connections: a session with two connections adds one.
std::size_t HostModel::connected_count() const {
  const auto all = all_sessions();
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& s) { return s.is_connected(); }));
}

std::optional<std::string> HostModel::session_id_for_connection(const std::string& connection) const {
  for (const auto& s : all_sessions()) {
    for (const auto& c : s.connections) {
      if (c.session() == connection) return s.id;
    }
  }
  return std::nullopt;
}

QCoro::Task<void> HostModel::disconnect(HostSession session) {
  const std::shared_ptr<const bool> alive = alive_;
  for (const auto& c : session.connections) {
    // Tested before each round, because the next call needs the model and it may have gone during
    // the last one. A request that failed does not stop the rest.
    if (!*alive) co_return;
    co_await disconnect_connection(c.session());
  }
}

QCoro::Task<void> HostModel::disconnect_connection(std::string connection) {
  lv1::LocalRequest r;
  r.mutable_disconnect()->set_session(std::move(connection));
  co_await perform(std::move(r));
}

QCoro::Task<void> HostModel::end_session(HostSession session) {
  // Without the sessions feature, or for a plain connection, ending means disconnecting the
  // connections one by one.
  if (!sessions_available_ || !session.is_kova_session) {
    co_await disconnect(std::move(session));
    co_return;
  }
  lv1::LocalRequest r;
  r.mutable_end_kova_session()->set_handle(session.id);
  co_await perform(std::move(r));
}

QCoro::Task<void> HostModel::end_all_sessions() {
  const std::shared_ptr<const bool> alive = alive_;
  // Walks a copy made at the start, so events that change the session list during the waits do not
  // disturb the loop.
  for (auto& s : all_sessions()) {
    if (!*alive) co_return;
    co_await end_session(std::move(s));  // reads sessionsAvailable again for each
  }
}

QCoro::Task<void> HostModel::start_call(HostSession session) {
  if (!sessions_available_) co_return;
  // Points into session, which is taken by value and so lives as long as this coroutine.
  const auto* c = session.call_capable_connection();
  if (!c) co_return;
  lv1::LocalRequest r;
  r.mutable_start_call()->set_session(c->session());
  co_await perform(std::move(r));
}

QCoro::Task<void> HostModel::end_call(HostSession session) {
  if (!sessions_available_) co_return;
  const auto* c = session.call_connection();
  // With no connection known to be in a call, the request goes to one that is capable of calls.
  if (!c) c = session.call_capable_connection();
  if (!c) co_return;
  lv1::LocalRequest r;
  r.mutable_end_call()->set_session(c->session());
  co_await perform(std::move(r));
}

QCoro::Task<void> HostModel::set_permissions(kova::v1::Permissions requested, lv1::SessionSummary connection) {
  lv1::LocalRequest r;
  auto* set = r.mutable_set_permissions();
  set->set_session(connection.session());
  set->set_requested(std::move(requested));
  // The epoch comes from the caller's copy of the connection, so it belongs to the state the
  // choice was made on.
  set->set_console_epoch(connection.console_epoch());
  co_await perform(std::move(r));
}

QCoro::Task<void> HostModel::set_permission(PermissionKind kind, bool on, lv1::SessionSummary connection) {
  // The request carries a whole set of permissions, so the change starts from the present ones and
  // leaves the other kinds as they are.
  kova::v1::Permissions p = connection.permissions();
  set_flag(p, kind, on);
  co_await set_permissions(std::move(p), std::move(connection));
}

QCoro::Task<void> HostModel::revoke_permission(PermissionKind kind, lv1::SessionSummary connection) {
  co_await set_permission(kind, false, std::move(connection));
}

// ---- daemon data

void HostModel::apply(const lv1::LocalSnapshot& snapshot) {
  set_boot_id(snapshot.daemon_boot_id());
  set_status(snapshot.status());
  set_sessions(snapshot.sessions());
  set_kova_sessions(snapshot.kova_sessions());
  set_os_permissions(snapshot.os_permissions());
  set_settings(snapshot.settings());
  set_settings_revision(snapshot.settings_revision());
  set_queue(snapshot.approvals());
  // Comes after both session lists are set, since it keeps only chats whose session is still in
  // them.
  prune_chats();
  if (prompt_) {
    const auto& shown = prompt_->pending.request();
    // A prompt whose request is still queued stays open with the switches the user has set;
    // otherwise it is closed and the next one may take its place.
    if (std::none_of(queue_.begin(), queue_.end(), [&](const auto& p) { return p.request() == shown; })) {
      set_prompt(std::nullopt);
    }
  }
  show_next_prompt(clock_.now());
}

void HostModel::apply(const lv1::LocalEvent& event, platform::ContinuousTime arrived_at) {
  using Change = lv1::LocalEvent::ChangeCase;
  switch (event.change_case()) {
    case Change::kSnapshot:
      apply(event.snapshot());
      return;
    case Change::kApproval: {
      const auto& p = event.approval();
      // A repeated request replaces its earlier entry and moves to the back of the queue. If its
      // prompt is open, that prompt stays as it was.
      erase_by(queue_, [&](const auto& e) { return e.request() == p.request(); });
      queue_.push_back(p);
      announce(Property::queue);
      show_next_prompt(arrived_at);
      return;
    }
    case Change::kSessionChanged: {
      const auto& changed = event.session_changed();
      if (auto it = session_index_.find(changed.session()); it != session_index_.end()) {
        sessions_[it->second] = changed;
      } else {
        // The size before the append is the position of the new entry: with three sessions in the
        // list the fourth gets 3.
        session_index_.emplace(changed.session(), sessions_.size());
        sessions_.push_back(changed);
      }
      announce(Property::sessions);
      return;
    }
    case Change::kApprovalWithdrawn: {
      const auto& id = event.approval_withdrawn();
      erase_by(queue_, [&](const auto& e) { return e.request() == id; });
      announce(Property::queue);
      // The prompt is closed before the next call, which does nothing while one is open.
      if (prompt_ && prompt_->pending.request() == id) set_prompt(std::nullopt);
      show_next_prompt(arrived_at);
      return;
    }
    case Change::kNotice:
      // Changes only the notice and keeps the rest of the status.
      status_.set_notice(event.notice());
      announce(Property::status);
      return;
    case Change::kSettingsRevision:
      // The event brings only a number, so the settings themselves are fetched. A revision already
      // held needs no fetch.
      if (event.settings_revision() != settings_revision_) {
        auto reload = reload_settings();  // runs on by itself
      }
      return;
    case Change::kSessionRemoved: {
      const auto& gone = event.session_removed().session();
      if (session_index_.count(gone)) {
        erase_by(sessions_, [&](const auto& s) { return s.session() == gone; });
        // The erase has shifted later entries, so the positions are built anew before announce()
        // uses the index.
        index_sessions();
      }
      announce(Property::sessions);
      prune_chats();
      return;
    }
    case Change::kKovaSessionChanged:
      upsert(kova_sessions_, event.kova_session_changed(),
             [](const auto& a, const auto& b) { return a.handle() == b.handle(); });
      announce(Property::kovaSessions);
      return;
    case Change::kKovaSessionRemoved: {
      const auto& gone = event.kova_session_removed();
      erase_by(kova_sessions_, [&](const auto& k) { return k.handle() == gone; });
      announce(Property::kovaSessions);
      prune_chats();
      return;
    }
    case Change::kStatus:
      set_status(event.status());
      return;
    case Change::kChat:
      receive_chat(event.chat());
      return;
    default:
      return;  // extensions are ignored
  }
}

// Fetches a whole snapshot but takes only the OS permissions from it. A failure leaves the old
// values and is not reported.
QCoro::Task<void> HostModel::refresh() {
  if (!api_) co_return;
  auto api = api_;
  const std::shared_ptr<const bool> alive = alive_;
  lv1::LocalRequest request;
  request.mutable_get_snapshot();
  auto answer = co_await api->call(std::move(request));
  if (!*alive) co_return;
  if (!answer || !answer->has_snapshot()) co_return;
  set_os_permissions(answer->snapshot().os_permissions());
}

QCoro::Task<void> HostModel::reload_settings() {
  if (!api_) co_return;
  auto api = api_;
  const std::shared_ptr<const bool> alive = alive_;
  lv1::LocalRequest request;
  request.mutable_get_snapshot();
  auto answer = co_await api->call(std::move(request));
  if (!*alive) co_return;
  if (!answer || !answer->has_snapshot()) co_return;
  // Both values come from the same answer, so the revision that save() sends belongs to the
  // settings shown.
  set_settings(answer->snapshot().settings());
  set_settings_revision(answer->snapshot().settings_revision());
}

// ---- approvals

void HostModel::show_next_prompt(platform::ContinuousTime arrived_at) {
  // One prompt at a time, taken from the front of the queue. The approval stays in queue_ while it
  // is shown, until it is answered, withdrawn or missing from a new snapshot.
  if (prompt_ || queue_.empty()) return;
  set_prompt(ApprovalPrompt(queue_.front(), clock_.now(), uptime_.now_us(), approval_defaults_));
  // Measures from the arrival of the event to the prompt being set. Callers without an event pass
  // the current time, so the latency is then close to zero.
  assign(last_prompt_latency_, std::optional(clock_.now() - arrived_at), Property::lastPromptLatency);
  assign(last_prompt_arrival_, std::optional(arrived_at), Property::lastPromptArrival);
}

QCoro::Task<void> HostModel::decide(bool allow) {
  if (!prompt_ || !api_) co_return;
  // Only accepting is bound to the time window; a refusal goes through at once and also after the
  // deadline.
  if (allow && !prompt_->can_accept(clock_.now())) co_return;  // too early, or too late
  lv1::LocalRequest request;
  request.set_decide_approval(prompt_->decision(allow, boot_id_));
  // Copied, as the decision was, because the prompt is destroyed below.
  const std::string answered = prompt_->pending.request();
  // A refused viewer stays out of the list until the daemon drops it.
  if (!allow && !prompt_->pending.permissions_only()) refused_.push_back(prompt_->pending.session().session());
  // Cleared before the wait, so the same prompt cannot be answered twice. The refused id was
  // recorded earlier, so when the queue change makes announce() recompute the waiting list, the
  // viewer does not slip into the sessions.
  set_prompt(std::nullopt);
  auto queue = queue_;
  erase_by(queue, [&](const auto& e) { return e.request() == answered; });
  set_queue(std::move(queue));
  auto api = api_;
  const std::shared_ptr<const bool> alive = alive_;
  auto answer = co_await api->call(std::move(request));
  if (!*alive) co_return;  // the model went while the request was out
  if (!answer) {
    set_last_error(status_text(answer.error()));
  } else if (auto error = local_api_error(*answer)) {
    set_last_error(status_text(*error));
  }
  // Runs after a failed request too. The answered approval is not put back, and if an event has
  // opened another prompt meanwhile, this does nothing.
  show_next_prompt(clock_.now());
}

QCoro::Task<void> HostModel::expire_prompt_if_due() {
  // An unanswered prompt ends as a refusal sent to the daemon, not just as a closed window.
  if (prompt_ && clock_.now() >= prompt_->deadline) co_await decide(false);
}

}  // namespace kova_host_kit
