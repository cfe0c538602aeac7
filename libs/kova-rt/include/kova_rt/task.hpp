// Tasks: coroutines spawned on the runtime, each running on a strand.
//
//   auto strand = rt.make_strand();                  // one per connection
//   auto reader = kova_rt::spawn(strand, read_loop(conn), "conn-read");
//   auto writer = kova_rt::spawn(strand, write_loop(conn), "conn-write");
//   ...
//   auto r = co_await reader.join();                 // std::expected<T, JoinError>
//
// spawn() honours the executor it is given: on a strand the task runs on that
// strand and never in parallel with the other tasks there; on the runtime's
// plain executor the task gets a strand of its own. Inside a task,
// `co_await boost::asio::this_coro::executor` is the task's strand.
//
// A task ends by returning, by failing (an exception escapes it: the failure
// is logged, reported to the joiner as JoinError::Failed and touches no other
// task) or by being aborted (JoinError::Cancelled). Aborting cancels the
// operation the task waits on; every kova_rt wait and asio operation throws
// operation_aborted then, and so does every later co_await of the task.
// "Ended" always means the coroutine's frame is gone: its locals are destroyed
// before a joiner or a TaskSet's shutdown() resumes.
//
// Dropping a JoinHandle leaves the task running (as detach() does). A TaskSet
// must be ended with `co_await set.shutdown()` before it is destroyed.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
#include "kova_rt/executor.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/select.hpp"
#include "kova_rt/timer.hpp"

namespace kova_rt {

// The serial executor that the tasks of one connection or session share.
using Strand = boost::asio::strand<Executor>;

// A new strand on the runtime that runs `io`.
inline Strand make_strand(boost::asio::io_context& io) { return boost::asio::make_strand(executor_of(io)); }

namespace detail {
// Reports a broken usage rule (debug builds) and aborts.
[[noreturn]] void contract_failure(std::string_view what);
// Marks `ctx` as run by the calling thread alone (a TestRuntime): nothing
// of it can run in parallel with that thread.
void mark_serial(boost::asio::execution_context& ctx);
// Whether the calling thread is the one thread that runs `ctx`.
bool serial_owner(boost::asio::execution_context& ctx);
}  // namespace detail

// Debug check for entry points that must run on `strand` (a connection's
// state is touched only there). On a context that one thread runs alone
// (a TestRuntime), that thread counts as every strand's: nothing can run
// beside it. Compiled out with NDEBUG.
inline void assert_on([[maybe_unused]] const Strand& strand) {
#ifndef NDEBUG
  if (!strand.running_in_this_thread() && !detail::serial_owner(strand.context())) {
    detail::contract_failure("called outside its strand");
  }
#endif
}

enum class JoinError : std::uint8_t {
  Cancelled,      // the task was aborted
  Failed,         // an exception escaped the task
  TimedOut,       // join_for only: the task is still running
  NotJoinable,    // the handle is empty: detached, moved from or never set
  AlreadyJoined,  // the result was taken before (join, or a select on on_join)
};

constexpr std::string_view to_string(JoinError e) {
  switch (e) {
    case JoinError::Cancelled: return "task cancelled";
    case JoinError::Failed: return "task failed";
    case JoinError::TimedOut: return "join timed out";
    case JoinError::NotJoinable: return "no task to join";
    case JoinError::AlreadyJoined: return "task result already taken";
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
  std::function<void()> on_done;  // set before the task starts (TaskSet, block_on)
  std::exception_ptr error;       // what escaped a failed task
  std::string name;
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
JoinError classify_failure(const TaskCore& task, std::exception_ptr e, bool abort_requested);
// A stand-in for `e` with the same error code or text, made on the calling
// thread: what block_on()'s task throws for the runtime's own account of its
// end (the log line, whether it was aborted) while `e` itself goes to the
// caller, so that no other thread keeps a reference to it.
std::exception_ptr task_account_of(const std::exception_ptr& e);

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
  // Names of the live tasks ("?" for unnamed ones).
  std::vector<std::string> names();

 private:
  void shutdown() override {}
  std::mutex m_;
  std::unordered_map<TaskCore*, std::weak_ptr<TaskCore>> live_;
};

TaskRegistry* registry_for(const boost::asio::any_io_executor& ex);

// The strand a task spawned on `ex` runs on: `ex` itself when it is a strand,
// otherwise a new strand of `ex`.
boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& ex);

template <class T>
void finish(const std::shared_ptr<TaskState<T>>& st, std::expected<T, JoinError> r, TaskRegistry* reg) {
  // Out of the live tasks before any joiner wakes: a joiner that then shuts
  // the runtime down must not find (and report) the task as still running.
  if (reg) reg->remove(st.get());
  std::function<void()> hook;
  {
    std::lock_guard lock(st->m);
    st->result.emplace(std::move(r));
    st->done = true;
    wake_all(st->joiners);
    hook = std::move(st->on_done);
  }
  if (hook) hook();
}

template <class T, class Executor>
std::shared_ptr<TaskState<T>> start_task(const Executor& ex, boost::asio::awaitable<T> task, std::string name,
                                         std::function<void()> on_done = {}) {
  auto st = std::make_shared<TaskState<T>>();
  auto strand = task_strand(boost::asio::any_io_executor(ex));
  st->strand = strand;
  st->name = std::move(name);
  st->on_done = std::move(on_done);
  TaskRegistry* reg = registry_for(strand);
  if (reg) reg->add(st);
  // Runs once the coroutine's frame is destroyed (co_spawn completes after
  // the awaited coroutine has been released).
  auto complete = boost::asio::bind_executor(strand, [st, reg](std::exception_ptr e, auto... v) {
    bool aborted;
    {
      std::lock_guard lock(st->m);
      aborted = st->abort_requested;
      st->error = e;
    }
    if (e) {
      finish<T>(st, std::unexpected(classify_failure(*st, e, aborted)), reg);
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

// Waiting for the end of a task. Holds the task's state, not its handle, so
// a handle may move or go away while a join waits.
template <class T>
class JoinBranch {
 public:
  using result_type = std::expected<T, JoinError>;
  explicit JoinBranch(std::shared_ptr<TaskState<T>> st) : st_(std::move(st)) {}
  std::optional<result_type> poll() {
    if (!st_) return result_type(std::unexpected(JoinError::NotJoinable));
    std::lock_guard lock(st_->m);
    if (!st_->done) return std::nullopt;
    if (!st_->result) return result_type(std::unexpected(JoinError::AlreadyJoined));
    auto r = std::move(*st_->result);
    st_->result.reset();
    return r;
  }
  void subscribe(const std::shared_ptr<Waiter>& w, int index) {
    if (!st_) {
      w->try_fire(index);
      return;
    }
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
  std::shared_ptr<TaskState<T>> st_;
  Registration reg_;
};

template <class T>
boost::asio::awaitable<std::expected<T, JoinError>> join_state(std::shared_ptr<TaskState<T>> st) {
  co_return co_await await_branch(JoinBranch<T>(std::move(st)));
}

template <class T>
boost::asio::awaitable<std::expected<T, JoinError>> join_state_for(std::shared_ptr<TaskState<T>> st, Clock& clock,
                                                                   Duration d) {
  auto r = co_await select(JoinBranch<T>(std::move(st)), on_timeout(clock, d));
  if (r.index() == 1) co_return std::unexpected(JoinError::TimedOut);
  co_return std::move(std::get<0>(r));
}

}  // namespace detail

template <class T>
class JoinHandle;

// Starts `task` on `executor`: on that strand when it is one, else on a new
// strand. `name` appears in the runtime's shutdown log while the task lives.
template <class T, class Executor>
[[nodiscard]] JoinHandle<T> spawn(const Executor& executor, boost::asio::awaitable<T> task, std::string name = {});

// The handle of one task. Every misuse is answered with a JoinError: joining
// an empty handle gives NotJoinable, joining again after the result was taken
// gives AlreadyJoined. A join that waits keeps only the task's shared state,
// so the handle may be moved or destroyed meanwhile.
template <class T>
class [[nodiscard]] JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Asks the task to stop at its next suspension point. No effect once it ended.
  void abort() {
    if (st_) detail::TaskCore::abort(st_);
  }

  // Waits for the end of the task and takes its result (once). Cancelling
  // the join leaves the task running and its result in place.
  boost::asio::awaitable<std::expected<T, JoinError>> join() { return detail::join_state(st_); }

  // join() that gives up after `d` on `clock` with JoinError::TimedOut; the
  // task goes on and can be joined again.
  boost::asio::awaitable<std::expected<T, JoinError>> join_for(Clock& clock, Duration d) {
    return detail::join_state_for(st_, clock, d);
  }

  // The structured end: aborts the task and waits until it has ended (its
  // frame destroyed). Gives the task's result when it ended before the abort
  // took effect, else Cancelled.
  boost::asio::awaitable<std::expected<T, JoinError>> shutdown() {
    abort();
    return detail::join_state(st_);
  }

  // Lets the task run on without a handle; the handle is empty afterwards.
  void detach() { st_.reset(); }

  bool is_finished() const {
    if (!st_) return true;
    std::lock_guard lock(st_->m);
    return st_->done;
  }

  // True while the handle refers to a task.
  explicit operator bool() const { return st_ != nullptr; }

  detail::JoinBranch<T> on_join() { return detail::JoinBranch<T>(st_); }

 private:
  template <class U, class Executor>
  friend JoinHandle<U> spawn(const Executor&, boost::asio::awaitable<U>, std::string);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  std::shared_ptr<detail::TaskState<T>> st_;
};

template <class T, class Executor>
JoinHandle<T> spawn(const Executor& executor, boost::asio::awaitable<T> task, std::string name) {
  return JoinHandle<T>(detail::start_task(executor, std::move(task), std::move(name)));
}

template <class T>
detail::JoinBranch<T> on_join(JoinHandle<T>& h) {
  return h.on_join();
}

// A group of tasks owned by a component. Tasks run on the set's executor
// (all on one strand when it is a strand). The owner ends them with
// `co_await set.shutdown()`, which aborts them and returns once every one has
// ended; destroying a set whose tasks still run is a checked error in debug
// builds (in release builds the tasks are aborted and left to unwind).
//
// Results::Keep keeps each result until join_next() collects it; a long-lived
// set that never collects (accepted connections) uses Results::Drop, where a
// task leaves the set as soon as it ends.
class TaskSet {
 public:
  enum class Results : std::uint8_t { Keep, Drop };

  explicit TaskSet(boost::asio::any_io_executor executor, Results results = Results::Keep);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  // After shutdown() began, a new task is aborted at once.
  void spawn(boost::asio::awaitable<void> task, std::string name = {});

  // Tasks running plus results not yet collected.
  std::size_t size() const;
  std::size_t running() const;

  void abort_all();

  // The result of the next task to end; nullopt when the set is empty.
  // Cancel-safe: a cancelled join_next collects nothing. (Keep sets only;
  // a Drop set answers nullopt once no task runs.)
  boost::asio::awaitable<std::optional<std::expected<void, JoinError>>> join_next();

  // Aborts every task and waits until all have ended; drops their results.
  boost::asio::awaitable<void> shutdown();

  struct Shared;  // implementation

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kova_rt
