// Paces the viewer's PathCandidates. A message of a generation above the
// last one handed on restarts the connection's ICE agent (new credentials,
// new checks to every pair), so a viewer could make the host start agents
// as fast as it sends messages. Restarts are paced by a token bucket: a few
// at once, then one per interval. A restart over the rate is held, not
// lost: the newest generation held waits for its token (a newer one takes
// its place, later candidates of the same generation join it), and goes
// out on the session's tick. Candidates of generations already handed on
// restart nothing and pass at once.
//
// Sans-IO: the session's loop gives `now` and spawns the hand-over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kova/v1/session.kova.hpp"
#include "kova_rt/clock.hpp"

namespace kova_session {

class PathCandidatePacer {
 public:
  // Restarts that may follow one another at once, and the time that earns one more.
  static constexpr std::size_t kBurst = 3;
  static constexpr kova_rt::Duration kInterval = std::chrono::seconds(2);
  // Candidates a held generation collects at most.
  static constexpr std::size_t kMaxHeldCandidates = 64;

  // What to hand on now for `candidates`, if anything.
  [[nodiscard]] std::optional<kova::v1::PathCandidates> offer(kova::v1::PathCandidates candidates,
                                                              kova_rt::Instant now);
  // The held generation once its token has come.
  [[nodiscard]] std::optional<kova::v1::PathCandidates> due(kova_rt::Instant now);
  bool holding() const { return held_.has_value(); }

 private:
  bool take_token(kova_rt::Instant now);

  std::optional<kova_rt::Instant> last_fill_;
  std::size_t tokens_ = kBurst;
  std::uint32_t handed_on_ = 0;  // highest generation handed on
  std::optional<kova::v1::PathCandidates> held_;
};

}  // namespace kova_session
