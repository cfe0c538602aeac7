// select() branches for sockets.
//
//   auto r = co_await kova_rt::select(kova_rt::on_readable(udp), timer.on_expiry());
//   if (r.index() == 0) { /* read with the socket's non-blocking receive */ }
//
// The branch waits for readiness only and reads nothing, so a select won by
// another branch leaves every datagram in the socket.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include "kova_rt/select.hpp"

namespace kova_rt {

// Fires when `Socket` (any asio socket) has data to read or a pending error;
// the result is the error of the wait (empty when readable). Use it from the
// strand that owns the socket, one such wait per socket at a time; the socket
// must outlive the select.
template <class Socket>
class ReadableBranch {
 public:
  using result_type = boost::system::error_code;

  explicit ReadableBranch(Socket& socket) : socket_(&socket) {}

  // Readiness is learnt from the reactor; a select checks the other branches
  // first and then waits (a readable socket fires at once).
  std::optional<result_type> poll() { return std::nullopt; }

  void subscribe(const std::shared_ptr<detail::Waiter>& w, int index) {
    state_ = std::make_shared<State>();
    socket_->async_wait(Socket::wait_read,
                        boost::asio::bind_cancellation_slot(
                            state_->cancel.slot(), [w, index, st = state_](const boost::system::error_code& ec) {
                              w->try_fire(index, [&] { st->ec = ec; });
                            }));
  }
  std::optional<result_type> fired() { return state_->ec; }
  void unsubscribe(int fired, int index) {
    // Withdraw the wait of a branch that lost; its completion then finds the
    // waiter claimed and does nothing.
    if (state_ && fired != index) state_->cancel.emit(boost::asio::cancellation_type::terminal);
  }

 private:
  struct State {
    boost::asio::cancellation_signal cancel;
    boost::system::error_code ec;
  };
  Socket* socket_;
  std::shared_ptr<State> state_;
};

template <class Socket>
ReadableBranch<Socket> on_readable(Socket& socket) {
  return ReadableBranch<Socket>(socket);
}

}  // namespace kova_rt
