// SharedSlice: an immutable run of bytes that keeps its storage alive.
//
// It exists so that a large payload can travel from the buffer it was
// received into to the code that finally sends it without being copied on
// the way: the slice holds a reference on whatever owns the bytes (a vector,
// a receive buffer) and points into it. Copying a slice copies the reference,
// never the bytes; the bytes must not change while any slice of them lives.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace kova_rt {

class SharedSlice {
 public:
  SharedSlice() = default;
  // Takes the vector over (its bytes are moved, not copied).
  SharedSlice(std::vector<std::uint8_t> bytes)  // NOLINT: implicit, a vector is a slice of itself
      : SharedSlice(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  // All the bytes of a shared vector; a null pointer is an empty slice.
  template <class V>
    requires std::same_as<std::remove_const_t<V>, std::vector<std::uint8_t>>
  SharedSlice(std::shared_ptr<V> bytes)  // NOLINT: implicit, shared vectors are the common case
      : bytes_(bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>()),
        owner_(std::move(bytes)) {}
  // `bytes` inside storage that `owner` keeps alive.
  SharedSlice(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : bytes_(bytes), owner_(std::move(owner)) {}

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  operator std::span<const std::uint8_t>() const { return bytes_; }  // NOLINT: read as a span anywhere

  // `length` bytes from `offset` on, sharing the storage.
  SharedSlice sub(std::size_t offset, std::size_t length) const { return {owner_, bytes_.subspan(offset, length)}; }
  const std::shared_ptr<const void>& owner() const { return owner_; }
  void reset() { *this = SharedSlice(); }

  friend bool operator==(const SharedSlice& a, const SharedSlice& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::shared_ptr<const void> owner_;
};

}  // namespace kova_rt
