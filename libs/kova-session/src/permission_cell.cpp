/*
 * Ties running work to a condition held in a watch cell. One coroutine only waits until the
 * permissions no longer allow something; the other runs work in its own task and stops it once the
 * condition fails. Both test the current value before waiting and treat a closed cell as the
 * condition lost.
 */
#include "kova_session/permission_cell.hpp"

#include <boost/asio/this_coro.hpp>

#include "kova_rt/select.hpp"
#include "kova_rt/task.hpp"

namespace kova_session {

// Delegates so that both halves come from the same channel.
PermissionCell::PermissionCell(Permissions initial)
    : PermissionCell(kova_rt::watch::channel<Permissions>(initial)) {}

PermissionCell::PermissionCell(std::pair<kova_rt::watch::Sender<Permissions>, kova_rt::watch::Receiver<Permissions>> p)
    : tx_(std::move(p.first)), rx_(std::move(p.second)) {}

boost::asio::awaitable<void> until_revoked(kova_rt::watch::Receiver<Permissions> cell,
                                           std::function<bool(const Permissions&)> permitted) {
  bool open = true;
  while (open && permitted(cell.get_and_update())) {
    auto changed = co_await cell.changed();
    open = changed.has_value();
  }
}

template <class T>
boost::asio::awaitable<void> while_holds(boost::asio::awaitable<void> work, kova_rt::watch::Receiver<T> cell,
                                         std::function<bool(const T&)> holds) {
  if (!holds(cell.get_and_update())) co_return;
  // A task of its own lets the select below watch the cell while the work runs.
  auto task = kova_rt::spawn(co_await boost::asio::this_coro::executor, std::move(work), "permitted-work");
  // Aborted with the guard too (the session's teardown).
  struct Abort {
    kova_rt::JoinHandle<void>& task;
    ~Abort() { task.abort(); }
  } abort{task};
  for (;;) {
    auto r = co_await kova_rt::select(task.on_join(), cell.on_changed());
    // Finished work ends the wait; its join result is not looked at.
    if (r.index() == 0) co_return;
    // A cell that is gone takes the condition with it.
    if (!std::get<1>(r) || !holds(cell.get_and_update())) break;
  }
  (void)co_await task.shutdown();
}

// The template body lives in a source file, so another T needs its own instantiation here.
template boost::asio::awaitable<void> while_holds<Permissions>(boost::asio::awaitable<void>,
                                                               kova_rt::watch::Receiver<Permissions>,
                                                               std::function<bool(const Permissions&)>);
template boost::asio::awaitable<void> while_holds<std::uint64_t>(boost::asio::awaitable<void>,
                                                                 kova_rt::watch::Receiver<std::uint64_t>,
                                                                 std::function<bool(const std::uint64_t&)>);

}  // namespace kova_session
