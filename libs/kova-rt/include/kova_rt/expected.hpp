// std::expected for every compiler the project builds with.
//
// g++ 12 ships <expected>. clang 14, which builds the fuzz targets against the
// same libstdc++, does not expose it (the header needs newer concepts support),
// so this header supplies a small stand-in with the subset of the interface the
// project uses. Code always includes this header instead of <expected>.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Errors travel in this wrapper so that an expected can tell them from values even when T and E
// are the same type: in an expected<int, int>, 5 becomes the value and unexpected(5) the error.
// The expected constructors and assignments that take one unwrap it through error(), copying from
// an lvalue and moving from an rvalue.
template <class E>
class unexpected {
 public:
  constexpr unexpected(const unexpected&) = default;
  constexpr unexpected(unexpected&&) = default;
  // The wrapper's own type is excluded because a non-const lvalue would otherwise match this
  // forwarding constructor better than the copy constructor.
  template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> && is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) : value_(std::forward<Err>(e)) {}
  constexpr unexpected& operator=(const unexpected&) = default;
  constexpr unexpected& operator=(unexpected&&) = default;

  constexpr const E& error() const& noexcept { return value_; }
  constexpr E& error() & noexcept { return value_; }
  constexpr E&& error() && noexcept { return std::move(value_); }

  template <class E2>
  friend constexpr bool operator==(const unexpected& a, const unexpected<E2>& b) {
    return a.error() == b.error();
  }

 private:
  E value_;
};

// Needed because E cannot be deduced from the converting constructor. The argument is taken by
// value, so a string literal gives const char*, not an array type.
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit constructor keeps a bare {} from turning into this tag; callers must name unexpect.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Carries its own copy of the error, so a handler can read it after the expected that threw is
// gone.
template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : error_(std::move(e)) {}
  const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
  const E& error() const& noexcept { return error_; }

 private:
  E error_;
};

// Holds either a value or an error, told apart by position in the variant and not by type.
// operator bool, value() and the comparisons all go through has_value().
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected()
    requires is_default_constructible_v<T>
      : v_(in_place_index<0>) {}
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;
  // Implicit, so a function can return a plain value. The exclusions send copies, the two tags and
  // wrapped errors to their own constructors, even if T could be built from them.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
             !is_same_v<remove_cvref_t<U>, unexpect_t> &&
             !is_same_v<remove_cvref_t<U>, unexpected<E>> && is_constructible_v<T, U>)
  constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  constexpr expected(const unexpected<G>& e) : v_(in_place_index<1>, e.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : v_(in_place_index<1>, std::move(e).error()) {}
  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args) : v_(in_place_index<0>, std::forward<Args>(args)...) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : v_(in_place_index<1>, std::forward<Args>(args)...) {}

  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;
  // Whatever was held, value or error, is destroyed and a new value built in its place, so T need
  // only be constructible from U, not assignable.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, unexpected<E>> &&
             is_constructible_v<T, U>)
  constexpr expected& operator=(U&& v) {
    v_.template emplace<0>(std::forward<U>(v));
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& e) {
    v_.template emplace<1>(e.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& e) {
    v_.template emplace<1>(std::move(e).error());
    return *this;
  }
  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    return v_.template emplace<0>(std::forward<Args>(args)...);
  }

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  // The accessors from here to operator* do not check: on an error, operator-> yields null and
  // operator* would dereference null. Test has_value() first, or use value().
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&v_); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&v_); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
  constexpr T& operator*() & noexcept { return *std::get_if<0>(&v_); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }

  // The exception takes the error by value, and error() is called on an lvalue here, so even the
  // rvalue overload copies it: E must be copyable wherever value() is used.
  constexpr const T& value() const& {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr T& value() & {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  constexpr T&& value() && {
    if (!has_value()) throw bad_expected_access<E>(error());
    return std::move(**this);
  }
  // Precondition: has_value() is false. Otherwise get_if returns null and this dereferences it.
  constexpr const E& error() const& noexcept { return *std::get_if<1>(&v_); }
  constexpr E& error() & noexcept { return *std::get_if<1>(&v_); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }

  // The fallback argument is evaluated by the caller in either case, but converted to T only when
  // there is no value.
  template <class U>
  constexpr T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  // Moves the value out; the object still reports has_value() afterwards, with a moved-from T.
  template <class U>
  constexpr T value_or(U&& other) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other));
  }

  // The states are compared first, so a value never equals an error, even if T and E are one type
  // and the contents match.
  friend constexpr bool operator==(const expected& a, const expected& b) {
    if (a.has_value() != b.has_value()) return false;
    return a.has_value() ? *a == *b : a.error() == b.error();
  }
  // An expected on the right is excluded, leaving that case to the overload above.
  template <class U>
    requires(!is_same_v<remove_cvref_t<U>, expected>)
  friend constexpr bool operator==(const expected& a, const U& v) {
    return a.has_value() && *a == v;
  }
  template <class G>
  friend constexpr bool operator==(const expected& a, const unexpected<G>& e) {
    return !a.has_value() && a.error() == e.error();
  }

 private:
  // The order is fixed: index 0 is the value and index 1 the error, as has_value() and each get_if
  // and emplace assume.
  variant<T, E> v_;
};

// With no value to store, success is simply the absence of an error, so a default-constructed
// object is a success.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() noexcept = default;
  constexpr expected(const expected&) = default;
  constexpr expected(expected&&) = default;
  template <class G>
  constexpr expected(const unexpected<G>& e) : err_(in_place, e.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& e) : err_(in_place, std::move(e).error()) {}
  constexpr explicit expected(in_place_t) noexcept {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : err_(in_place, std::forward<Args>(args)...) {}

  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;
  // Turns a success into a failure, or replaces the earlier error.
  template <class G>
  constexpr expected& operator=(const unexpected<G>& e) {
    err_.emplace(e.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& e) {
    err_.emplace(std::move(e).error());
    return *this;
  }
  // Back to success: any stored error is destroyed.
  constexpr void emplace() noexcept { err_.reset(); }

  constexpr bool has_value() const noexcept { return !err_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Checks nothing, even on an error; value() is the one that throws.
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_value()) throw bad_expected_access<E>(error());
  }
  constexpr const E& error() const& noexcept { return *err_; }
  constexpr E& error() & noexcept { return *err_; }
  constexpr E&& error() && noexcept { return std::move(*err_); }

  // Two successes are equal with nothing more to compare; the errors are read only once both sides
  // are known to have failed.
  friend constexpr bool operator==(const expected& a, const expected& b) {
    if (a.has_value() != b.has_value()) return false;
    return a.has_value() || a.error() == b.error();
  }
  template <class G>
  friend constexpr bool operator==(const expected& a, const unexpected<G>& e) {
    return !a.has_value() && a.error() == e.error();
  }

 private:
  // Empty means success, the reverse of an optional result: has_value() negates it.
  optional<E> err_;
};

}  // namespace std

#endif
