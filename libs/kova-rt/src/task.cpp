#include "kova_rt/task.hpp"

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
extern "C" const char* __tsan_default_suppressions() {
  return "race:shared_target_executor\n";
}
#endif

namespace kova_rt {

namespace {
constexpr log::Logger kLog("kova_rt::task");
}

namespace detail {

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

JoinError classify_failure(std::exception_ptr e, bool abort_requested) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (abort_requested && err.code() == boost::asio::error::operation_aborted) return JoinError::Cancelled;
    kLog.warn("task failed", log::kv("error", err.what()));
  } catch (const std::exception& err) {
    kLog.warn("task failed", log::kv("error", err.what()));
  } catch (...) {
    kLog.warn("task failed", log::kv("error", "unknown exception"));
  }
  return JoinError::Failed;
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

TaskRegistry* registry_for(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  return &boost::asio::use_service<TaskRegistry>(ctx);
}

boost::asio::any_io_executor base_executor(const boost::asio::any_io_executor& ex) {
  boost::asio::any_io_executor base = ex;
  for (;;) {
    if (auto* s = base.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
      boost::asio::any_io_executor inner = s->get_inner_executor();
      base = std::move(inner);
    } else if (auto* s2 = base.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
      boost::asio::any_io_executor inner = s2->get_inner_executor();
      base = std::move(inner);
    } else {
      return base;
    }
  }
}

}  // namespace detail

// ---- TaskSet

struct TaskSet::Shared {
  std::mutex m;
  std::uint64_t next_id = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<detail::TaskState<void>>> running;
  std::deque<std::expected<void, JoinError>> finished;
  detail::WaitList waiters;
};

TaskSet::TaskSet(boost::asio::any_io_executor executor)
    : executor_(std::move(executor)), shared_(std::make_shared<Shared>()) {}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(boost::asio::awaitable<void> task) {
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
    {
      std::lock_guard task_lock(st->m);
      s->finished.push_back(std::move(*st->result));
      st->result.reset();
    }
    detail::wake_all(s->waiters);
  };
  // The set's lock is held until the task is listed, so its hook (which
  // takes that lock) always finds it.
  shared_->running.emplace(id, detail::start_task(executor_, std::move(task), std::move(hook)));
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(shared_->m);
  return shared_->running.size() + shared_->finished.size();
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

boost::asio::awaitable<std::optional<std::expected<void, JoinError>>> TaskSet::join_next() {
  // Takes the oldest finished result; an empty set answers at once.
  struct Branch {
    using result_type = std::optional<std::expected<void, JoinError>>;
    Shared* s;
    detail::Registration reg;

    bool ready_locked() const { return !s->finished.empty() || s->running.empty(); }
    std::optional<result_type> poll() {
      std::lock_guard lock(s->m);
      if (!s->finished.empty()) {
        auto r = std::move(s->finished.front());
        s->finished.pop_front();
        return result_type(std::move(r));
      }
      if (s->running.empty()) return result_type();
      return std::nullopt;
    }
    void subscribe(const std::shared_ptr<detail::Waiter>& w, int index) {
      std::lock_guard lock(s->m);
      if (ready_locked()) {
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
  auto keep = shared_;
  co_return co_await detail::await_branch(Branch{keep.get(), {}});
}

}  // namespace kova_rt
