// Results of the channel operations of kova_rt (mpsc, oneshot, broadcast,
// watch). Failures are values, never exceptions; each carries a fixed text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "kova_rt/expected.hpp"

namespace kova_rt {

// Why try_send refused an item. The item stays with the caller.
enum class TrySendError : std::uint8_t {
  Full,    // a bounded queue has no room now
  Closed,  // the receiving side is closed or gone
};

constexpr std::string_view to_string(TrySendError e) {
  return e == TrySendError::Full ? "channel full" : "channel closed";
}

// A waiting or blocking send failed because the channel closed; the item is
// handed back.
template <class T>
struct SendError {
  T value;
  static constexpr std::string_view text() { return "channel closed"; }
};

// Why a receive produced no item. Compare with RecvError::Closed,
// RecvError::Empty or RecvError::Lagged(n).
struct RecvError {
  enum class Kind : std::uint8_t {
    Closed,  // every sender is gone (or the channel was closed) and nothing is left
    Empty,   // try_recv only: nothing queued right now
    Lagged,  // broadcast only: `missed` items were overwritten before this receiver saw them
  };
  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;

  static const RecvError Closed;
  static const RecvError Empty;
  static constexpr RecvError Lagged(std::uint64_t n) { return RecvError{Kind::Lagged, n}; }

  constexpr std::string_view text() const {
    switch (kind) {
      case Kind::Closed: return "channel closed";
      case Kind::Empty: return "channel empty";
      case Kind::Lagged: return "receiver lagged";
    }
    return "channel closed";
  }
  friend constexpr bool operator==(const RecvError&, const RecvError&) = default;
};

inline constexpr RecvError RecvError::Closed{RecvError::Kind::Closed, 0};
inline constexpr RecvError RecvError::Empty{RecvError::Kind::Empty, 0};

namespace detail {

// A receive as a select() branch answers it: nothing yet while the channel is
// merely empty, else the item or why none will come.
template <class T>
std::optional<std::expected<T, RecvError>> unless_empty(std::expected<T, RecvError> r) {
  if (!r && r.error() == RecvError::Empty) return std::nullopt;
  return r;
}

}  // namespace detail

}  // namespace kova_rt
