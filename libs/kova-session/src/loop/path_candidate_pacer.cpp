/*
 * Limits how often new candidate generations are handed on, using a token bucket. offer() passes a
 * batch through or holds it, and due() releases the held one once a token is available, so the
 * owner has to keep calling due().
 */
#include "kova_session/loop/path_candidate_pacer.hpp"

#include <algorithm>
#include <utility>

namespace kova_session {

bool PathCandidatePacer::take_token(kova_rt::Instant now) {
  if (!last_fill_) last_fill_ = now;
  if (now > *last_fill_) {
    // Whole intervals only: after 2.5 intervals two tokens are earned and the half stays counted,
    // as last_fill_ moves by two. A full bucket discards the surplus time.
    const auto earned = static_cast<std::size_t>((now - *last_fill_) / kInterval);
    if (tokens_ + earned >= kBurst) {
      tokens_ = kBurst;
      last_fill_ = now;
    } else if (earned > 0) {
      tokens_ += earned;
      *last_fill_ += earned * kInterval;
    }
  }
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

std::optional<kova::v1::PathCandidates> PathCandidatePacer::offer(kova::v1::PathCandidates candidates,
                                                                  kova_rt::Instant now) {
  const std::uint32_t generation = candidates.generation();
  // Unnumbered or of a generation already running: no restart.
  if (generation == 0 || generation <= handed_on_) return candidates;
  if (held_) {
    if (generation < held_->generation()) return std::nullopt;  // overtaken by the one held
    if (generation == held_->generation()) {
      auto& kept = *held_->mutable_candidates();
      for (auto& c : *candidates.mutable_candidates()) {
        if (kept.size() >= kMaxHeldCandidates) break;
        kept.push_back(std::move(c));
      }
      if (candidates.has_ice()) held_->set_ice(candidates.ice());
      if (candidates.done()) held_->set_done(true);
      return std::nullopt;
    }
  }
  // While a batch is held, a newer generation replaces it without trying for a token. With 5 held,
  // 4 is dropped, 5 merges and 6 takes over.
  if (!held_ && take_token(now)) {
    handed_on_ = generation;
    return candidates;
  }
  if (candidates.candidates_size() > kMaxHeldCandidates) candidates.mutable_candidates()->resize(kMaxHeldCandidates);
  held_ = std::move(candidates);
  return std::nullopt;
}

std::optional<kova::v1::PathCandidates> PathCandidatePacer::due(kova_rt::Instant now) {
  // Checking held_ first avoids spending a token on nothing.
  if (!held_ || !take_token(now)) return std::nullopt;
  handed_on_ = held_->generation();
  return std::exchange(held_, std::nullopt);
}

}  // namespace kova_session
