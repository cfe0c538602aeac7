// The app's model of the person's account: signs in with a web sign-in
// credential, keeps the session (the refresh token in the keychain), renews
// it in the background, lists the account's machines and removes one, signs
// out, and shows this machine's relay usage, which it asks the daemon for.
// Everything runs on the thread that owns the model (the main thread).
#pragma once

#include <chrono>
#include <cstdint>
#include "kova_rt/expected.hpp"
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QtCore/QObject>
#include <QtCore/QString>
#include <qcoro/qcorotask.h>

#include "kova_host_kit/account/account_records.hpp"
#include "kova_host_kit/account/account_service.hpp"
#include "kova_host_kit/account/refresh_token_store.hpp"

namespace kova::local::v1 {
class HostUsage;
}

namespace kova_host_kit::account {

using HostUsage = kova::local::v1::HostUsage;

// What the account model needs of the host model.
class HostAccountLink {
 public:
  virtual ~HostAccountLink() = default;
  // This machine's device key hash as the daemon reports it; empty until it
  // has (and whenever the daemon is not connected).
  virtual std::string device_key_hash() const = 0;
  // Asks the daemon for this machine's relay usage; the failure carries the
  // text the host model shows for it.
  virtual QCoro::Task<std::expected<HostUsage, QString>> usage() = 0;
};

// A one-shot timer on the continuous clock.
class AccountTimer {
 public:
  virtual ~AccountTimer() = default;
  // Calls `fire` once after `delay`; replaces a timer already running.
  virtual void start(std::chrono::seconds delay, std::function<void()> fire) = 0;
  virtual void stop() = 0;
};

// The wall clock that dates the session and the background task's timer.
class AccountClock {
 public:
  virtual ~AccountClock() = default;
  virtual AccountDate now() const = 0;
  virtual std::unique_ptr<AccountTimer> make_timer() = 0;
};

// The system clock, and timers on the Qt loop of the calling thread.
std::shared_ptr<AccountClock> system_account_clock();

class HostAccount final : public QObject, public std::enable_shared_from_this<HostAccount> {
  Q_OBJECT

 public:
  enum class Phase : std::uint8_t { SignedOut, SignedIn };

  static constexpr std::chrono::seconds kPassWhileUnfetched{5};
  static constexpr std::chrono::seconds kPassAfterFetch{900};
  static constexpr std::chrono::seconds kSyncInterval{86400};
  static constexpr std::chrono::seconds kFirstRetryDelay{30};
  static constexpr std::chrono::seconds kMaxRetryDelay{3600};
  // An access token with this much or less left counts as expired.
  static constexpr std::chrono::seconds kExpiryMargin{60};

  // Reads the store once; no web request, no runner.
  static std::shared_ptr<HostAccount> create(std::shared_ptr<AccountService> service,
                                             std::shared_ptr<RefreshTokenStore> store,
                                             std::shared_ptr<HostAccountLink> link,
                                             std::shared_ptr<AccountClock> clock);
  // The model as the app runs it: the account web client at the build's
  // address, the keychain store of "io.orvane.kovahost.account", the system
  // clock.
  static std::shared_ptr<HostAccount> create_for_app(std::shared_ptr<HostAccountLink> link);
  // A model for previews: the offline service, an in-memory store holding a
  // placeholder token when an account is given, and the given account and
  // usage.
  static std::shared_ptr<HostAccount> preview(std::shared_ptr<HostAccountLink> link,
                                              std::optional<AccountInfo> account,
                                              std::optional<HostUsage> usage);

  ~HostAccount() override;

  // The background task: a pass at once, then one every 5 s until a sync
  // succeeded and every 900 s after; a pass syncs when it is due.
  void start_runner();
  void stop_runner();

  QCoro::Task<> sign_in(AppleCredential credential);
  void sign_in_did_fail(bool cancelled);
  QCoro::Task<> remove_host(AccountHost host);
  QCoro::Task<> sign_out();
  QCoro::Task<> refresh_usage();

  Phase phase() const { return phase_; }
  const std::optional<AccountInfo>& account() const { return account_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& error() const { return error_; }
  const HostUsage* usage() const { return usage_.get(); }
  const std::optional<SessionTokens>& session() const { return session_; }
  const std::optional<AccountDate>& last_fetch() const { return last_fetch_; }
  AccountDate retry_at() const { return retry_at_; }
  std::chrono::seconds retry_delay() const { return retry_delay_; }
  bool runner_active() const { return runner_ != nullptr; }

  bool can_sign_in() const;
  std::vector<AccountHost> other_hosts() const;

  // One pass of the background task, and whether it would sync now.
  QCoro::Task<> tick();
  bool is_due() const;
  QCoro::Task<> sync();

  // The message shown for an account failure, and on a refused session.
  static QString message_for(const AccountAPIError& error);
  static QString signed_out_message();

 Q_SIGNALS:
  void phaseChanged();
  void accountChanged();
  void busyChanged();
  void errorChanged();
  void usageChanged();
  void sessionChanged();
  void lastFetchChanged();
  void retryAtChanged();
  void retryDelayChanged();
  void runnerChanged();

 private:
  HostAccount(std::shared_ptr<AccountService> service, std::shared_ptr<RefreshTokenStore> store,
              std::shared_ptr<HostAccountLink> link, std::shared_ptr<AccountClock> clock);

  QCoro::Task<AccountResult<std::string>> valid_access_token();
  void apply(const AuthReply& reply);
  void handle(const AccountAPIError& error);
  void forget_session();

  void set_phase(Phase v);
  void set_account(std::optional<AccountInfo> v);
  void set_busy(bool v);
  void set_error(std::optional<QString> v);
  void set_usage(const HostUsage* v);
  void set_session(std::optional<SessionTokens> v);
  void set_last_fetch(std::optional<AccountDate> v);
  void set_retry_at(AccountDate v);
  void set_retry_delay(std::chrono::seconds v);

  static QCoro::Task<> run_pass(std::weak_ptr<HostAccount> weak, std::uint64_t generation);

  std::shared_ptr<AccountService> service_;
  std::shared_ptr<RefreshTokenStore> store_;
  std::shared_ptr<HostAccountLink> link_;
  std::shared_ptr<AccountClock> clock_;

  Phase phase_ = Phase::SignedOut;
  std::optional<AccountInfo> account_;
  bool busy_ = false;
  std::optional<QString> error_;
  std::unique_ptr<HostUsage> usage_;
  std::optional<SessionTokens> session_;
  std::optional<AccountDate> last_fetch_;
  AccountDate retry_at_ = AccountDate::min();
  std::chrono::seconds retry_delay_ = kFirstRetryDelay;
  std::unique_ptr<AccountTimer> runner_;
  std::uint64_t runner_generation_ = 0;
};

}  // namespace kova_host_kit::account
