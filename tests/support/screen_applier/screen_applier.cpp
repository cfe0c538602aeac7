/*
 * Rebuilds canvases from screen messages and encodes the viewer's replies. An update is drawn over
 * a copy of the base it names, and members change only once every check has passed. Tiles it
 * offers wait in offers_ until ack() moves them into cache_ or drops them; later updates can then
 * name the cached ones by id. The credit sequence and totals run on from open_window() through
 * release(), and a reset starts canvases, cache and credit over.
 */
#include "kova_test/screen_applier.hpp"

#include <cstring>

#include <fmt/format.h>
#include <lz4.h>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/screen.kova.hpp"

namespace kova_test::screen {

namespace {

using kova_wire::Profile;

// Prefix for messages that contradict themselves or the epoch's canvas; an old epoch, a base that
// is not retained or a tile that is not cached gets its own text without it.
std::string malformed(std::string_view what) { return fmt::format("malformed update: {}", what); }

std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Decodes a block whose raw size is known beforehand. The output can't outgrow `expected`, and a
// block that decodes to less is refused just like a corrupt one.
std::expected<Bytes, std::string> lz4_block(std::span<const std::uint8_t> block, std::size_t expected) {
  Bytes out(expected);
  // LZ4 takes its sizes as int, so larger values must not reach the casts below.
  if (block.size() > std::size_t(INT32_MAX) || expected > std::size_t(INT32_MAX))
    return std::unexpected(std::string("block too large"));
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                    int(block.size()), int(expected));
  if (n < 0 || std::size_t(n) != expected) return std::unexpected(std::string("bad LZ4 block"));
  return out;
}

// Signed 64-bit, so that x + w can't wrap the way a 32-bit sum could.
struct Box {
  std::int64_t x, y, w, h;
};

// Empty rectangles are refused; touching the far edge is fine: x = 60, w = 4 fits a width of 64.
bool inside(const Box& b, std::uint32_t width, std::uint32_t height) {
  return b.x >= 0 && b.y >= 0 && b.w > 0 && b.h > 0 && b.x + b.w <= width && b.y + b.h <= height;
}

Box box(const kova::v1::Rect& r) { return Box{r.x(), r.y(), r.width(), r.height()}; }

}  // namespace

std::expected<Bytes, std::string> decode_payload(std::uint32_t compression, std::span<const std::uint8_t> payload,
                                                 std::uint32_t width, std::uint32_t height) {
  const std::size_t pixels = std::size_t(width) * height;
  const std::size_t raw_size = pixels * 4;
  switch (compression) {
    case 0:  // RAW
      if (payload.size() != raw_size) return std::unexpected(std::string("raw tile of the wrong size"));
      return Bytes(payload.begin(), payload.end());
    case 1:  // LZ4
      return lz4_block(payload, raw_size);
    // Layout: a count byte n, n colours of three bytes, then an LZ4 block of packed pixel indices.
    case 3: {  // PALETTE
      if (payload.empty()) return std::unexpected(std::string("empty palette"));
      const std::size_t n = payload[0];
      if (n < 2 || n > 16 || payload.size() < 1 + 3 * n) return std::unexpected(std::string("bad palette"));
      // The narrowest of 1, 2 or 4 bits that can hold n indices; 5 colours already take 4 bits.
      const std::size_t bits = n == 2 ? 1 : n <= 4 ? 2 : 4;
      // Each row starts on a new byte: 10 pixels of 2 bits are 20 bits, so 3 bytes.
      const std::size_t row_bytes = (width * bits + 7) / 8;
      auto rows = lz4_block(payload.subspan(1 + 3 * n), row_bytes * height);
      if (!rows) return rows;
      Bytes out(raw_size);
      for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
          const std::size_t bit = std::size_t(x) * bits;
          const std::uint8_t byte = (*rows)[y * row_bytes + bit / 8];
          // The leftmost pixel sits in the highest bits. With 2 bits per index, x = 1 has bit = 2
          // and a shift of 4, which picks bits 5 and 4.
          const std::size_t index = (byte >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
          // The bit width can express more than the palette holds: 3 colours use 2 bits, so an
          // index of 3 is possible and would read past the entries.
          if (index >= n) return std::unexpected(std::string("palette index out of range"));
          std::uint8_t* px = out.data() + (std::size_t(y) * width + x) * 4;
          px[0] = payload[1 + 3 * index];
          px[1] = payload[2 + 3 * index];
          px[2] = payload[3 + 3 * index];
          px[3] = 255;
        }
      }
      return out;
    }
    // Three planes follow one another in the block, each holding the differences from a prediction
    // made out of pixels already decoded in that plane. This needs strict row order, left to
    // right.
    case 4: {  // PREDICTED
      auto planes = lz4_block(payload, pixels * 3);
      if (!planes) return planes;
      Bytes values(pixels * 3);
      for (int p = 0; p < 3; ++p) {
        const std::uint8_t* res = planes->data() + p * pixels;
        std::uint8_t* v = values.data() + p * pixels;
        for (std::uint32_t y = 0; y < height; ++y) {
          for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t i = std::size_t(y) * width + x;
            std::uint8_t pred = 0;
            if (y == 0 && x == 0) pred = 0;
            else if (y == 0) pred = v[i - 1];
            else if (x == 0) pred = v[i - width];
            else {
              // Left, above and above-left. With a = 10 and b = 20, c = 12 predicts 18, c = 25
              // predicts 10 and c = 5 predicts 20; the result always lies between a and b, so it
              // fits a byte.
              const int a = v[i - 1], b = v[i - width], c = v[i - width - 1];
              const int lo = a < b ? a : b, hi = a < b ? b : a;
              pred = std::uint8_t(c >= hi ? lo : c <= lo ? hi : a + b - c);
            }
            // Wraps modulo 256 on purpose of the format: a prediction of 250 and a residual of 10
            // give 4.
            v[i] = std::uint8_t(res[i] + pred);
          }
        }
      }
      Bytes out(raw_size);
      for (std::size_t i = 0; i < pixels; ++i) {
        // Plane 0 is green itself; planes 1 and 2 hold red and blue as differences from green,
        // again modulo 256.
        const std::uint8_t g = values[i];
        out[4 * i] = std::uint8_t(values[2 * pixels + i] + g);
        out[4 * i + 1] = g;
        out[4 * i + 2] = std::uint8_t(values[pixels + i] + g);
        out[4 * i + 3] = 255;
      }
      return out;
    }
    case 2:
      return std::unexpected(std::string("not implemented yet"));
    default:
      return std::unexpected(std::string("unknown compression"));
  }
}

// Works in two exclusive paths, a reset or an update. Each gathers its outcome in locals and
// writes members only at its end, which is what keeps the state unchanged on an error.
std::expected<Applied, std::string> ScreenApplier::apply(const kova_wire::compact::ipc::ScreenUpdate& message) {
  Applied result;
  // A reset opens the next epoch; it is applied even when the same message
  // also carries an update.
  bool have_epoch = have_epoch_;
  std::uint32_t epoch = epoch_, width = width_, height = height_;
  if (message.reset) {
    auto reset = kova::v1::ScreenReset::decode(as_string(*message.reset), Profile::Preserving);
    if (!reset) return std::unexpected(malformed("reset does not decode"));
    if (reset->stream() != stream_) return std::unexpected(malformed("reset for another stream"));
    const std::uint32_t w = reset->size().width(), h = reset->size().height();
    // Counts 64 × 64 cells, partial ones included: a canvas of 100 × 64 needs 2.
    const std::uint64_t tiles = std::uint64_t((w + 63) / 64) * ((h + 63) / 64);
    if (w > limits_.max_side || h > limits_.max_side || std::uint64_t(w) * h > limits_.max_pixels ||
        tiles > limits_.max_tiles)
      return std::unexpected(fmt::format("canvas {}×{} exceeds the negotiated limits", w, h));
    have_epoch = true;
    epoch = reset->epoch();
    width = w;
    height = h;
    result.reset = true;
  }
  // An empty header means there is no update. Without a reset either, the message passes as a
  // no-op and a default result is returned.
  if (message.header.empty()) {
    if (!message.tiles.empty() || message.charge != 0) return std::unexpected(malformed("reset with tiles"));
    if (result.reset) {
      have_epoch_ = true;
      epoch_ = epoch;
      width_ = width;
      height_ = height;
      retained_.clear();
      offers_.clear();
      cache_.clear();
      cache_used_ = 0;
      // The new epoch starts from an all-zero canvas with nothing retained, offered or cached, so
      // its first update can only build on base 0.
      latest_.assign(std::size_t(width) * height * 4, 0);
      latest_update_ = 0;
      sequence_ = 0;
      granted_updates_ = granted_bytes_ = 0;
    }
    return result;
  }
  // The reset was held only in locals so far, so refusing the message here leaves the old epoch in
  // place.
  if (result.reset) return std::unexpected(malformed("reset and update in one message"));

  auto header = kova::v1::ScreenUpdateHeader::decode(as_string(message.header), Profile::Preserving);
  if (!header) return std::unexpected(malformed("header does not decode"));
  if (!have_epoch) return std::unexpected(std::string("no screen epoch has started"));
  if (header->stream() != stream_) return std::unexpected(malformed("update for another stream"));
  if (header->epoch() != epoch) return std::unexpected(std::string("update belongs to an old epoch"));
  if (header->size().width() != width || header->size().height() != height)
    return std::unexpected(malformed("update size differs from the epoch's canvas"));
  if (!header->regions().empty()) return std::unexpected(std::string("not implemented yet"));
  // Gaps are allowed, repeats are not. Since latest_update_ starts at 0, no update can be number
  // 0, which leaves 0 free to mean the blank base below.
  if (header->update() <= latest_update_) return std::unexpected(malformed("update number did not grow"));
  const std::uint64_t base_number = header->base_update();
  Bytes base;
  if (base_number == 0) {
    base.assign(std::size_t(width) * height * 4, 0);
  } else {
    const auto it = retained_.find(base_number);
    if (it == retained_.end())
      return std::unexpected(fmt::format("update names a base that is not retained: {}", base_number));
    base = it->second;
  }
  // Operations draw on this copy, while `base` stays as it was for copy sources to read.
  Bytes canvas = base;
  const std::size_t stride = std::size_t(width) * 4;
  std::vector<Offer> offers;
  std::size_t tile_index = 0;
  for (const kova::v1::ScreenOp& op : header->ops()) {
    const Box d = box(op.dest());
    if (!inside(d, width, height)) return std::unexpected(malformed("operation outside the canvas"));
    // Copies d.h rows without checking bounds; it relies on the inside() test just above and on a
    // source that holds d.w × d.h pixels.
    const auto put_rows = [&](const std::uint8_t* src, std::size_t src_stride) {
      for (std::int64_t y = 0; y < d.h; ++y)
        std::memcpy(canvas.data() + std::size_t(d.y + y) * stride + std::size_t(d.x) * 4, src + std::size_t(y) * src_stride,
                    std::size_t(d.w) * 4);
    };
    using Case = kova::v1::ScreenOp::OpCase;
    switch (op.op_case()) {
      // Reads from the base, not from the canvas being drawn, so earlier operations of this update
      // don't show in the copy and overlapping source and destination do no harm.
      case Case::kCopySource: {
        const Box s = box(op.copy_source());
        if (!inside(s, width, height) || s.w != d.w || s.h != d.h)
          return std::unexpected(malformed("copy source outside the canvas"));
        Bytes block(std::size_t(s.w * s.h * 4));
        for (std::int64_t y = 0; y < s.h; ++y)
          std::memcpy(block.data() + std::size_t(y * s.w * 4), base.data() + std::size_t(s.y + y) * stride + std::size_t(s.x) * 4,
                      std::size_t(s.w) * 4);
        put_rows(block.data(), std::size_t(s.w) * 4);
        ++result.copies;
        break;
      }
      case Case::kFillBgra: {
        const std::uint32_t v = op.fill_bgra();
        // Lowest byte first: 0xFF102030 is stored as 30 20 10 FF, which is B, G, R, A.
        const std::uint8_t px[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
        for (std::int64_t y = 0; y < d.h; ++y)
          for (std::int64_t x = 0; x < d.w; ++x)
            std::memcpy(canvas.data() + std::size_t(d.y + y) * stride + std::size_t(d.x + x) * 4, px, 4);
        break;
      }
      case Case::kTileRef: {
        if (op.tile_ref().size() != 16) return std::unexpected(malformed("tile reference is not 16 bytes"));
        TileId id;
        std::memcpy(id.data(), op.tile_ref().data(), 16);
        // Only ack() fills the cache, so a tile merely offered, even earlier in this same update,
        // is not found here unless it was admitted before.
        const auto it = cache_.find(id);
        if (it == cache_.end()) return std::unexpected(std::string("update references a tile that is not cached"));
        if (it->second.width != d.w || it->second.height != d.h)
          return std::unexpected(malformed("cached tile of another size"));
        put_rows(it->second.pixels.data(), std::size_t(d.w) * 4);
        break;
      }
      case Case::kTile: {
        const kova::v1::ScreenTile& t = op.tile();
        if (tile_index >= message.tiles.size()) return std::unexpected(malformed("missing tile payload"));
        // Payloads travel beside the header and are matched by order alone: the n-th tile
        // operation takes the n-th payload.
        const Bytes& payload = message.tiles[tile_index++];
        if (payload.size() != t.payload_bytes()) return std::unexpected(malformed("payload length differs"));
        if (std::uint64_t(t.decoded_bytes()) != std::uint64_t(d.w * d.h * 4))
          return std::unexpected(malformed("decoded size differs from the destination"));
        auto pixels = decode_payload(std::uint32_t(t.compression()), payload, std::uint32_t(d.w), std::uint32_t(d.h));
        if (!pixels) {
          // This text is passed on bare, so that an unsupported compression can be told from a
          // malformed tile.
          if (pixels.error() == "not implemented yet") return std::unexpected(pixels.error());
          return std::unexpected(malformed(pixels.error()));
        }
        if (!t.id().empty() && t.id().size() != 16) return std::unexpected(malformed("tile id is not 16 bytes"));
        if (t.cache()) {
          if (t.id().empty()) return std::unexpected(malformed("cached tile without id"));
          Offer o;
          std::memcpy(o.id.data(), t.id().data(), 16);
          o.width = std::uint32_t(d.w);
          o.height = std::uint32_t(d.h);
          // A copy, because put_rows still needs the pixels below.
          o.pixels = *pixels;
          offers.push_back(std::move(o));
        }
        put_rows(pixels->data(), std::size_t(d.w) * 4);
        break;
      }
      default:
        return std::unexpected(malformed("operation without content"));
    }
  }
  if (tile_index != message.tiles.size()) return std::unexpected(malformed("extra tile payloads"));

  // Bases older than the one named here are never named again.
  retained_.erase(retained_.begin(), retained_.lower_bound(base_number));
  // The map takes a copy, so this must come before the move into latest_. The erase above keeps
  // the base itself: with 3, 4 and 5 retained and base 5, only 3 and 4 go; base 0 drops nothing.
  retained_[header->update()] = canvas;
  latest_ = std::move(canvas);
  latest_update_ = header->update();
  offers_[header->update()] = std::move(offers);
  result.update = true;
  result.number = header->update();
  result.base = base_number;
  result.charge = message.charge;
  result.capture_us = header->capture_us();
  result.ops = header->ops().size();
  return result;
}

// Null when the number was never applied or has been dropped. The pointer holds until a later
// apply() drops that entry or resets the epoch.
const Bytes* ScreenApplier::canvas(std::uint64_t number) const {
  const auto it = retained_.find(number);
  return it == retained_.end() ? nullptr : &it->second;
}

// The offers are used up whichever way it is answered, so a second ack for the same update admits
// nothing. An unknown update still gets an encoded answer, with no admitted tiles.
Bytes ScreenApplier::ack(std::uint64_t update, bool committed) {
  kova::v1::ScreenAck ack;
  ack.set_stream(stream_);
  ack.set_epoch(epoch_);
  ack.set_update(update);
  ack.set_committed(committed);
  const auto it = offers_.find(update);
  if (it != offers_.end()) {
    if (committed) {
      for (Offer& o : it->second) {
        const std::uint64_t bytes = o.pixels.size();
        // A tile already cached or too large for the room left is skipped and not reported as
        // admitted; a smaller one after it may still fit.
        if (cache_.contains(o.id) || cache_used_ + bytes > limits_.cache_bytes) continue;
        cache_used_ += bytes;
        ack.add_admitted_tiles(std::string(reinterpret_cast<const char*>(o.id.data()), 16));
        cache_.emplace(o.id, CachedTile{o.width, o.height, std::move(o.pixels)});
      }
    }
    offers_.erase(it);
  }
  return as_bytes(ack.encode(Profile::Strict));
}

// Sets the totals instead of adding to them, so it belongs at the start of an epoch, before any
// release().
Bytes ScreenApplier::open_window(std::uint64_t updates, std::uint64_t bytes, std::uint32_t rate) {
  kova::v1::ScreenCredit credit;
  credit.set_stream(stream_);
  credit.set_epoch(epoch_);
  credit.set_credit_sequence(++sequence_);
  granted_updates_ = updates;
  granted_bytes_ = bytes;
  credit.set_total_updates_granted(granted_updates_);
  credit.set_total_bytes_granted(granted_bytes_);
  credit.set_max_updates_per_second(rate);
  return as_bytes(credit.encode(Profile::Strict));
}

// Totals are cumulative, and each release grants one more update plus its charge: after
// open_window(2, 1000), releasing one update charged 300 sends totals of 3 and 1300.
Bytes ScreenApplier::release(std::span<const std::pair<std::uint64_t, std::uint64_t>> releases, std::uint32_t rate,
                             bool paused) {
  kova::v1::ScreenCredit credit;
  credit.set_stream(stream_);
  credit.set_epoch(epoch_);
  credit.set_credit_sequence(++sequence_);
  for (const auto& [update, charge] : releases) {
    kova::v1::ScreenRelease r;
    r.set_update(update);
    r.set_charged_bytes(charge);
    credit.add_released(std::move(r));
    granted_updates_ += 1;
    granted_bytes_ += charge;
  }
  credit.set_total_updates_granted(granted_updates_);
  credit.set_total_bytes_granted(granted_bytes_);
  credit.set_max_updates_per_second(rate);
  credit.set_paused(paused);
  return as_bytes(credit.encode(Profile::Strict));
}

// Names the epoch the viewer is in now and leaves the size unset.
Bytes ScreenApplier::reset_request() const {
  kova::v1::ScreenReset reset;
  reset.set_stream(stream_);
  reset.set_epoch(epoch_);
  return as_bytes(reset.encode(Profile::Strict));
}

}  // namespace kova_test::screen
