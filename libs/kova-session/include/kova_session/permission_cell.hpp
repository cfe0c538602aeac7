// The session's current permissions as its feature and stream tasks watch
// them, and the guards that end a task once its permission is taken away.
#pragma once

#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/watch.hpp"
#include "kova_session/permissions.hpp"

namespace kova_session {

// The session's permissions as its feature and stream tasks read them. A
// task whose permission is taken away ends itself: it waits on
// `until_revoked` beside its work.
class PermissionCell {
 public:
  explicit PermissionCell(Permissions initial);
  Permissions get() const { return rx_.get(); }
  void set(const Permissions& p) { tx_.send(p); }
  kova_rt::watch::Receiver<Permissions> subscribe() const { return rx_; }

 private:
  explicit PermissionCell(std::pair<kova_rt::watch::Sender<Permissions>, kova_rt::watch::Receiver<Permissions>> p);
  kova_rt::watch::Sender<Permissions> tx_;
  kova_rt::watch::Receiver<Permissions> rx_;
};

// Returns once `permitted` is false for the cell's value (at once when it
// already is) or the cell is gone. (A member pointer would be the natural
// argument, but g++ 12 miscompiles it as a coroutine parameter.)
boost::asio::awaitable<void> until_revoked(kova_rt::watch::Receiver<Permissions> cell,
                                           std::function<bool(const Permissions&)> permitted);

// Runs `work` until it ends or `holds` turns false for the watched value
// (or its sender is gone), whichever comes first (the work is then aborted).
// Made for Permissions and std::uint64_t.
template <class T>
boost::asio::awaitable<void> while_holds(boost::asio::awaitable<void> work, kova_rt::watch::Receiver<T> cell,
                                         std::function<bool(const T&)> holds);

// Runs `work` until it ends or `permitted` turns false for the session's
// permissions, whichever comes first (the work is then aborted).
inline boost::asio::awaitable<void> while_permitted(boost::asio::awaitable<void> work,
                                                    kova_rt::watch::Receiver<Permissions> cell,
                                                    std::function<bool(const Permissions&)> permitted) {
  return while_holds<Permissions>(std::move(work), std::move(cell), std::move(permitted));
}

}  // namespace kova_session
