// Scripted stand-ins for the account model's collaborators: a service that
// answers from queues (or holds an answer until the test releases it), a
// link to the host model, and a manual clock with manual timers.
#pragma once

#include <coroutine>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_kit/account/host_account.hpp"

namespace kova_host_kit::account::testing {

// Suspends the awaiting coroutine until open() is called.
// (The task's promise copies what it awaits, so the awaiter only points here.)
class Gate {
 public:
  struct Awaiter {
    Gate* gate;
    bool await_ready() const noexcept { return gate->open_; }
    void await_suspend(std::coroutine_handle<> h) { gate->waiter_ = h; }
    void await_resume() const noexcept {}
  };
  Awaiter wait() { return Awaiter{this}; }
  void open() {
    open_ = true;
    if (auto h = std::exchange(waiter_, nullptr)) h.resume();
  }
  bool waiting() const { return bool(waiter_); }

 private:
  bool open_ = false;
  std::coroutine_handle<> waiter_;
};

class FakeAccountService final : public AccountService {
 public:
  std::deque<AccountResult<AuthReply>> sign_in_results, refresh_results;
  std::deque<AccountResult<AccountInfo>> account_results;
  std::deque<AccountResult<void>> sign_out_results, remove_results;
  // Calls as "op:argument".
  std::vector<std::string> calls;
  // When set, the next call of that operation waits on it.
  Gate* hold_sign_in = nullptr;
  Gate* hold_refresh = nullptr;

  QCoro::Task<AccountResult<AuthReply>> sign_in(AppleCredential c) override {
    calls.push_back("sign_in:" + c.identity_token);
    if (auto* g = std::exchange(hold_sign_in, nullptr)) co_await g->wait();
    co_return next(sign_in_results);
  }
  QCoro::Task<AccountResult<AuthReply>> refresh(std::string token) override {
    calls.push_back("refresh:" + token);
    if (auto* g = std::exchange(hold_refresh, nullptr)) co_await g->wait();
    co_return next(refresh_results);
  }
  QCoro::Task<AccountResult<void>> sign_out(std::string token) override {
    calls.push_back("sign_out:" + token);
    co_return next(sign_out_results);
  }
  QCoro::Task<AccountResult<AccountInfo>> account(std::string token) override {
    calls.push_back("account:" + token);
    co_return next(account_results);
  }
  QCoro::Task<AccountResult<void>> remove_host(std::string token, std::string hash) override {
    calls.push_back("remove_host:" + token + ":" + hash);
    co_return next(remove_results);
  }

  std::size_t count(const std::string& op) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.starts_with(op + ":");
    return n;
  }

 private:
  template <class T>
  static AccountResult<T> next(std::deque<AccountResult<T>>& q) {
    if (q.empty()) return std::unexpected(AccountAPIError::network());
    auto r = std::move(q.front());
    if (q.size() > 1) q.pop_front();  // the last answer repeats
    return r;
  }
};

class FakeLink final : public HostAccountLink {
 public:
  std::string hash;
  std::deque<std::expected<HostUsage, QString>> usage_results;
  int usage_calls = 0;

  std::string device_key_hash() const override { return hash; }
  QCoro::Task<std::expected<HostUsage, QString>> usage() override {
    ++usage_calls;
    if (usage_results.empty()) co_return std::unexpected(QString("no usage"));
    auto r = usage_results.front();
    if (usage_results.size() > 1) usage_results.pop_front();
    co_return r;
  }
};

class ManualAccountClock final : public AccountClock {
 public:
  explicit ManualAccountClock(AccountDate start) : now_(start) {}

  AccountDate now() const override { return now_; }

  std::unique_ptr<AccountTimer> make_timer() override { return std::make_unique<Timer>(*this); }

  // Moves time forward, firing each timer when its moment comes.
  void advance(std::chrono::seconds d) {
    const auto target = now_ + d;
    for (;;) {
      Timer* next = nullptr;
      for (auto* t : timers_) {
        if (t->due && *t->due <= target && (!next || *t->due < *next->due)) next = t;
      }
      if (!next) break;
      now_ = *next->due;
      next->due.reset();
      auto fire = std::move(next->fire);
      fire();
    }
    now_ = target;
  }
  void set(AccountDate t) { now_ = t; }

  // The delays the timers were started with, in order.
  std::vector<std::chrono::seconds> started;

 private:
  struct Timer final : AccountTimer {
    explicit Timer(ManualAccountClock& c) : clock(c) { clock.timers_.push_back(this); }
    ~Timer() override { std::erase(clock.timers_, this); }
    void start(std::chrono::seconds delay, std::function<void()> f) override {
      clock.started.push_back(delay);
      due = clock.now_ + delay;
      fire = std::move(f);
    }
    void stop() override {
      due.reset();
      fire = nullptr;
    }
    ManualAccountClock& clock;
    std::optional<AccountDate> due;
    std::function<void()> fire;
  };
  AccountDate now_;
  std::vector<Timer*> timers_;
};

}  // namespace kova_host_kit::account::testing
