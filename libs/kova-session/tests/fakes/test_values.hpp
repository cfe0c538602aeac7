// Values the session tests share: permission sets and a scripted random
// source.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>

#include "kova_session/permissions.hpp"
#include "kova_trust/crypto/random.hpp"

namespace kova_session::testing {

inline const Permissions kViewAudio{.view = true, .audio = true};

inline Permissions all_permissions() {
  Permissions p;
  for (bool* f : {&p.view, &p.control, &p.clipboard, &p.files, &p.audio, &p.microphone, &p.terminal, &p.tunnel,
                  &p.power, &p.privacy, &p.record}) {
    *f = true;
  }
  return p;
}

// Hands out scripted fill bytes, one per draw; an empty entry, or an empty
// script, is a failed draw.
class ScriptedRandom final : public kova_trust::RandomSource {
 public:
  std::deque<std::optional<std::uint8_t>> script;
  std::expected<void, kova_trust::RandomFailure> fill(std::span<std::uint8_t> out) override {
    if (script.empty()) return std::unexpected(kova_trust::RandomFailure{});
    auto next = script.front();
    script.pop_front();
    if (!next) return std::unexpected(kova_trust::RandomFailure{});
    std::fill(out.begin(), out.end(), *next);
    return {};
  }
};

}  // namespace kova_session::testing
