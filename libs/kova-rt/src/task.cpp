#include "kova_rt/task.hpp"

#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <thread>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include "kova_rt/log.hpp"

#if defined(__SANITIZE_THREAD__)
#define KOVA_RT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KOVA_RT_TSAN 1
#endif
#endif

#if defined(KOVA_RT_TSAN)
// Asio counts the owners of a type-erased executor (a task's strand) with a
// release decrement and a standalone acquire fence. ThreadSanitizer does not
// model standalone fences, so the last owner's delete is reported as racing
// with another owner's decrement. Every program that spawns tasks links this
// file, so the suppression reaches all of them.
//
// libpulse (the agent's sound on Linux) is not built for the tool either:
// its ring buffers between a client's threads synchronise with atomics the
// tool cannot see.
extern "C" const char* __tsan_default_suppressions() {
  return "race:shared_target_executor\nrace:libpulse\n";
}
#endif

namespace kova_rt {

namespace {
constexpr log::Logger kTaskLog("kova_rt::task");
}

namespace detail {

namespace {

// Present on a context that one thread runs alone, naming that thread.
class SerialContext final : public boost::asio::execution_context::service {
 public:
  using key_type = SerialContext;
  static inline boost::asio::execution_context::id id;
  // Made by the thread that runs the context alone.
  explicit SerialContext(boost::asio::execution_context& ctx) : service(ctx), owner(std::this_thread::get_id()) {}
  void shutdown() override {}
  const std::thread::id owner;
};

}  // namespace

void mark_serial(boost::asio::execution_context& ctx) { boost::asio::make_service<SerialContext>(ctx); }

bool serial_owner(boost::asio::execution_context& ctx) {
  return boost::asio::has_service<SerialContext>(ctx) &&
         boost::asio::use_service<SerialContext>(ctx).owner == std::this_thread::get_id();
}

void contract_failure(std::string_view what) {
  kTaskLog.error("usage error", log::kv("what", std::string(what)));
  std::fprintf(stderr, "kova_rt: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void TaskCore::abort(const std::shared_ptr<TaskCore>& core) {
  {
    std::lock_guard lock(core->m);
    if (core->done || core->abort_requested) return;
    core->abort_requested = true;
  }
  // The signal belongs to the task's strand; the end of the task runs there
  // too, so `done` cannot change under the emit.
  boost::asio::post(core->strand, [core] {
    bool done;
    {
      std::lock_guard lock(core->m);
      done = core->done;
    }
    if (!done) core->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

JoinError classify_failure(const TaskCore& task, std::exception_ptr e, bool abort_requested) {
  const std::string_view name = task.name.empty() ? std::string_view("?") : std::string_view(task.name);
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (abort_requested && err.code() == boost::asio::error::operation_aborted) return JoinError::Cancelled;
    kTaskLog.warn("task failed", log::kv("task", name), log::kv("error", err.what()));
  } catch (const std::exception& err) {
    kTaskLog.warn("task failed", log::kv("task", name), log::kv("error", err.what()));
  } catch (...) {
    kTaskLog.warn("task failed", log::kv("task", name), log::kv("error", "unknown exception"));
  }
  return JoinError::Failed;
}

std::exception_ptr task_account_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return std::make_exception_ptr(boost::system::system_error(err));
  } catch (const std::exception& err) {
    return std::make_exception_ptr(std::runtime_error(err.what()));
  } catch (...) {
    return std::make_exception_ptr(0);  // logged as an unknown exception
  }
}

void TaskRegistry::add(const std::shared_ptr<TaskCore>& core) {
  std::lock_guard lock(m_);
  live_.emplace(core.get(), core);
}

void TaskRegistry::remove(TaskCore* core) {
  std::lock_guard lock(m_);
  live_.erase(core);
}

void TaskRegistry::abort_all() {
  std::vector<std::shared_ptr<TaskCore>> cores;
  {
    std::lock_guard lock(m_);
    for (auto& [key, weak] : live_) {
      if (auto c = weak.lock()) cores.push_back(std::move(c));
    }
  }
  for (auto& c : cores) TaskCore::abort(c);
}

std::size_t TaskRegistry::size() {
  std::lock_guard lock(m_);
  return live_.size();
}

std::vector<std::string> TaskRegistry::names() {
  std::vector<std::string> out;
  std::lock_guard lock(m_);
  for (auto& [key, weak] : live_) {
    // The name is set before the task is listed and never changes.
    if (auto c = weak.lock()) out.push_back(c->name.empty() ? "?" : c->name);
  }
  return out;
}

TaskRegistry* registry_for(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return &boost::asio::use_service<TaskRegistry>(ctx);
}

boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& ex) {
  if (ex.target<Strand>() || ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) return ex;
  if (auto* e = ex.target<Executor>()) return boost::asio::make_strand(*e);
  if (auto* io = ex.target<boost::asio::io_context::executor_type>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(ex);
}

}  // namespace detail

// ---- TaskSet

struct TaskSet::Shared {
  explicit Shared(Results r) : results(r) {}
  const Results results;
  mutable std::mutex m;
  std::uint64_t next_id = 1;
  bool shutting_down = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<detail::TaskState<void>>> running;
  std::deque<std::expected<void, JoinError>> finished;
  detail::WaitList waiters;  // join_next and shutdown
};

TaskSet::TaskSet(boost::asio::any_io_executor executor, Results results)
    : executor_(std::move(executor)), shared_(std::make_shared<Shared>(results)) {}

TaskSet::~TaskSet() {
  if (running() == 0) return;
#ifndef NDEBUG
  detail::contract_failure("TaskSet destroyed while its tasks run: co_await shutdown() first");
#else
  abort_all();
#endif
}

void TaskSet::spawn(boost::asio::awaitable<void> task, std::string name) {
  std::shared_ptr<detail::TaskState<void>> started;
  {
    std::lock_guard lock(shared_->m);
    std::uint64_t id = shared_->next_id++;
    std::weak_ptr<Shared> weak = shared_;
    // The hook runs after the task's result is stored and its state unlocked.
    auto hook = [weak, id] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lock(s->m);
      auto it = s->running.find(id);
      if (it == s->running.end()) return;
      auto st = std::move(it->second);
      s->running.erase(it);
      if (s->results == Results::Keep && !s->shutting_down) {
        std::lock_guard task_lock(st->m);
        s->finished.push_back(std::move(*st->result));
        st->result.reset();
      }
      detail::wake_all(s->waiters);
    };
    // The set's lock is held until the task is listed, so its hook (which
    // takes that lock) always finds it.
    started = detail::start_task(executor_, std::move(task), std::move(name), std::move(hook));
    shared_->running.emplace(id, started);
    if (!shared_->shutting_down) return;
  }
  detail::TaskCore::abort(started);
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(shared_->m);
  return shared_->running.size() + shared_->finished.size();
}

std::size_t TaskSet::running() const {
  std::lock_guard lock(shared_->m);
  return shared_->running.size();
}

void TaskSet::abort_all() {
  std::vector<std::shared_ptr<detail::TaskState<void>>> tasks;
  {
    std::lock_guard lock(shared_->m);
    for (auto& [id, st] : shared_->running)
      if (st) tasks.push_back(st);
  }
  for (auto& st : tasks) detail::TaskCore::abort(st);
}

namespace {

// A branch over the set's waiters; `Take` decides readiness and what it yields.
template <class Result, class Take>
struct SetBranch {
  using result_type = Result;
  std::shared_ptr<TaskSet::Shared> s;
  Take take;
  detail::Registration reg;

  std::optional<result_type> poll() {
    std::lock_guard lock(s->m);
    return take(*s);
  }
  void subscribe(const std::shared_ptr<detail::Waiter>& w, int index) {
    std::lock_guard lock(s->m);
    if (take.ready(*s)) {
      w->try_fire(index);
      return;
    }
    reg.set(s->waiters.emplace(s->waiters.end(), detail::WaitEntry{w, index}));
  }
  std::optional<result_type> fired() { return poll(); }
  void unsubscribe(int fired, int index) {
    if (!reg.active()) return;
    std::lock_guard lock(s->m);
    reg.withdraw(s->waiters, fired, index);
  }
};

}  // namespace

boost::asio::awaitable<std::optional<std::expected<void, JoinError>>> TaskSet::join_next() {
  using R = std::optional<std::expected<void, JoinError>>;
  // Takes the oldest finished result; an empty set answers at once.
  struct Next {
    bool ready(const Shared& s) const { return !s.finished.empty() || s.running.empty(); }
    std::optional<R> operator()(Shared& s) const {
      if (!s.finished.empty()) {
        auto r = std::move(s.finished.front());
        s.finished.pop_front();
        return R(std::move(r));
      }
      if (s.running.empty()) return R();
      return std::nullopt;
    }
  };
  // A named branch: g++ 12 mishandles aggregate temporaries inside co_await.
  SetBranch<R, Next> branch{shared_, {}, {}};
  co_return co_await detail::await_branch(std::move(branch));
}

boost::asio::awaitable<void> TaskSet::shutdown() {
  struct Idle {
    bool ready(const Shared& s) const { return s.running.empty(); }
    std::optional<bool> operator()(Shared& s) const {
      if (s.running.empty()) return true;
      return std::nullopt;
    }
  };
  {
    std::lock_guard lock(shared_->m);
    shared_->shutting_down = true;
    shared_->finished.clear();
  }
  abort_all();
  auto keep = shared_;
  SetBranch<bool, Idle> branch{keep, {}, {}};
  co_await detail::await_branch(std::move(branch));
  std::lock_guard lock(keep->m);
  keep->shutting_down = false;
}

}  // namespace kova_rt
