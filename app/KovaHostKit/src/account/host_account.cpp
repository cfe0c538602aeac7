/*
 * Keeps the host's account state: it turns a stored refresh token into access tokens, fetches the
 * account and tells observers about changes. Operations that need a token get it from
 * valid_access_token(); apply() takes in a successful reply, while handle() either signs out or
 * sets a retry time. A background runner calls tick() pass by pass, and tick() calls sync() when
 * one is due. busy_ is shared by the operations and keeps sync() and remove_host() from starting
 * during another one, so it must be cleared before either is called.
 */
#include "kova_host_kit/account/host_account.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_kit/account/account_api.hpp"

namespace kova_host_kit::account {

namespace {

// Holds at most one callback: a new start() replaces the waiting one, and stop() drops it along
// with what it captured.
class QtAccountTimer final : public AccountTimer {
 public:
  QtAccountTimer() {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      // The callback may start this timer again.
      auto fire = std::move(fire_);
      if (fire) fire();
    });
  }
  void start(std::chrono::seconds delay, std::function<void()> fire) override {
    fire_ = std::move(fire);
    timer_.start(std::chrono::milliseconds(delay));
  }
  void stop() override {
    timer_.stop();
    fire_ = nullptr;
  }

 private:
  QTimer timer_;
  std::function<void()> fire_;
};

class SystemAccountClock final : public AccountClock {
 public:
  AccountDate now() const override {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
  std::unique_ptr<AccountTimer> make_timer() override { return std::make_unique<QtAccountTimer>(); }
};

// Looks the text up in the "HostAccount" context and gives back the English when no translation is
// loaded.
QString account_text(const char* english) { return QCoreApplication::translate("HostAccount", english); }

}  // namespace

std::shared_ptr<AccountClock> system_account_clock() { return std::make_shared<SystemAccountClock>(); }

HostAccount::HostAccount(std::shared_ptr<AccountService> service, std::shared_ptr<RefreshTokenStore> store,
                         std::shared_ptr<HostAccountLink> link, std::shared_ptr<AccountClock> clock)
    : service_(std::move(service)), store_(std::move(store)), link_(std::move(link)), clock_(std::move(clock)) {
  // A stored token counts as signed in before the service has been asked; if the service turns it
  // down later, handle() signs out.
  phase_ = store_->load() ? Phase::SignedIn : Phase::SignedOut;
}

HostAccount::~HostAccount() = default;

// The model has to be owned by a shared_ptr: start_runner() uses weak_from_this(), and without
// such an owner the first pass would end at once.
std::shared_ptr<HostAccount> HostAccount::create(std::shared_ptr<AccountService> service,
                                                 std::shared_ptr<RefreshTokenStore> store,
                                                 std::shared_ptr<HostAccountLink> link,
                                                 std::shared_ptr<AccountClock> clock) {
  return std::shared_ptr<HostAccount>(
      new HostAccount(std::move(service), std::move(store), std::move(link), std::move(clock)));
}

std::shared_ptr<HostAccount> HostAccount::create_for_app(std::shared_ptr<HostAccountLink> link) {
  auto api = AccountAPI::create(AccountAPI::default_base_url());
  if (!api) {
    std::fprintf(stderr, "the built-in account service address does not parse\n");
    std::abort();
  }
  return create(std::move(api), make_keychain_refresh_token_store(std::string(kAccountTokenService)),
                std::move(link), system_account_clock());
}

std::shared_ptr<HostAccount> HostAccount::preview(std::shared_ptr<HostAccountLink> link,
                                                  std::optional<AccountInfo> account,
                                                  std::optional<HostUsage> usage) {
  // The store gets a token only when an account is given, so that the constructor picks the
  // matching phase.
  auto store = std::make_shared<MemoryRefreshTokenStore>(account ? std::optional<std::string>("preview-token")
                                                                 : std::nullopt);
  auto model = create(std::make_shared<OfflineAccountService>(), std::move(store), std::move(link),
                      system_account_clock());
  model->set_account(std::move(account));
  model->set_usage(usage ? &*usage : nullptr);
  return model;
}

// ---- observed properties: a change is announced only when the value differs

void HostAccount::set_phase(Phase v) {
  if (phase_ == v) return;
  phase_ = v;
  Q_EMIT phaseChanged();
}
void HostAccount::set_account(std::optional<AccountInfo> v) {
  if (account_ == v) return;
  account_ = std::move(v);
  Q_EMIT accountChanged();
}
void HostAccount::set_busy(bool v) {
  if (busy_ == v) return;
  busy_ = v;
  Q_EMIT busyChanged();
}
void HostAccount::set_error(std::optional<QString> v) {
  if (error_ == v) return;
  error_ = std::move(v);
  Q_EMIT errorChanged();
}
// Null clears the usage. A value is copied, so the caller keeps its own and may pass the address
// of a local.
void HostAccount::set_usage(const HostUsage* v) {
  if (!v && !usage_) return;
  if (v && usage_ && *v == *usage_) return;
  usage_ = v ? std::make_unique<HostUsage>(*v) : nullptr;
  Q_EMIT usageChanged();
}
void HostAccount::set_session(std::optional<SessionTokens> v) {
  if (session_ == v) return;
  session_ = std::move(v);
  Q_EMIT sessionChanged();
}
void HostAccount::set_last_fetch(std::optional<AccountDate> v) {
  if (last_fetch_ == v) return;
  last_fetch_ = v;
  Q_EMIT lastFetchChanged();
}
void HostAccount::set_retry_at(AccountDate v) {
  if (retry_at_ == v) return;
  retry_at_ = v;
  Q_EMIT retryAtChanged();
}
void HostAccount::set_retry_delay(std::chrono::seconds v) {
  if (retry_delay_ == v) return;
  retry_delay_ = v;
  Q_EMIT retryDelayChanged();
}

// ---- derived values

bool HostAccount::can_sign_in() const { return !link_->device_key_hash().empty(); }

// Leaves out this device by its key hash; without an account the list is empty.
std::vector<AccountHost> HostAccount::other_hosts() const {
  std::vector<AccountHost> out;
  if (!account_) return out;
  const std::string self = link_->device_key_hash();
  for (const auto& h : account_->hosts) {
    if (h.device_key_hash != self) out.push_back(h);
  }
  return out;
}

// ---- background task

void HostAccount::start_runner() {
  if (runner_) return;
  runner_ = clock_->make_timer();
  // Marks the passes of this start. If it becomes 5 here, a stop makes it 6 and the next start 7,
  // so a pass from 5 that is still waiting sees the difference and ends instead of running beside
  // the new one.
  const auto generation = ++runner_generation_;
  Q_EMIT runnerChanged();
  auto pass = run_pass(weak_from_this(), generation);
  (void)pass;
}

void HostAccount::stop_runner() {
  if (!runner_) return;
  runner_->stop();
  runner_.reset();
  ++runner_generation_;
  Q_EMIT runnerChanged();
}

QCoro::Task<> HostAccount::run_pass(std::weak_ptr<HostAccount> weak, std::uint64_t generation) {
  // The strong reference keeps the model alive while tick() is suspended; it goes when the pass
  // ends.
  auto self = weak.lock();
  if (!self || !self->runner_ || self->runner_generation_ != generation) co_return;
  co_await self->tick();
  // Checked again because the runner may have been stopped or restarted during tick(), and runner_
  // could be null.
  if (!self->runner_ || self->runner_generation_ != generation) co_return;
  // last_fetch_ is set by a successful sync and cleared on sign-in and sign-out, so the
  // shorter-lived state without one has its own interval.
  const auto delay = self->last_fetch_ ? kPassAfterFetch : kPassWhileUnfetched;
  // Between passes the task holds the model weakly.
  self->runner_->start(delay, [weak, generation] {
    auto next = run_pass(weak, generation);
    (void)next;
  });
}

QCoro::Task<> HostAccount::tick() {
  if (is_due()) co_await sync();
}

// Adds the timing rules to the checks that sync() makes itself: the retry time must have come, and
// kSyncInterval must have passed since the last success. Without a last success only the retry
// time counts.
bool HostAccount::is_due() const {
  const auto now = clock_->now();
  return phase_ == Phase::SignedIn && !link_->device_key_hash().empty() && !busy_ && now >= retry_at_ &&
         (!last_fetch_ || now - *last_fetch_ >= kSyncInterval);
}

QCoro::Task<> HostAccount::sync() {
  // Timing isn't checked here, so sign_in() and remove_host() can sync at once. busy_ is tested
  // and set with no suspension between, so two syncs can't both get through.
  if (phase_ != Phase::SignedIn || link_->device_key_hash().empty() || busy_) co_return;
  set_busy(true);
  auto token = co_await valid_access_token();
  if (!token) {
    // Error and retry time are in place before busy_ falls, so an observer of that change sees the
    // final state.
    handle(token.error());
    set_busy(false);
    co_return;
  }
  // A token refresh already brings the account in its reply, so this asks only when none is held.
  if (!account_) {
    // A failed fetch is dropped: the next due sync tries again.
    auto fetched = co_await service_->account(*token);
    if (fetched) set_account(std::move(*fetched));
  }
  set_last_fetch(clock_->now());
  // Success ends the backoff: the earliest possible date lets the next sync depend on the interval
  // alone.
  set_retry_at(AccountDate::min());
  set_retry_delay(kFirstRetryDelay);
  set_error(std::nullopt);
  set_usage(nullptr);
  set_busy(false);
}

QCoro::Task<AccountResult<std::string>> HostAccount::valid_access_token() {
  // Returned as a new value: the task's promise moves from an lvalue of
  // another type, which would empty the session's token.
  if (session_ && session_->access_expires_at - clock_->now() > kExpiryMargin) {
    co_return AccountResult<std::string>(session_->access_token);
  }
  // Right after launch there is no session yet, so the first refresh uses the stored token.
  std::optional<std::string> refresh_token = session_ ? std::optional(session_->refresh_token) : store_->load();
  // Nothing to refresh with is reported like a refusal by the service, which makes handle() sign
  // out.
  if (!refresh_token) co_return std::unexpected(AccountAPIError::unauthorized());
  auto reply = co_await service_->refresh(std::move(*refresh_token));
  if (!reply) co_return std::unexpected(reply.error());
  apply(*reply);
  co_return AccountResult<std::string>(reply->session.access_token);
}

// Used for both sign-in and refresh. The reply's refresh token is saved so that the next launch
// starts from it, and the phase changes last, when session and account are already there for its
// observers.
void HostAccount::apply(const AuthReply& reply) {
  set_session(reply.session);
  store_->save(reply.session.refresh_token);
  set_account(reply.account);
  set_phase(Phase::SignedIn);
}

void HostAccount::handle(const AccountAPIError& error) {
  if (error.kind() == AccountAPIError::Kind::Unauthorized) {
    // Must come before the message, and sets no retry: a refused token won't get better by
    // waiting.
    forget_session();
    set_error(signed_out_message());
    return;
  }
  set_error(message_for(error));
  // The current delay is used before it is doubled. With a delay of 10 s, a failure at second 100
  // sets the retry to 110 and the next delay to 20 s, up to kMaxRetryDelay.
  set_retry_at(clock_->now() + retry_delay_);
  set_retry_delay(std::min(retry_delay_ * 2, kMaxRetryDelay));
}

QString HostAccount::message_for(const AccountAPIError& error) {
  switch (error.kind()) {
    case AccountAPIError::Kind::Network:
      return account_text("Can't reach Orvane. Check your connection.");
    case AccountAPIError::Kind::RateLimited:
      return account_text("Too many tries. Try again later.");
    default:
      return account_text("Something went wrong. Try again.");
  }
}

QString HostAccount::signed_out_message() {
  return account_text("You were signed out on this Mac. Sign in again to use your account.");
}

// Leaves error_ alone, so each caller sets it afterwards: handle() shows a message, sign_out()
// clears it.
void HostAccount::forget_session() {
  store_->remove();
  set_session(std::nullopt);
  set_account(std::nullopt);
  set_last_fetch(std::nullopt);
  set_phase(Phase::SignedOut);
  set_usage(nullptr);
}

// ---- operations of the account section

QCoro::Task<> HostAccount::sign_in(AppleCredential credential) {
  set_busy(true);
  set_error(std::nullopt);
  auto reply = co_await service_->sign_in(std::move(credential));
  if (!reply) {
    set_busy(false);
    // Doesn't go through handle(): a failed sign-in neither removes a stored token nor delays the
    // background retries.
    set_error(message_for(reply.error()));
    co_return;
  }
  apply(*reply);
  // Clears the timing left by an earlier session, whose backoff would otherwise hold up this one.
  set_last_fetch(std::nullopt);
  set_retry_at(AccountDate::min());
  set_retry_delay(kFirstRetryDelay);
  // Has to come before sync(), which returns at once while busy_ is set.
  set_busy(false);
  co_await sync();
}

void HostAccount::sign_in_did_fail(bool cancelled) {
  // The user's own cancellation isn't an error and leaves any earlier message as it was.
  if (cancelled) return;
  set_error(account_text("Sign in with Apple didn't finish. Try again."));
}

// The host is taken by value because the coroutine still needs it after its waits, when a
// reference into the account's list could be gone.
QCoro::Task<> HostAccount::remove_host(AccountHost host) {
  if (phase_ != Phase::SignedIn || busy_) co_return;
  set_busy(true);
  auto token = co_await valid_access_token();
  AccountResult<void> removed = std::unexpected(AccountAPIError::unauthorized());
  if (token) {
    removed = co_await service_->remove_host(*token, host.device_key_hash);
  } else {
    removed = std::unexpected(token.error());
  }
  if (!removed) {
    set_busy(false);
    handle(removed.error());
    co_return;
  }
  // The account may have been cleared during the waits. The list is edited in a copy, since
  // set_account() needs the old value to notice the change and announce it.
  if (account_) {
    auto next = *account_;
    std::erase_if(next.hosts, [&](const AccountHost& h) { return h.device_key_hash == host.device_key_hash; });
    set_account(std::move(next));
  }
  set_busy(false);
  co_await sync();
}

QCoro::Task<> HostAccount::sign_out() {
  set_busy(true);
  // Read before forget_session(), which clears both places the token can come from.
  std::optional<std::string> refresh_token = session_ ? std::optional(session_->refresh_token) : store_->load();
  forget_session();
  set_error(std::nullopt);
  if (refresh_token) {
    // Already signed out here; the service hearing of it is a courtesy.
    auto ignored = co_await service_->sign_out(std::move(*refresh_token));
    (void)ignored;
  }
  set_busy(false);
}

QCoro::Task<> HostAccount::refresh_usage() {
  if (phase_ != Phase::SignedIn || link_->device_key_hash().empty()) {
    set_usage(nullptr);
    co_return;
  }
  auto usage = co_await link_->usage();
  // No answer from the link keeps the usage shown so far.
  if (usage) set_usage(&*usage);
}

}  // namespace kova_host_kit::account
