// Stream halves for the session's stream tests: a receive half that hands
// out scripted bytes (in reads of chosen sizes, then a clean end, a failure
// or silence) and records how the host stopped it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "kova_rt/notify.hpp"
#include "kova_session/control/control_reader.hpp"

namespace kova_test {

class ScriptedRecv final : public kova_session::ControlRecv {
 public:
  ScriptedRecv() = default;
  explicit ScriptedRecv(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}

  std::vector<std::uint8_t> bytes;
  std::size_t pos = 0;  // bytes handed out so far
  // Sizes of successive reads, repeated from the start once used up; a 0
  // counts as 1. Empty: each read takes what the caller asks for.
  std::vector<std::size_t> read_sizes;
  // After the last byte: this failure instead of a clean end.
  std::optional<kova_session::LinkFailure> error_at_end;
  // After the last byte: nothing more, for ever, as from a viewer gone
  // silent (a read then waits until it is cancelled).
  bool silent_at_end = false;
  std::optional<std::uint32_t> stopped;
  std::size_t reads = 0;

  boost::asio::awaitable<std::expected<std::size_t, kova_session::LinkFailure>> read(std::span<std::uint8_t> into) override {
    const std::size_t turn = reads++;
    if (pos == bytes.size()) {
      if (silent_at_end) co_await never_.notified();
      if (error_at_end) co_return std::unexpected(*error_at_end);
      co_return std::size_t{0};
    }
    std::size_t n = std::min(into.size(), bytes.size() - pos);
    if (!read_sizes.empty()) n = std::min(n, std::max<std::size_t>(read_sizes[turn % read_sizes.size()], 1));
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), n, into.begin());
    pos += n;
    co_return n;
  }
  void stop(std::uint32_t code) override {
    if (!stopped) stopped = code;
  }
  // What the host has not read.
  std::vector<std::uint8_t> unread() const {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end()};
  }

 private:
  kova_rt::Notify never_;
};

}  // namespace kova_test
