// Holders that give generated messages their value semantics cheaply.
//
// `Box<T>` holds a nested message field: empty means absent, copies are deep,
// moves steal the pointer, so a message with many message fields stays small
// and cheap to move. `Cow<T>` holds the declared fields of a message with
// shared storage: copies share one reference-counted object until one of them
// is changed. `Hasher` is the hash state that messages feed.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kova_wire {

template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  // A box holding a default message.
  static Box make() {
    Box b;
    b.p_ = std::make_unique<T>();
    return b;
  }

  bool has() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  // Null when empty.
  const T* get() const { return p_.get(); }
  const T& operator*() const { return *p_; }
  // Makes the box hold a (default) value if it was empty.
  T& mutate() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  void set(T value) {
    if (p_) {
      *p_ = std::move(value);
    } else {
      p_ = std::make_unique<T>(std::move(value));
    }
  }
  void reset() { p_.reset(); }

  // Absent equals only absent; present values compare by content.
  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

// Copy-on-write storage. An empty holder stands for the type's one default
// object (a fresh value allocates nothing); copies share the object and the
// first change through a holder that is not the only one copies it first.
template <class T>
class Cow {
 public:
  Cow() = default;
  Cow(const Cow& o) noexcept : n_(o.n_) {
    if (n_) n_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Cow(Cow&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  Cow& operator=(const Cow& o) noexcept {
    if (n_ != o.n_) {
      if (o.n_) o.n_->refs.fetch_add(1, std::memory_order_relaxed);
      release();
      n_ = o.n_;
    }
    return *this;
  }
  Cow& operator=(Cow&& o) noexcept {
    if (this != &o) {
      release();
      n_ = std::exchange(o.n_, nullptr);
    }
    return *this;
  }
  ~Cow() { release(); }

  const T& get() const { return n_ ? n_->value : default_value(); }

  // The object to change: copied first when another holder shares it.
  T& mutate() {
    if (!n_) {
      n_ = new Node{};
    } else if (n_->refs.load(std::memory_order_acquire) != 1) {
      Node* copy = new Node{1, n_->value};
      release();
      n_ = copy;
    }
    return n_->value;
  }

  // Whether both holders refer to the same storage object.
  bool same(const Cow& o) const { return n_ == o.n_; }

  static const T& default_value() {
    static const T value{};
    return value;
  }

 private:
  struct Node {
    std::atomic<std::uint32_t> refs{1};
    T value;
  };

  void release() noexcept {
    if (n_ && n_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete n_;
    n_ = nullptr;
  }

  Node* n_ = nullptr;
};

// Equality of two values of one oneof (a std::variant whose alternative 0 is
// std::monostate): the same member set, with equal values. A message member
// held in an empty box reads as its type's default message, as its accessor
// does.
template <class T>
bool oneof_member_equal(const T& a, const T& b) {
  return a == b;
}
template <class T>
bool oneof_member_equal(const Box<T>& a, const Box<T>& b) {
  const T& x = a.has() ? *a : T::default_instance();
  const T& y = b.has() ? *b : T::default_instance();
  return x == y;
}
template <class Variant, std::size_t... I>
bool oneof_equal_at(const Variant& a, const Variant& b, std::index_sequence<I...>) {
  bool equal = false;
  (void)((a.index() == I ? (equal = oneof_member_equal(std::get<I>(a), std::get<I>(b)), true) : false) || ...);
  return equal;
}
template <class... Ts>
bool oneof_equal(const std::variant<Ts...>& a, const std::variant<Ts...>& b) {
  if (a.index() != b.index()) return false;
  return oneof_equal_at(a, b, std::index_sequence_for<Ts...>{});
}

// What an unset string member of a oneof reads as.
inline const std::string& empty_string() {
  static const std::string empty;
  return empty;
}

// A 64-bit hash state. Not for adversarial use: it serves sets and maps.
class Hasher {
 public:
  void add_u64(std::uint64_t v) {
    h_ ^= v + 0x9E3779B97F4A7C15ull + (h_ << 6) + (h_ >> 2);
    h_ *= 0xBF58476D1CE4E5B9ull;
    h_ ^= h_ >> 31;
  }
  void add_i64(std::int64_t v) { add_u64(static_cast<std::uint64_t>(v)); }
  void add_bool(bool v) { add_u64(v ? 1 : 0); }
  // -0.0 and +0.0 compare equal, so they hash alike.
  void add_double(double v) {
    if (v == 0.0) v = 0.0;
    std::uint64_t b;
    std::memcpy(&b, &v, 8);
    add_u64(b);
  }
  void add_float(float v) { add_double(static_cast<double>(v)); }
  void add_bytes(std::string_view s);

  std::uint64_t value() const {
    std::uint64_t z = h_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t h_ = 0x6A09E667F3BCC908ull;
};

}  // namespace kova_wire
