// Fair and optional branches for select(): select_from() starts polling at
// a given branch, so a loop over many sources can move its start each round
// and starve none of them; MaybeBranch stands for a source a caller may lack.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "kova_rt/select.hpp"

namespace kova_rt {

namespace detail {

template <class Tuple, class Result, std::size_t... I>
void poll_at(Tuple& t, std::size_t k, std::optional<Result>& out, std::index_sequence<I...>) {
  auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    if (k != N) return;
    if (auto r = std::get<N>(t).poll()) out.emplace(std::in_place_index<N>, std::move(*r));
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

template <class Tuple, std::size_t... I>
void subscribe_at(Tuple& t, std::size_t k, const std::shared_ptr<Waiter>& w, std::index_sequence<I...>) {
  auto one = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
    if (k == N) std::get<N>(t).subscribe(w, static_cast<int>(N));
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
}

}  // namespace detail

// select() for a loop over many sources that must not starve any of them:
// polls and registers from branch `first % n` onward and wraps around, so a
// caller that moves `first` on every round gives each source its turn at
// winning ties. Results and indices are those of select().
template <class... B>
boost::asio::awaitable<std::variant<typename B::result_type...>> select_from(std::size_t first, B... branches) {
  using Result = std::variant<typename B::result_type...>;
  constexpr std::size_t n = sizeof...(B);
  std::tuple<B...> t(std::move(branches)...);
  constexpr auto seq = std::index_sequence_for<B...>{};
  first %= n;
  for (;;) {
    std::optional<Result> out;
    for (std::size_t i = 0; i < n && !out; ++i) detail::poll_at(t, (first + i) % n, out, seq);
    if (out) co_return std::move(*out);
    std::shared_ptr<detail::Waiter> waiter;
    int fired = co_await detail::wait_fired(
        [&](const std::shared_ptr<detail::Waiter>& w) {
          for (std::size_t i = 0; i < n; ++i) {
            if (w->fired() != detail::Waiter::kPending) return;
            detail::subscribe_at(t, (first + i) % n, w, seq);
          }
        },
        waiter);
    detail::unsubscribe_each(t, fired, seq);
    if (fired == detail::Waiter::kCancelled) detail::throw_cancelled();
    detail::fired_at(t, fired, out, seq);
    if (out) co_return std::move(*out);
  }
}

// A branch of a source that may be absent: never ready while empty, so a
// select can keep one shape whatever sources a caller has.
template <class B>
class MaybeBranch {
 public:
  using result_type = typename B::result_type;
  explicit MaybeBranch(std::optional<B> b) : b_(std::move(b)) {}
  std::optional<result_type> poll() { return b_ ? b_->poll() : std::nullopt; }
  void subscribe(const std::shared_ptr<detail::Waiter>& w, int index) {
    if (b_) b_->subscribe(w, index);
  }
  std::optional<result_type> fired() { return b_ ? b_->fired() : std::nullopt; }
  void unsubscribe(int fired, int index) {
    if (b_) b_->unsubscribe(fired, index);
  }

 private:
  std::optional<B> b_;
};

// `make()` when `present`, else an empty branch.
template <class F>
auto maybe_branch(bool present, F make) -> MaybeBranch<decltype(make())> {
  using B = decltype(make());
  return MaybeBranch<B>(present ? std::optional<B>(make()) : std::nullopt);
}

}  // namespace kova_rt
