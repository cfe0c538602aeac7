// What the generated sources include: the wire primitives, the value
// operations, the registry, and the definitions of the holders that the
// generated headers only declare (storage.hpp). Nothing else includes it, so
// the work of instantiating them is done once per schema file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kova_wire/message.hpp"
#include "kova_wire/registry.hpp"
#include "kova_wire/storage.hpp"
#include "kova_wire/value.hpp"
#include "kova_wire/wire.hpp"

namespace kova_wire {

// ---- Cow -------------------------------------------------------------------

template <class T>
struct Cow<T>::Node {
  // A new node starts with one reference, owned by the handle that allocates it.
  std::atomic<std::uint32_t> refs{1};
  T value;
};

template <class T>
Cow<T>::Cow(const Cow& o) noexcept : n_(o.n_) {
  // Relaxed order is enough: `o` already holds a reference, so the count cannot reach zero during
  // the increment.
  if (n_) n_->refs.fetch_add(1, std::memory_order_relaxed);
}

template <class T>
Cow<T>& Cow<T>::operator=(const Cow& o) noexcept {
  // Equal pointers cover self-assignment and two handles on one node; the counts are then already
  // right.
  if (n_ != o.n_) {
    if (o.n_) o.n_->refs.fetch_add(1, std::memory_order_relaxed);
    release();
    n_ = o.n_;
  }
  return *this;
}

template <class T>
Cow<T>& Cow<T>::operator=(Cow&& o) noexcept {
  // Without this test a self-move would release the node and leave the handle empty.
  if (this != &o) {
    release();
    n_ = std::exchange(o.n_, nullptr);
  }
  return *this;
}

template <class T>
Cow<T>::~Cow() {
  release();
}

template <class T>
const T& Cow<T>::get() const {
  // An empty handle reads as a default `T` without allocating.
  return n_ ? n_->value : default_value();
}

template <class T>
T& Cow<T>::mutate() {
  if (!n_) {
    n_ = new Node{};
  } else if (n_->refs.load(std::memory_order_acquire) != 1) {
    // With two holders, the copy starts at 1 and release() takes the old node from 2 to 1. Copying
    // first means that a throwing copy leaves this handle unchanged. The acquire load above pairs
    // with the decrement in release(), so a former holder's accesses finish before the value is
    // changed in place.
    Node* copy = new Node{1, n_->value};
    release();
    n_ = copy;
  }
  return n_->value;
}

template <class T>
const T& Cow<T>::default_value() {
  static const T value{};
  return value;
}

template <class T>
void Cow<T>::release() noexcept {
  // fetch_sub returns the count before the decrement, so 1 means this was the last holder.
  if (n_ && n_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete n_;
  n_ = nullptr;
}

// ---- Oneof -----------------------------------------------------------------

template <template <class...> class Variant, class... Ts>
Oneof<Variant<Ts...>>::Oneof() {
  // Stops the build before placement new could write past `bytes_` or misalign the variant.
  static_assert(sizeof(Value) <= kRoom && alignof(Value) <= kAlign, "the oneof's variant does not fit its room");
  ::new (static_cast<void*>(bytes_)) Value();
}

template <template <class...> class Variant, class... Ts>
Oneof<Variant<Ts...>>::Oneof(const Oneof& o) {
  ::new (static_cast<void*>(bytes_)) Value(o.get());
}

// `o` still holds a live, moved-from variant, which its own destructor ends.
template <template <class...> class Variant, class... Ts>
Oneof<Variant<Ts...>>::Oneof(Oneof&& o) noexcept {
  ::new (static_cast<void*>(bytes_)) Value(std::move(o.get()));
}

template <template <class...> class Variant, class... Ts>
Oneof<Variant<Ts...>>& Oneof<Variant<Ts...>>::operator=(const Oneof& o) {
  get() = o.get();
  return *this;
}

template <template <class...> class Variant, class... Ts>
Oneof<Variant<Ts...>>& Oneof<Variant<Ts...>>::operator=(Oneof&& o) noexcept {
  get() = std::move(o.get());
  return *this;
}

// `bytes_` is raw storage, so the variant must be destroyed by hand.
template <template <class...> class Variant, class... Ts>
Oneof<Variant<Ts...>>::~Oneof() {
  get().~Value();
}

template <template <class...> class Variant, class... Ts>
auto Oneof<Variant<Ts...>>::get() const -> const Value& {
  // The bytes' address needs launder to reach the object built in them; a constructor must have
  // run first.
  return *std::launder(reinterpret_cast<const Value*>(bytes_));
}

template <template <class...> class Variant, class... Ts>
auto Oneof<Variant<Ts...>>::get() -> Value& {
  return *std::launder(reinterpret_cast<Value*>(bytes_));
}

}  // namespace kova_wire
