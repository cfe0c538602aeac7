// The viewer's side of the lossless screen protocol, for tests: applies
// `ScreenReset` and `ScreenUpdate` in order on the bases it retains, checks
// every rule a receiver checks (answering with the protocol's error texts),
// admits offered tiles within its cache, and writes the viewer's answers
// (`ScreenAck`, `ScreenCredit`, a reset request).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kova_wire/compact/ipc_messages.hpp"

namespace kova_test::screen {

using Bytes = std::vector<std::uint8_t>;
using TileId = std::array<std::uint8_t, 16>;

// The canvas limits the viewer negotiated.
struct ApplierLimits {
  std::uint32_t max_side = 4096;
  std::uint64_t max_pixels = 2'097'152;
  std::uint32_t max_tiles = 512;
  std::uint64_t cache_bytes = 32u << 20;
};

// A tile payload back to its raw BGRA bytes (`width` × `height` × 4); an
// error text when the payload is not valid for its compression.
std::expected<Bytes, std::string> decode_payload(std::uint32_t compression, std::span<const std::uint8_t> payload,
                                                 std::uint32_t width, std::uint32_t height);

// What one applied update said.
struct Applied {
  bool reset = false;        // the message opened an epoch
  bool update = false;       // the message carried an update
  std::uint64_t number = 0;  // the update number
  std::uint64_t base = 0;
  std::uint64_t charge = 0;
  std::uint64_t capture_us = 0;
  std::size_t ops = 0;
  std::size_t copies = 0;
};

class ScreenApplier {
 public:
  ScreenApplier(std::uint32_t stream, ApplierLimits limits) : stream_(stream), limits_(limits) {}

  // Applies one message; an error text (as the protocol words it) when it
  // breaks a receiver's rule. The state is unchanged on an error.
  std::expected<Applied, std::string> apply(const kova_wire::compact::ipc::ScreenUpdate& message);

  // The picture after update `number` (retained), or after the latest.
  const Bytes* canvas(std::uint64_t number) const;
  const Bytes& latest() const { return latest_; }
  std::uint64_t latest_update() const { return latest_update_; }
  std::uint32_t epoch() const { return epoch_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::size_t cached_tiles() const { return cache_.size(); }

  // An encoded `ScreenAck` for `update`. Committed: the tiles it offered are
  // admitted while the cache has room; otherwise they are forgotten.
  Bytes ack(std::uint64_t update, bool committed);
  // An encoded `ScreenCredit`: the first grant of the epoch (no releases),
  // or releases of updates with their charges (totals grow by them).
  Bytes open_window(std::uint64_t updates, std::uint64_t bytes, std::uint32_t rate = 0);
  Bytes release(std::span<const std::pair<std::uint64_t, std::uint64_t>> releases, std::uint32_t rate = 0,
                bool paused = false);
  // An encoded `ScreenReset` asking for a new epoch.
  Bytes reset_request() const;

 private:
  struct Offer {
    TileId id;
    std::uint32_t width, height;
    Bytes pixels;
  };
  struct CachedTile {
    std::uint32_t width, height;
    Bytes pixels;
  };

  std::uint32_t stream_;
  ApplierLimits limits_;
  bool have_epoch_ = false;
  std::uint32_t epoch_ = 0;
  std::uint32_t width_ = 0, height_ = 0;
  std::map<std::uint64_t, Bytes> retained_;
  Bytes latest_;
  std::uint64_t latest_update_ = 0;
  std::map<std::uint64_t, std::vector<Offer>> offers_;
  std::map<TileId, CachedTile> cache_;
  std::uint64_t cache_used_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint64_t granted_updates_ = 0, granted_bytes_ = 0;
};

}  // namespace kova_test::screen
