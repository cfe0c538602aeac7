// The 64×64 tile grid of a screen canvas, tile sets and the rectangle
// arithmetic the lossless screen path cuts its updates with.
//
// Rectangles are half-open: [x, x + width) × [y, y + height). A tile set has
// one bit per tile number, 64 tiles to a 64-bit word, and is visited in
// increasing tile number.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kova_screen::geom {

inline constexpr std::int32_t kTileSide = 64;

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  std::int32_t right() const { return x + width; }
  std::int32_t bottom() const { return y + height; }
  std::int64_t area() const { return empty() ? 0 : std::int64_t{width} * height; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The overlap of two rectangles; empty (width or height 0) when none.
inline Rect intersect(const Rect& a, const Rect& b) {
  const std::int32_t x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const std::int32_t x1 = std::min(a.right(), b.right()), y1 = std::min(a.bottom(), b.bottom());
  if (x1 <= x0 || y1 <= y0) return Rect{x0, y0, 0, 0};
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

// The smallest rectangle holding both; an empty one is absorbed.
inline Rect bounding(const Rect& a, const Rect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const std::int32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  return Rect{x0, y0, std::max(a.right(), b.right()) - x0, std::max(a.bottom(), b.bottom()) - y0};
}

// The pieces of `r` outside `hole`, in this order: above, below, left, right
// (the last two only over the rows of the overlap). `r` whole when they do not
// overlap. At most four pieces; returns how many were written.
int cut_around(const Rect& r, const Rect& hole, Rect out[4]);

// The tile grid of a canvas.
struct Grid {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t across = 0;  // ⌈width / 64⌉
  std::uint32_t down = 0;    // ⌈height / 64⌉

  static Grid of(std::uint32_t width, std::uint32_t height) {
    return Grid{width, height, (width + 63) / 64, (height + 63) / 64};
  }
  std::uint32_t tiles() const { return across * down; }
  Rect tile_rect(std::uint32_t n) const {
    const std::int32_t x = std::int32_t(n % across) * kTileSide, y = std::int32_t(n / across) * kTileSide;
    return Rect{x, y, std::min<std::int32_t>(kTileSide, std::int32_t(width) - x),
                std::min<std::int32_t>(kTileSide, std::int32_t(height) - y)};
  }
  // Sets, in `set`, every tile that `r` (clipped to the canvas) touches.
  template <class Set>
  void mark(Set& set, const Rect& r) const {
    const Rect c = intersect(r, Rect{0, 0, std::int32_t(width), std::int32_t(height)});
    if (c.empty()) return;
    for (std::int32_t ty = c.y / kTileSide; ty <= (c.bottom() - 1) / kTileSide; ++ty)
      for (std::int32_t tx = c.x / kTileSide; tx <= (c.right() - 1) / kTileSide; ++tx)
        set.set(std::uint32_t(ty) * across + std::uint32_t(tx));
  }
  // Whether `r` (clipped) touches a tile of `set`.
  template <class Set>
  bool touches(const Set& set, const Rect& r) const {
    const Rect c = intersect(r, Rect{0, 0, std::int32_t(width), std::int32_t(height)});
    if (c.empty()) return false;
    for (std::int32_t ty = c.y / kTileSide; ty <= (c.bottom() - 1) / kTileSide; ++ty)
      for (std::int32_t tx = c.x / kTileSide; tx <= (c.right() - 1) / kTileSide; ++tx)
        if (set.test(std::uint32_t(ty) * across + std::uint32_t(tx))) return true;
    return false;
  }
};

class TileSet {
 public:
  TileSet() = default;
  explicit TileSet(std::uint32_t tiles) : size_(tiles), words_((tiles + 63) / 64, 0) {}

  std::uint32_t size() const { return size_; }
  bool allocated() const { return size_ != 0; }
  void set(std::uint32_t n) { words_[n / 64] |= std::uint64_t{1} << (n % 64); }
  bool test(std::uint32_t n) const { return n < size_ && (words_[n / 64] >> (n % 64) & 1) != 0; }
  void clear() { std::fill(words_.begin(), words_.end(), 0); }
  void set_all() {
    clear();
    for (std::uint32_t n = 0; n < size_; ++n) set(n);
  }
  bool any() const {
    return std::any_of(words_.begin(), words_.end(), [](std::uint64_t w) { return w != 0; });
  }
  std::uint32_t count() const {
    std::uint32_t c = 0;
    for (const std::uint64_t w : words_) c += std::uint32_t(std::popcount(w));
    return c;
  }
  // Adds every tile of `o` (same grid).
  void unite(const TileSet& o) {
    for (std::size_t i = 0; i < words_.size() && i < o.words_.size(); ++i) words_[i] |= o.words_[i];
  }
  // Calls `f(n)` for every member in increasing order.
  template <class F>
  void each(F&& f) const {
    for (std::size_t i = 0; i < words_.size(); ++i) {
      for (std::uint64_t w = words_[i]; w != 0; w &= w - 1) f(std::uint32_t(i * 64 + std::countr_zero(w)));
    }
  }
  friend bool operator==(const TileSet&, const TileSet&) = default;

 private:
  std::uint32_t size_ = 0;
  std::vector<std::uint64_t> words_;
};

// `rows` rows of `bytes` bytes each from `src` to `dst` (which do not
// overlap). Narrow rows (dirty text cells, small pieces) are the common case:
// up to 64 bytes a row goes as two overlapping moves of a fixed size, inline,
// the size chosen once for all rows instead of a library call per row.
inline void copy_rows(std::uint8_t* dst, std::size_t dst_stride, const std::uint8_t* src, std::size_t src_stride,
                      std::size_t rows, std::size_t bytes) {
  struct B16 {
    std::uint64_t w[2];
  };
  struct B32 {
    std::uint64_t w[4];
  };
  const auto each = [&](auto block) {
    constexpr std::size_t k = sizeof block;
    const std::size_t tail = bytes - k;
    for (std::size_t y = 0; y < rows; ++y, dst += dst_stride, src += src_stride) {
      auto a = block, b = block;
      std::memcpy(&a, src, k);
      std::memcpy(&b, src + tail, k);
      std::memcpy(dst, &a, k);
      std::memcpy(dst + tail, &b, k);
    }
  };
  if (bytes == dst_stride && bytes == src_stride) {
    std::memcpy(dst, src, rows * bytes);
  } else if (bytes > 64) {
    for (std::size_t y = 0; y < rows; ++y, dst += dst_stride, src += src_stride) std::memcpy(dst, src, bytes);
  } else if (bytes > 32) {
    each(B32{});
  } else if (bytes > 16) {
    each(B16{});
  } else if (bytes >= 8) {
    each(std::uint64_t{});
  } else if (bytes >= 4) {
    each(std::uint32_t{});
  } else {
    for (std::size_t y = 0; y < rows; ++y, dst += dst_stride, src += src_stride)
      for (std::size_t i = 0; i < bytes; ++i) dst[i] = src[i];
  }
}

// A BGRA image borrowed for a call: `stride` bytes per row.
struct Image {
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* row(std::int32_t y) const { return pixels + std::size_t(y) * stride; }
};

}  // namespace kova_screen::geom
