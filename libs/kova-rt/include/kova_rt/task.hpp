// Tasks: coroutines spawned on the runtime, each on a strand of its own.
//
//   auto h = kova_rt::spawn(rt.executor(), serve(conn));
//   h.abort();                        // stop at the next suspension point
//   auto r = co_await h.join();       // std::expected<T, JoinError>
//
// A task ends by returning, by failing (an exception escapes it: the failure
// is logged, reported to the joiner as JoinError::Failed and touches no other
// task) or by being aborted (JoinError::Cancelled). Aborting cancels the
// operation the task waits on; every kova_rt wait and asio operation throws
// operation_aborted then, and so does every later co_await of the task.
// Dropping a JoinHandle leaves the task running (as detach() does); a TaskSet
// aborts its tasks when it is destroyed.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <deque>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/select.hpp"

namespace kova_rt {

enum class JoinError : std::uint8_t {
  Cancelled,  // the task was aborted
  Failed,     // an exception escaped the task
  TimedOut,   // join_for only: the task is still running
};

constexpr std::string_view to_string(JoinError e) {
  switch (e) {
    case JoinError::Cancelled: return "task cancelled";
    case JoinError::Failed: return "task failed";
    case JoinError::TimedOut: return "join timed out";
  }
  return "task failed";
}

namespace detail {

// What a task and its handles share; the result lives in TaskState<T>.
struct TaskCore {
  std::mutex m;
  bool done = false;
  bool abort_requested = false;
  WaitList joiners;
  std::function<void()> on_done;  // set before the task starts (TaskSet)
  boost::asio::cancellation_signal signal;  // used only on `strand`
  boost::asio::any_io_executor strand;

  // Asks the task to stop; safe from any thread.
  static void abort(const std::shared_ptr<TaskCore>& core);
};

template <class T>
struct TaskState : TaskCore {
  std::optional<std::expected<T, JoinError>> result;
};

// Turns the end of a task into its result (logs a failure).
JoinError classify_failure(std::exception_ptr e, bool abort_requested);

// Live tasks per execution context, so the runtime can abort them at shutdown.
class TaskRegistry : public boost::asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  static inline boost::asio::execution_context::id id;
  explicit TaskRegistry(boost::asio::execution_context& ctx) : service(ctx) {}
  void add(const std::shared_ptr<TaskCore>& core);
  void remove(TaskCore* core);
  void abort_all();
  std::size_t size();

 private:
  void shutdown() override {}
  std::mutex m_;
  std::unordered_map<TaskCore*, std::weak_ptr<TaskCore>> live_;
};

TaskRegistry* registry_for(const boost::asio::any_io_executor& ex);

// The executor a new task's strand is made on: the io_context's own executor
// when `ex` belongs to one (so a task spawned from inside another task, whose
// executor is that task's strand, is not serialised with its parent).
boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex);

template <class T>
void finish(const std::shared_ptr<TaskState<T>>& st, std::expected<T, JoinError> r, TaskRegistry* reg) {
  std::function<void()> hook;
  {
    std::lock_guard lock(st->m);
    st->result.emplace(std::move(r));
    st->done = true;
    wake_all(st->joiners);
    hook = std::move(st->on_done);
  }
  if (reg) reg->remove(st.get());
  if (hook) hook();
}

template <class T, class Executor>
std::shared_ptr<TaskState<T>> start_task(const Executor& ex, boost::asio::awaitable<T> task,
                                         std::function<void()> on_done = {}) {
  auto st = std::make_shared<TaskState<T>>();
  auto base = base_executor(boost::asio::any_io_executor(ex));
  boost::asio::any_io_executor strand;
  if (auto* io = base.template target<boost::asio::io_context::executor_type>()) {
    strand = boost::asio::make_strand(*io);
  } else {
    strand = boost::asio::make_strand(base);
  }
  st->strand = strand;
  st->on_done = std::move(on_done);
  TaskRegistry* reg = registry_for(st->strand);
  if (reg) reg->add(st);
  auto complete = boost::asio::bind_executor(strand, [st, reg](std::exception_ptr e, auto... v) {
    bool aborted;
    {
      std::lock_guard lock(st->m);
      aborted = st->abort_requested;
    }
    if (e) {
      finish<T>(st, std::unexpected(classify_failure(e, aborted)), reg);
    } else if constexpr (std::is_void_v<T>) {
      finish<T>(st, {}, reg);
    } else {
      finish<T>(st, std::expected<T, JoinError>(std::move(v)...), reg);
    }
  });
  // Started by a post, never inline: a task spawned from inside another task
  // must not run within its parent's call (and its parent's locks).
  boost::asio::post(strand, [st, strand, task = std::move(task), complete = std::move(complete)]() mutable {
    boost::asio::co_spawn(strand, std::move(task),
                          boost::asio::bind_cancellation_slot(st->signal.slot(), std::move(complete)));
  });
  return st;
}

template <class T>
class JoinBranch {
 public:
  using result_type = std::expected<T, JoinError>;
  explicit JoinBranch(TaskState<T>& st) : st_(&st) {}
  std::optional<result_type> poll() {
    std::lock_guard lock(st_->m);
    if (!st_->done || !st_->result) return std::nullopt;
    auto r = std::move(*st_->result);
    st_->result.reset();
    return r;
  }
  void subscribe(const std::shared_ptr<Waiter>& w, int index) {
    std::lock_guard lock(st_->m);
    if (st_->done) {
      w->try_fire(index);
      return;
    }
    reg_.set(st_->joiners.emplace(st_->joiners.end(), WaitEntry{w, index}));
  }
  std::optional<result_type> fired() { return poll(); }
  void unsubscribe(int fired, int index) {
    if (!reg_.active()) return;
    std::lock_guard lock(st_->m);
    reg_.withdraw(st_->joiners, fired, index);
  }

 private:
  TaskState<T>* st_;
  Registration reg_;
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Asks the task to stop at its next suspension point. No effect once it ended.
  void abort() {
    if (st_) detail::TaskCore::abort(st_);
  }

  // Waits for the end of the task and takes its result (once; the handle is
  // empty afterwards). Cancelling the join leaves the task running.
  boost::asio::awaitable<std::expected<T, JoinError>> join() {
    auto st = st_;
    auto r = co_await detail::await_branch(detail::JoinBranch<T>(*st));
    st_.reset();
    co_return r;
  }

  // join() that gives up after `d` on `clock` with JoinError::TimedOut; the
  // task goes on and can be joined again.
  boost::asio::awaitable<std::expected<T, JoinError>> join_for(Clock& clock, Duration d) {
    auto st = st_;
    auto r = co_await select(detail::JoinBranch<T>(*st), on_timeout(clock, d));
    if (r.index() == 1) co_return std::unexpected(JoinError::TimedOut);
    st_.reset();
    co_return std::move(std::get<0>(r));
  }

  // Lets the task run on without a handle.
  void detach() { st_.reset(); }

  bool is_finished() const {
    if (!st_) return true;
    std::lock_guard lock(st_->m);
    return st_->done;
  }

  // True while the handle refers to a task.
  explicit operator bool() const { return st_ != nullptr; }

  detail::JoinBranch<T> on_join() { return detail::JoinBranch<T>(*st_); }

 private:
  template <class U, class Executor>
  friend JoinHandle<U> spawn(const Executor&, boost::asio::awaitable<U>);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `task` on its own strand of `executor`.
template <class T, class Executor>
JoinHandle<T> spawn(const Executor& executor, boost::asio::awaitable<T> task) {
  return JoinHandle<T>(detail::start_task(executor, std::move(task)));
}

template <class T>
detail::JoinBranch<T> on_join(JoinHandle<T>& h) {
  return h.on_join();
}

// A group of tasks that live no longer than the set: destroying the set
// aborts the tasks still running. Results are collected with join_next().
class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor executor);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  void spawn(boost::asio::awaitable<void> task);

  // Tasks not yet collected by join_next() (running or ended).
  std::size_t size() const;

  void abort_all();

  // The result of the next task to end; nullopt when the set is empty.
  // Cancel-safe: a cancelled join_next collects nothing.
  boost::asio::awaitable<std::optional<std::expected<void, JoinError>>> join_next();

 private:
  struct Shared;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kova_rt
