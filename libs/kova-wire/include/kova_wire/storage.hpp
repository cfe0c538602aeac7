// Holders that give generated messages their value semantics cheaply, as the
// generated headers see them.
//
// `Box<T>` holds a nested message field: empty means absent, copies are deep,
// moves steal the pointer, so a message with many message fields stays small
// and cheap to move. `Cow<T>` holds the declared fields of a message with
// shared storage: copies share one reference-counted object until one of them
// is changed. `Oneof<V>` holds the `std::variant` of a oneof in place.
//
// `Cow` and `Oneof` are only declared here: their operations are defined in
// codec.hpp, which the generated sources include, so a file that merely holds
// messages never instantiates a oneof's variant or the reference counting.
#pragma once

#include <cstddef>
#include <utility>

namespace kova_wire {

// The pointer is a plain one rather than a std::unique_ptr: a schema names a
// hundred message types in boxes, and instantiating a unique_ptr (and its
// tuple) for each one is most of the cost of parsing a generated header.
template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(T value) : p_(new T(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? new T(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Box& operator=(const Box& o) {
    if (this != &o) {
      T* copy = o.p_ ? new T(*o.p_) : nullptr;
      delete p_;
      p_ = copy;
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    if (this != &o) {
      delete p_;
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Box() { delete p_; }

  // A box holding a default message.
  static Box make() {
    Box b;
    b.p_ = new T();
    return b;
  }

  bool has() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  // Null when empty.
  const T* get() const { return p_; }
  const T& operator*() const { return *p_; }
  // Makes the box hold a (default) value if it was empty.
  T& mutate() {
    if (!p_) p_ = new T();
    return *p_;
  }
  void set(T value) {
    if (p_) {
      *p_ = std::move(value);
    } else {
      p_ = new T(std::move(value));
    }
  }
  void reset() {
    delete p_;
    p_ = nullptr;
  }

  // Absent equals only absent; present values compare by content.
  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  T* p_ = nullptr;
};

// Copy-on-write storage. An empty holder stands for the type's one default
// object (a fresh value allocates nothing); copies share the object and the
// first change through a holder that is not the only one copies it first.
template <class T>
class Cow {
 public:
  Cow() = default;
  Cow(const Cow& o) noexcept;
  Cow(Cow&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  Cow& operator=(const Cow& o) noexcept;
  Cow& operator=(Cow&& o) noexcept;
  ~Cow();

  const T& get() const;
  // The object to change: copied first when another holder shares it.
  T& mutate();

  // Whether both holders refer to the same storage object.
  bool same(const Cow& o) const { return n_ == o.n_; }

  static const T& default_value();

 private:
  struct Node;
  void release() noexcept;

  Node* n_ = nullptr;
};

namespace detail {
template <class... Ts>
inline constexpr std::size_t max_size_of = [] {
  std::size_t n = 1;
  ((n = sizeof(Ts) > n ? sizeof(Ts) : n), ...);
  return n;
}();
template <class... Ts>
inline constexpr std::size_t max_align_of = [] {
  std::size_t n = 1;
  ((n = alignof(Ts) > n ? alignof(Ts) : n), ...);
  return n;
}();
}  // namespace detail

// The variant `V` of one oneof, held in place. Its room is sized from the
// alternatives alone (the largest one, plus the alignment for the index), so
// declaring the holder does not instantiate the variant; codec.hpp checks that
// the variant fits.
template <class V>
class Oneof;

template <template <class...> class Variant, class... Ts>
class Oneof<Variant<Ts...>> {
 public:
  using Value = Variant<Ts...>;

  Oneof();
  Oneof(const Oneof& o);
  Oneof(Oneof&& o) noexcept;
  Oneof& operator=(const Oneof& o);
  Oneof& operator=(Oneof&& o) noexcept;
  ~Oneof();

  const Value& get() const;
  Value& get();

  static constexpr std::size_t kAlign = detail::max_align_of<Ts...>;
  static constexpr std::size_t kRoom = detail::max_size_of<Ts...> + kAlign;

 private:
  alignas(kAlign) unsigned char bytes_[kRoom];
};

}  // namespace kova_wire
