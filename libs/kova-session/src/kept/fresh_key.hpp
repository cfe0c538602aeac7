// Drawing the random keys and ids that name entries of the daemon-wide
// tables. A failing source is tried once more; a key that already names an
// entry is drawn again, so no draw ever takes over another viewer's entry.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "kova_rt/expected.hpp"
#include "kova_session/error_kind.hpp"

namespace kova_trust {
class RandomSource;
}

namespace kova_session::detail {

// Fills `out` with random bytes for which `taken` is false. Fails with
// Internal "key store: system random failed" when the source fails twice in
// a row or keeps giving keys that are taken.
[[nodiscard]] std::expected<void, ErrorKind> draw_fresh_key(kova_trust::RandomSource& random,
                                                            std::span<std::uint8_t> out,
                                                            const std::function<bool(std::span<const std::uint8_t>)>& taken);

}  // namespace kova_session::detail
