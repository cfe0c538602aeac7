// The application's one picture of the daemon: its status, sessions,
// approvals, permissions and settings, kept current from the snapshot and
// the events of the local API, plus the model's own state (the approval
// prompt, the remembered starting permissions, the last failure text).
//
// Every observed property announces a change through changed() only when
// the new value differs from the stored one; in-place edits of a list or a
// field are always announced. Everything runs on the GUI thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <QObject>
#include <QCoro/QCoroTask>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_kit/approval_prompt.hpp"
#include "kova_host_kit/async.hpp"
#include "kova_host_kit/host_session.hpp"
#include "kova_host_kit/local_api.hpp"
#include "kova_host_kit/admin_authorizer.hpp"
#include "kova_host_kit/secret_bytes.hpp"
#include "kova_host_kit/platform/clocks.hpp"

class QSettings;

namespace kova_host_kit {

class HostModel : public QObject {
  Q_OBJECT

 public:
  enum class Property {
    connection, status, sessions, queue, prompt, osPermissions, settings, settingsRevision, bootID, lastError,
    lastPromptLatency, lastPromptArrival, chatAvailable, sessionsAvailable, kovaSessions, approvalDefaults, api,
    chats, unread, nextChatID,
  };
  Q_ENUM(Property)

  struct Connection {
    enum class Kind { unavailable, connecting, connected };
    Kind kind = Kind::connecting;
    std::string text;  // unavailable only: why, for the person
    static Connection unavailable(std::string why) { return {Kind::unavailable, std::move(why)}; }
    static Connection connecting() { return {Kind::connecting, {}}; }
    static Connection connected() { return {Kind::connected, {}}; }
    friend bool operator==(const Connection&, const Connection&) = default;
  };

  struct Connected {
    std::expected<std::shared_ptr<LocalAPI>, LocalAPIError> result;
  };
  // Makes a new, connected client for each attempt.
  using Connector = std::function<QCoro::Task<Connected>()>;

  // The clocks and the store must outlive the model.
  HostModel(Connector connector, std::shared_ptr<platform::AdminAuthorizing> authorizer, QSettings& store,
            platform::ContinuousClock& clock, platform::UptimeClock& uptime);
  // The application's model: the client on `socket_path` says hello as
  // "KovaHost/<version>".
  static std::unique_ptr<HostModel> for_socket(std::string socket_path, std::string version, QSettings& store,
                                               platform::ContinuousClock& clock, platform::UptimeClock& uptime);
  // A stand-alone model for previews: the snapshot applied, then `connection`.
  static std::unique_ptr<HostModel> preview(const kova::local::v1::LocalSnapshot& snapshot, Connection connection,
                                            QSettings& store, platform::ContinuousClock& clock,
                                            platform::UptimeClock& uptime);

  // ---- state
  const Connection& connection() const { return connection_; }
  const kova::local::v1::DeviceStatus& status() const { return status_; }
  const std::vector<kova::local::v1::SessionSummary>& sessions() const { return sessions_; }
  const std::vector<kova::local::v1::PendingApproval>& queue() const { return queue_; }
  const std::optional<ApprovalPrompt>& prompt() const { return prompt_; }
  const std::vector<kova::local::v1::OsPermissionStatus>& os_permissions() const { return os_permissions_; }
  const kova::local::v1::PublicSettings& settings() const { return settings_; }
  std::uint64_t settings_revision() const { return settings_revision_; }
  const std::string& boot_id() const { return boot_id_; }
  const std::optional<std::string>& last_error() const { return last_error_; }
  std::optional<platform::ContinuousTime> last_prompt_latency() const { return last_prompt_latency_; }
  std::optional<platform::ContinuousTime> last_prompt_arrival() const { return last_prompt_arrival_; }
  bool chat_available() const { return chat_available_; }
  bool sessions_available() const { return sessions_available_; }
  const std::vector<kova::local::v1::KovaSessionSummary>& kova_sessions() const { return kova_sessions_; }
  const std::set<PermissionKind>& approval_defaults() const { return approval_defaults_; }
  const std::shared_ptr<LocalAPI>& api() const { return api_; }
  const Connector& connector() const { return connector_; }
  const std::shared_ptr<platform::AdminAuthorizing>& authorizer() const { return authorizer_; }
  platform::ContinuousClock& clock() const { return clock_; }

  std::string kova_id() const { return status_.kova_id(); }
  bool is_online() const { return connection_.kind == Connection::Kind::connected && status_.online(); }
  // The daemon's settings name no signalling server it can use: it starts
  // with signalling off and never registers, so no Kova ID is coming.
  bool signalling_off() const;

  // ---- setters: compare, then announce only a change
  void set_connection(Connection v);
  void set_status(kova::local::v1::DeviceStatus v);
  void set_sessions(std::vector<kova::local::v1::SessionSummary> v);
  void set_queue(std::vector<kova::local::v1::PendingApproval> v);
  void set_prompt(std::optional<ApprovalPrompt> v);
  void set_os_permissions(std::vector<kova::local::v1::OsPermissionStatus> v);
  void set_settings(kova::local::v1::PublicSettings v);
  void set_settings_revision(std::uint64_t v);
  void set_boot_id(std::string v);
  void set_last_error(std::optional<std::string> v);
  void set_chat_available(bool v);
  void set_sessions_available(bool v);
  void set_kova_sessions(std::vector<kova::local::v1::KovaSessionSummary> v);
  // Stored on every call; announced on change.
  void set_approval_defaults(std::set<PermissionKind> v);
  // Announced on every call.
  void set_api(std::shared_ptr<LocalAPI> v);
  // Edits the shown prompt in place (the views' permission toggles and the
  // remember switch); always announced. Nothing without a prompt.
  void edit_prompt(const std::function<void(ApprovalPrompt&)>& edit);

  // ---- requests
  // Sends one request; a failure or an error answer becomes lastError. Not
  // sent without a client.
  QCoro::Task<void> perform(kova::local::v1::LocalRequest request);

  // ---- daemon data
  void apply(const kova::local::v1::LocalSnapshot& snapshot);
  void apply(const kova::local::v1::LocalEvent& event, platform::ContinuousTime arrived_at);
  // Takes the OS permissions of a fresh snapshot; failures change nothing.
  QCoro::Task<void> refresh();
  // Takes the settings and their revision of a fresh snapshot.
  QCoro::Task<void> reload_settings();

  // ---- chat
  struct ChatLine {
    std::int64_t id = 0;
    std::string text;
    bool from_viewer = false;
    std::chrono::system_clock::time_point date;
    friend bool operator==(const ChatLine&, const ChatLine&) = default;
  };
  static constexpr std::size_t kChatLineLimit = 200;
  static constexpr std::size_t kChatTextLimit = 4096;

  const std::map<std::string, std::vector<ChatLine>>& chats() const { return chats_; }
  const std::map<std::string, int>& unread() const { return unread_; }
  std::int64_t next_chat_id() const { return next_chat_id_; }
  int unread_total() const;
  // Called after each new viewer line with its session's id; not observed.
  std::function<void(const std::string&)> on_viewer_chat;

  void receive_chat(const kova::local::v1::SessionChat& chat);
  // True when the daemon took the line; the line itself comes back as an
  // event.
  QCoro::Task<bool> send_chat(std::string text, std::string session_id);
  void mark_read(const std::string& session_id);
  bool can_chat(const std::string& session_id) const;
  // The longest prefix of whole characters of at most 4,096 UTF-8 bytes.
  static std::string truncated_chat_text(std::string_view text);
  // Drops the conversations of sessions that are gone.
  void prune_chats();

  // ---- sessions (rebuilt on every read)
  // The admitted sessions: a connection whose viewer still waits for the
  // person's answer is left out until it is admitted (the request card and
  // the approval panel show it as waiting).
  std::vector<HostSession> all_sessions() const;
  std::optional<HostSession> session(const std::string& id) const;
  std::size_t connected_count() const;
  std::optional<std::string> session_id_for_connection(const std::string& connection) const;
  bool can_call(const HostSession& s) const { return sessions_available_ && s.call_capable_connection(); }

  QCoro::Task<void> disconnect(HostSession session);
  QCoro::Task<void> disconnect_connection(std::string connection);
  QCoro::Task<void> end_session(HostSession session);
  QCoro::Task<void> end_all_sessions();
  QCoro::Task<void> start_call(HostSession session);
  QCoro::Task<void> end_call(HostSession session);
  QCoro::Task<void> set_permissions(kova::v1::Permissions requested, kova::local::v1::SessionSummary connection);
  QCoro::Task<void> set_permission(PermissionKind kind, bool on, kova::local::v1::SessionSummary connection);
  QCoro::Task<void> revoke_permission(PermissionKind kind, kova::local::v1::SessionSummary connection);

  // ---- menu-bar state, OS permissions and protected saves
  struct MenuBarState {
    enum class Kind { idle, connected, message, attention };
    Kind kind = Kind::idle;
    std::size_t connected_count = 0;  // connected only
    friend bool operator==(const MenuBarState&, const MenuBarState&) = default;
  };
  struct AdminSaveResult {
    enum class Kind { saved, failed, notConnected };
    Kind kind = Kind::saved;
    bool restart_pending = false;  // saved only
    std::string text;              // failed only
    friend bool operator==(const AdminSaveResult&, const AdminSaveResult&) = default;
  };

  MenuBarState menu_bar_state() const;
  // The required permissions (screen, accessibility) not granted, in the
  // daemon's order.
  std::vector<kova::local::v1::OsPermission> missing_permissions() const;
  // The rows of the checklist: screen, accessibility, microphone, local
  // network, then any other, the daemon's order kept within a position.
  std::vector<kova::local::v1::OsPermissionStatus> permission_checklist() const;
  QCoro::Task<bool> request_os_permission(kova::local::v1::OsPermission permission);
  // Settings and the host password through one administrator prompt; the
  // password is wiped on every path.
  QCoro::Task<AdminSaveResult> save(std::optional<kova::local::v1::SettingsPatch> patch,
                                    std::shared_ptr<SecretBytes> password);
  QCoro::Task<std::optional<bool>> save_settings(kova::local::v1::SettingsPatch patch);
  QCoro::Task<AdminSaveResult> set_access(std::optional<kova::local::v1::AccessMode> mode,
                                          std::shared_ptr<SecretBytes> password);

  // ---- the connection loop
  // Starts the loop unless it runs: connect, subscribe, take the snapshot,
  // apply events until the client ends, clean up, back off, again.
  void start();
  // Cancels the loop and closes the current client.
  void stop();
  bool running() const { return runner_ != nullptr; }

  // ---- approvals
  void show_next_prompt(platform::ContinuousTime arrived_at);
  QCoro::Task<void> decide(bool allow);
  QCoro::Task<void> expire_prompt_if_due();

 Q_SIGNALS:
  void changed(kova_host_kit::HostModel::Property property);

 private:
  template <class T>
  void assign(T& field, T value, Property p);
  // Where each connection sits in sessions_, for events about one of
  // thousands; rebuilt whenever entries leave or the list is replaced.
  void index_sessions();
  // A change of the queue can admit or hide a listed connection: the
  // session list is announced with it then.
  void announce(Property p);
  std::vector<std::string> waiting_connections();
  QCoro::Task<void> run_connection_loop(CancellationToken token, std::shared_ptr<const bool> alive);
  // After an attempt or a connection: drops the client (closing it when it
  // still runs) and the lists that only a live connection keeps current.
  void clean_up();

  Connector connector_;
  std::shared_ptr<platform::AdminAuthorizing> authorizer_;
  QSettings& store_;
  platform::ContinuousClock& clock_;
  platform::UptimeClock& uptime_;

  Connection connection_;
  kova::local::v1::DeviceStatus status_;
  std::vector<kova::local::v1::SessionSummary> sessions_;
  std::unordered_map<std::string, std::size_t> session_index_;
  std::vector<kova::local::v1::PendingApproval> queue_;
  std::vector<std::string> waiting_;  // listed connections whose viewer waits for an answer (sorted)
  std::vector<std::string> refused_;  // connections refused here that the daemon still lists
  std::optional<ApprovalPrompt> prompt_;
  std::vector<kova::local::v1::OsPermissionStatus> os_permissions_;
  kova::local::v1::PublicSettings settings_;
  std::uint64_t settings_revision_ = 0;
  std::string boot_id_;
  std::optional<std::string> last_error_;
  std::optional<platform::ContinuousTime> last_prompt_latency_;
  std::optional<platform::ContinuousTime> last_prompt_arrival_;
  bool chat_available_ = false;
  bool sessions_available_ = false;
  std::vector<kova::local::v1::KovaSessionSummary> kova_sessions_;
  std::set<PermissionKind> approval_defaults_;
  std::shared_ptr<LocalAPI> api_;
  std::map<std::string, std::vector<ChatLine>> chats_;
  std::map<std::string, int> unread_;
  std::int64_t next_chat_id_ = 0;
  std::unique_ptr<CancellationSource> runner_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~HostModel() override;
};

}  // namespace kova_host_kit
