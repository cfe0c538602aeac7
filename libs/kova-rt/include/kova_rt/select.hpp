// Waiting on one of several sources: select().
//
// Every waitable thing in kova_rt exposes a branch (on_recv, on_changed,
// on_notified, on_deadline, on_tick, on_join). select() polls the branches in
// the order given, and when none is ready waits until one fires. Exactly one
// branch wins: the result says which (the variant's index), and no other
// branch consumes anything: no item, permit or tick is taken from a source
// that did not win. Earlier branches win ties, so order them by priority.
//
// A branch type B provides:
//   using result_type = ...;
//   std::optional<result_type> poll();    // take a ready result, or change nothing
//   void subscribe(const std::shared_ptr<detail::Waiter>&, int index);
//                                         // fire the waiter now if ready, else register it
//   std::optional<result_type> fired();   // after this branch fired: its result, or nullopt to wait again
//   void unsubscribe(int fired, int index); // withdraw a registration that is still listed
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kova_rt/detail/wait.hpp"

namespace kova_rt {

namespace detail {

// Suspends until one of the subscribed branches (or cancellation) claims the
// waiter; returns the index that fired. `subscribe_all` registers the waiter.
template <class SubscribeAll>
boost::asio::awaitable<int> wait_fired(SubscribeAll subscribe_all, std::shared_ptr<Waiter>& out) {
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(int)>(
      [&](auto handler) {
        // Once armed, the coroutine may resume (and free its frame) on another
        // thread before arm() returns: touch nothing of the frame after it,
        // and keep the waiter alive through a local reference.
        auto w = make_async_waiter(std::move(handler));
        out = w;
        subscribe_all(w);
        w->arm();
      },
      boost::asio::use_awaitable);
}

[[noreturn]] inline void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

template <class Tuple, class Result, std::size_t... I>
void poll_each(Tuple& t, std::optional<Result>& out, std::index_sequence<I...>) {
  auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    if (out) return;
    if (auto r = std::get<N>(t).poll()) out.emplace(std::in_place_index<N>, std::move(*r));
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

template <class Tuple, std::size_t... I>
void subscribe_each(Tuple& t, const std::shared_ptr<Waiter>& w, std::index_sequence<I...>) {
  // Stop registering once a branch fired: the rest cannot win.
  auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    if (w->fired() != Waiter::kPending) return;
    std::get<N>(t).subscribe(w, static_cast<int>(N));
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

template <class Tuple, std::size_t... I>
void unsubscribe_each(Tuple& t, int fired, std::index_sequence<I...>) {
  (std::get<I>(t).unsubscribe(fired, static_cast<int>(I)), ...);
}

template <class Tuple, class Result, std::size_t... I>
void fired_at(Tuple& t, int fired, std::optional<Result>& out, std::index_sequence<I...>) {
  auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    if (fired != static_cast<int>(N)) return;
    if (auto r = std::get<N>(t).fired()) out.emplace(std::in_place_index<N>, std::move(*r));
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

}  // namespace detail

// Waits until one branch is ready and returns its result at the branch's
// index. Cancel-safe: a cancelled select consumes nothing and throws
// operation_aborted.
template <class... B>
boost::asio::awaitable<std::variant<typename B::result_type...>> select(B... branches) {
  using Result = std::variant<typename B::result_type...>;
  std::tuple<B...> t(std::move(branches)...);
  constexpr auto seq = std::index_sequence_for<B...>{};
  for (;;) {
    std::optional<Result> out;
    detail::poll_each(t, out, seq);
    if (out) co_return std::move(*out);
    std::shared_ptr<detail::Waiter> waiter;
    int fired = co_await detail::wait_fired(
        [&](const std::shared_ptr<detail::Waiter>& w) { detail::subscribe_each(t, w, seq); }, waiter);
    detail::unsubscribe_each(t, fired, seq);
    if (fired == detail::Waiter::kCancelled) detail::throw_cancelled();
    detail::fired_at(t, fired, out, seq);
    if (out) co_return std::move(*out);
  }
}

namespace detail {

// One branch, from a coroutine: its result. Used by the primitives' own
// awaitables (recv, changed, notified...).
template <class B>
boost::asio::awaitable<typename B::result_type> await_branch(B branch) {
  for (;;) {
    if (auto r = branch.poll()) co_return std::move(*r);
    std::shared_ptr<Waiter> waiter;
    int fired = co_await wait_fired([&](const std::shared_ptr<Waiter>& w) { branch.subscribe(w, 0); }, waiter);
    branch.unsubscribe(fired, 0);
    if (fired == Waiter::kCancelled) throw_cancelled();
    if (auto r = branch.fired()) co_return std::move(*r);
  }
}

// One branch, from a thread outside the runtime: blocks until it is ready.
template <class B>
typename B::result_type block_on_branch(B branch) {
  for (;;) {
    if (auto r = branch.poll()) return std::move(*r);
    auto waiter = std::make_shared<ThreadWaiter>();
    branch.subscribe(waiter, 0);
    int fired = waiter->wait();
    branch.unsubscribe(fired, 0);
    if (auto r = branch.fired()) return std::move(*r);
  }
}

}  // namespace detail

}  // namespace kova_rt

