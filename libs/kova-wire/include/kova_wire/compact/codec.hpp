// Schema layer of the compact binary encoding.
//
// A schema type is declared once and the encoder and decoder follow from it.
// Supported leaf types: std::uint8_t, std::uint16_t, std::uint32_t,
// std::uint64_t, std::int16_t, std::int32_t, bool, float, std::string (UTF-8
// text), Bytes (a byte string), kova_rt::SharedSlice (a byte string that may
// refer to the input it was decoded from), std::array<std::uint8_t, K> (fixed
// bytes).
// Composite types: std::optional<T>, std::vector<T> (a sequence), std::variant
// of alternatives (an enumeration with data; alternative i has tag i),
// std::expected<S, F> (success tag 0, failure tag 1), records declared with
// KOVA_COMPACT_RECORD, field-less enumerations declared with KOVA_COMPACT_ENUM,
// and std::monostate (an alternative without fields).
//
//   struct StopStream { std::uint8_t stream = 0; };
//   KOVA_COMPACT_RECORD(StopStream, stream)
//   struct Exit {};
//   KOVA_COMPACT_RECORD(Exit)
//   using Message = std::variant<..., StopStream, ..., Exit>;
//
// The encoding is not self-describing: the order of fields in the declaration
// and of alternatives in the variant is the wire format.
//
// Encoding keeps views into the value being encoded (texts and byte strings
// are copied once, straight into the output), so a value must outlive the
// ColumnSet it was added to. Decoding validates every column against the input
// first and builds the value only when the whole input has been accepted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kova_rt/expected.hpp"
#include "kova_rt/shared_slice.hpp"
#include "kova_rt/utf8.hpp"
#include "kova_wire/compact/columns.hpp"

namespace kova_wire::compact {

using Bytes = std::vector<std::uint8_t>;

// Why a value did not decode. The encoding reports no detail.
enum class DecodeError : std::uint8_t {
  Malformed,
};

constexpr std::string_view error_text(DecodeError) { return "malformed compact value"; }

template <class T>
struct Codec;  // specialised below for every supported type

namespace detail {

template <class T>
concept DeclaredRecord = requires { compact_fields(std::type_identity<T>{}); };

template <class T>
concept DeclaredEnum = std::is_enum_v<T> && requires { compact_variant_count(std::type_identity<T>{}); };

}  // namespace detail

// ---------------------------------------------------------------------------
// Integers.

template <class T>
struct IntCodec {
  static constexpr bool has_columns = true;
  struct Enc {
    std::vector<T> values;
  };
  using Dec = column::IntColumn;

  static void push(Enc& e, const T& v) { e.values.push_back(v); }
  static std::size_t bound(const Enc& e) { return column::int_column_bound(e.values.size(), sizeof(T)); }
  static void write(const Enc& e, column::Out& out) {
    column::write_int_column(out, std::span<const T>(e.values));
  }
  static bool read(Dec& d, std::uint64_t n, column::Input& in) {
    return column::read_int_column(in, n, sizeof(T), d);
  }
  static void take(Dec& d, T& v) { v = static_cast<T>(static_cast<std::make_unsigned_t<T>>(d.next())); }
};

template <>
struct Codec<std::uint16_t> : IntCodec<std::uint16_t> {};
template <>
struct Codec<std::uint32_t> : IntCodec<std::uint32_t> {};
template <>
struct Codec<std::uint64_t> : IntCodec<std::uint64_t> {};
template <>
struct Codec<std::int16_t> : IntCodec<std::int16_t> {};
template <>
struct Codec<std::int32_t> : IntCodec<std::int32_t> {};

template <>
struct Codec<std::uint8_t> {
  static constexpr bool has_columns = true;
  struct Enc {
    std::vector<std::uint8_t> values;
  };
  using Dec = column::Packed;

  static void push(Enc& e, std::uint8_t v) { e.values.push_back(v); }
  static std::size_t bound(const Enc& e) { return column::byte_column_bound(e.values.size()); }
  static void write(const Enc& e, column::Out& out) { column::write_byte_column(out, column::Piece(e.values)); }
  static bool read(Dec& d, std::uint64_t n, column::Input& in) { return column::read_byte_column(in, n, d); }
  static void take(Dec& d, std::uint8_t& v) { v = d.next(); }
};

// ---------------------------------------------------------------------------
// Tags: booleans and field-less enumerations.

template <class T, unsigned N>
struct TagCodec {
  static_assert(N >= 2 && N <= 256, "a tag column has 2 to 256 alternatives");
  static constexpr bool has_columns = true;
  struct Enc {
    std::vector<std::uint8_t> tags;
  };
  using Dec = column::Packed;

  static void push(Enc& e, const T& v) { e.tags.push_back(static_cast<std::uint8_t>(v)); }
  static std::size_t bound(const Enc& e) { return e.tags.size(); }
  static void write(const Enc& e, column::Out& out) { column::write_tag_column(out, e.tags, N); }
  static bool read(Dec& d, std::uint64_t n, column::Input& in) { return column::read_tag_column(in, n, N, d); }
  static void take(Dec& d, T& v) { v = static_cast<T>(d.next()); }
};

template <>
struct Codec<bool> : TagCodec<bool, 2> {};

template <detail::DeclaredEnum E>
struct Codec<E> : TagCodec<E, compact_variant_count(std::type_identity<E>{})> {};

// ---------------------------------------------------------------------------
// Floats.

template <>
struct Codec<float> {
  static constexpr bool has_columns = true;
  struct Enc {
    std::vector<float> values;
  };
  using Dec = column::FloatColumn;

  static void push(Enc& e, float v) { e.values.push_back(v); }
  static std::size_t bound(const Enc& e) { return 4 * e.values.size(); }
  static void write(const Enc& e, column::Out& out) { column::write_float_column(out, e.values); }
  static bool read(Dec& d, std::uint64_t n, column::Input& in) { return column::read_float_column(in, n, d); }
  static void take(Dec& d, float& v) { v = d.next(); }
};

// ---------------------------------------------------------------------------
// Text, byte strings and fixed byte arrays.

template <>
struct Codec<std::string> {
  static constexpr bool has_columns = true;
  struct Enc {
    std::vector<std::uint64_t> lengths;
    std::vector<std::string_view> texts;
    std::size_t total = 0;
  };
  struct Dec {
    column::LengthColumn lengths;
    const char* text = nullptr;
  };

  static void push(Enc& e, const std::string& v) {
    e.lengths.push_back(v.size());
    e.texts.push_back(v);
    e.total += v.size();
  }
  static std::size_t bound(const Enc& e) { return column::length_column_bound(e.lengths) + e.total; }
  static void write(const Enc& e, column::Out& out) {
    column::write_length_column(out, e.lengths);
    for (const std::string_view t : e.texts) out.insert(out.end(), t.begin(), t.end());
  }
  static bool read(Dec& d, std::uint64_t n, column::Input& in) {
    std::uint64_t total;
    if (!column::read_length_column(in, n, d.lengths, total)) return false;
    const std::uint8_t* bytes = in.take(total);
    if (bytes == nullptr) return false;
    d.text = reinterpret_cast<const char*>(bytes);
    // Each text on its own: valid as a whole and split only between characters.
    column::LengthColumn lengths = d.lengths;
    const char* p = d.text;
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t len = lengths.next();
      if (!kova_rt::valid_utf8(std::string_view(p, len))) return false;
      p += len;
    }
    return true;
  }
  static void take(Dec& d, std::string& v) {
    const std::uint64_t len = d.lengths.next();
    v.assign(d.text, len);
    d.text += len;
  }
};

template <>
struct Codec<Bytes> {
  static constexpr bool has_columns = true;
  struct Enc {
    std::vector<std::uint64_t> lengths;
    std::vector<column::Piece> pieces;
    std::size_t total = 0;
  };
  struct Dec {
    column::LengthColumn lengths;
    column::Packed bytes;
  };

  static void push(Enc& e, const Bytes& v) {
    e.lengths.push_back(v.size());
    if (!v.empty()) e.pieces.emplace_back(v);
    e.total += v.size();
  }
  static std::size_t bound(const Enc& e) {
    return column::length_column_bound(e.lengths) + column::byte_column_bound(e.total);
  }
  static void write(const Enc& e, column::Out& out) {
    column::write_length_column(out, e.lengths);
    column::write_value_byte_column(out, e.pieces);
  }
  static bool read(Dec& d, std::uint64_t n, column::Input& in) {
    std::uint64_t total;
    return column::read_length_column(in, n, d.lengths, total) && column::read_byte_column(in, total, d.bytes);
  }
  static void take(Dec& d, Bytes& v) {
    const std::uint64_t len = d.lengths.next();
    if (const std::uint8_t* run = d.bytes.raw_run()) {
      v.assign(run, run + len);
      d.bytes.pos += len;
    } else {
      v.resize(len);
      d.bytes.copy(v.data(), len);
    }
  }
};

// A byte string on the wire exactly as Bytes. Decoded from an input with an
// owner, a string stored verbatim refers to the input instead of copying it
// (a packed one is unpacked into storage of its own); without one it is copied.
template <>
struct Codec<kova_rt::SharedSlice> {
  static constexpr bool has_columns = true;
  using Enc = Codec<Bytes>::Enc;
  struct Dec {
    Codec<Bytes>::Dec bytes;
    const std::shared_ptr<const void>* owner = nullptr;
  };

  static void push(Enc& e, const kova_rt::SharedSlice& v) {
    e.lengths.push_back(v.size());
    if (!v.empty()) e.pieces.emplace_back(v.span());
    e.total += v.size();
  }
  static std::size_t bound(const Enc& e) { return Codec<Bytes>::bound(e); }
  static void write(const Enc& e, column::Out& out) { Codec<Bytes>::write(e, out); }
  static bool read(Dec& d, std::uint64_t n, column::Input& in) {
    d.owner = in.owner();
    return Codec<Bytes>::read(d.bytes, n, in);
  }
  static void take(Dec& d, kova_rt::SharedSlice& v) {
    const std::uint8_t* run = d.bytes.bytes.raw_run();
    if (d.owner == nullptr || run == nullptr) {
      Bytes own;
      Codec<Bytes>::take(d.bytes, own);
      v = std::move(own);
      return;
    }
    const std::uint64_t len = d.bytes.lengths.next();
    v = len == 0 ? kova_rt::SharedSlice() : kova_rt::SharedSlice(*d.owner, {run, len});
    d.bytes.bytes.pos += len;
  }
};

template <std::size_t K>
struct Codec<std::array<std::uint8_t, K>> {
  static constexpr bool has_columns = K != 0;
  struct Enc {
    std::vector<column::Piece> pieces;
  };
  using Dec = column::Packed;

  static void push(Enc& e, const std::array<std::uint8_t, K>& v) { e.pieces.emplace_back(v); }
  static std::size_t bound(const Enc& e) { return column::byte_column_bound(e.pieces.size() * K); }
  static void write(const Enc& e, column::Out& out) { column::write_byte_column(out, e.pieces); }
  static bool read(Dec& d, std::uint64_t n, column::Input& in) {
    std::uint64_t entries;
    if (!column::checked_product(n, K, entries)) return false;
    return column::read_byte_column(in, entries, d);
  }
  static void take(Dec& d, std::array<std::uint8_t, K>& v) { d.copy(v.data(), K); }
};

// ---------------------------------------------------------------------------
// Optional values, sequences, success-or-failure values.

template <class T>
struct Codec<std::optional<T>> {
  static constexpr bool has_columns = true;
  struct Enc {
    std::vector<std::uint8_t> present;
    typename Codec<T>::Enc inner;
  };
  struct Dec {
    column::Packed present;
    typename Codec<T>::Dec inner;
  };

  static void push(Enc& e, const std::optional<T>& v) {
    e.present.push_back(v.has_value() ? 1 : 0);
    if (v) Codec<T>::push(e.inner, *v);
  }
  static std::size_t bound(const Enc& e) { return e.present.size() + Codec<T>::bound(e.inner); }
  static void write(const Enc& e, column::Out& out) {
    column::write_tag_column(out, e.present, 2);
    Codec<T>::write(e.inner, out);
  }
  static bool read(Dec& d, std::uint64_t n, column::Input& in) {
    if (!column::read_tag_column(in, n, 2, d.present)) return false;
    std::uint64_t count = 0;
    for (std::uint64_t i = 0; i < n; ++i) count += d.present.at(i);
    return Codec<T>::read(d.inner, count, in);
  }
  static void take(Dec& d, std::optional<T>& v) {
    if (d.present.next() != 0) {
      Codec<T>::take(d.inner, v.emplace());
    } else {
      v.reset();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  // Every column costs at least one bit per entry, so the input bounds the
  // element count; a type without columns would let a few bytes claim any count.
  static_assert(Codec<T>::has_columns, "a sequence needs an element type with columns");
  static constexpr bool has_columns = true;
  struct Enc {
    std::vector<std::uint64_t> lengths;
    typename Codec<T>::Enc inner;
  };
  struct Dec {
    column::LengthColumn lengths;
    typename Codec<T>::Dec inner;
  };

  static void push(Enc& e, const std::vector<T>& v) {
    e.lengths.push_back(v.size());
    for (const T& item : v) Codec<T>::push(e.inner, item);
  }
  static std::size_t bound(const Enc& e) { return column::length_column_bound(e.lengths) + Codec<T>::bound(e.inner); }
  static void write(const Enc& e, column::Out& out) {
    column::write_length_column(out, e.lengths);
    Codec<T>::write(e.inner, out);
  }
  static bool read(Dec& d, std::uint64_t n, column::Input& in) {
    std::uint64_t total;
    return column::read_length_column(in, n, d.lengths, total) && Codec<T>::read(d.inner, total, in);
  }
  static void take(Dec& d, std::vector<T>& v) {
    const std::uint64_t len = d.lengths.next();
    v.clear();
    v.resize(len);  // every entry was validated against the input already
    if constexpr (std::is_same_v<T, bool>) {
      for (std::uint64_t i = 0; i < len; ++i) v[i] = d.inner.next() != 0;
    } else {
      for (T& item : v) Codec<T>::take(d.inner, item);
    }
  }
};

template <>
struct Codec<std::monostate> {
  static constexpr bool has_columns = false;
  struct Enc {};
  struct Dec {};
  static void push(Enc&, const std::monostate&) {}
  static std::size_t bound(const Enc&) { return 0; }
  static void write(const Enc&, column::Out&) {}
  static bool read(Dec&, std::uint64_t, column::Input&) { return true; }
  static void take(Dec&, std::monostate&) {}
};

// ---------------------------------------------------------------------------
// Records: the columns of each field, fields in declaration order.

template <detail::DeclaredRecord R>
struct Codec<R> {
  static constexpr auto members = compact_fields(std::type_identity<R>{});
  static constexpr std::size_t field_count = std::tuple_size_v<std::remove_const_t<decltype(members)>>;

  template <std::size_t I>
  using FieldType =
      std::remove_cvref_t<decltype(std::declval<const R&>().*std::get<I>(compact_fields(std::type_identity<R>{})))>;

  template <std::size_t... I>
  static constexpr bool any_columns(std::index_sequence<I...>) {
    return (false || ... || Codec<FieldType<I>>::has_columns);
  }
  static constexpr bool has_columns = any_columns(std::make_index_sequence<field_count>{});

  template <std::size_t... I>
  static auto enc_tuple(std::index_sequence<I...>) -> std::tuple<typename Codec<FieldType<I>>::Enc...>;
  template <std::size_t... I>
  static auto dec_tuple(std::index_sequence<I...>) -> std::tuple<typename Codec<FieldType<I>>::Dec...>;
  using Enc = decltype(enc_tuple(std::make_index_sequence<field_count>{}));
  using Dec = decltype(dec_tuple(std::make_index_sequence<field_count>{}));

  static void push(Enc& e, const R& v) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (Codec<FieldType<I>>::push(std::get<I>(e), v.*std::get<I>(members)), ...);
    }(std::make_index_sequence<field_count>{});
  }
  static std::size_t bound(const Enc& e) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (std::size_t{0} + ... + Codec<FieldType<I>>::bound(std::get<I>(e)));
    }(std::make_index_sequence<field_count>{});
  }
  static void write(const Enc& e, column::Out& out) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (Codec<FieldType<I>>::write(std::get<I>(e), out), ...);
    }(std::make_index_sequence<field_count>{});
  }
  static bool read(Dec& d, std::uint64_t n, column::Input& in) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (true && ... && Codec<FieldType<I>>::read(std::get<I>(d), n, in));
    }(std::make_index_sequence<field_count>{});
  }
  static void take(Dec& d, R& v) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (Codec<FieldType<I>>::take(std::get<I>(d), v.*std::get<I>(members)), ...);
    }(std::make_index_sequence<field_count>{});
  }
};

// ---------------------------------------------------------------------------
// Enumerations with data: the tag column, then every alternative's columns,
// alternative 0 first, whether or not any value uses it.

namespace detail {

// The alternatives as a list, with a way to reach alternative I of a value;
// std::variant and std::expected share the code below.
template <class V>
struct Alternatives;

template <class... A>
struct Alternatives<std::variant<A...>> {
  static constexpr std::size_t count = sizeof...(A);
  template <std::size_t I>
  using Type = std::variant_alternative_t<I, std::variant<A...>>;
  static std::size_t index(const std::variant<A...>& v) { return v.index(); }
  template <std::size_t I>
  static const Type<I>& get(const std::variant<A...>& v) { return *std::get_if<I>(&v); }
  template <std::size_t I>
  static Type<I>& emplace(std::variant<A...>& v) { return v.template emplace<I>(); }
};

template <class S, class F>
struct Alternatives<std::expected<S, F>> {
  static constexpr std::size_t count = 2;
  template <std::size_t I>
  using Type = std::conditional_t<I == 0, S, F>;
  static std::size_t index(const std::expected<S, F>& v) { return v.has_value() ? 0 : 1; }
  template <std::size_t I>
  static const Type<I>& get(const std::expected<S, F>& v) {
    if constexpr (I == 0) {
      return *v;
    } else {
      return v.error();
    }
  }
  template <std::size_t I>
  static Type<I>& emplace(std::expected<S, F>& v) {
    if constexpr (I == 0) {
      v = std::expected<S, F>(std::in_place);
      return *v;
    } else {
      v = std::expected<S, F>(std::unexpect);
      return v.error();
    }
  }
};

template <class V>
struct EnumCodec {
  using Alt = Alternatives<V>;
  static constexpr std::size_t N = Alt::count;
  static_assert(N >= 2 && N <= 256, "an enumeration has 2 to 256 alternatives");
  static constexpr bool has_columns = true;

  template <std::size_t... I>
  static auto enc_tuple(std::index_sequence<I...>) -> std::tuple<typename Codec<typename Alt::template Type<I>>::Enc...>;
  template <std::size_t... I>
  static auto dec_tuple(std::index_sequence<I...>) -> std::tuple<typename Codec<typename Alt::template Type<I>>::Dec...>;

  struct Enc {
    std::vector<std::uint8_t> tags;
    decltype(enc_tuple(std::make_index_sequence<N>{})) alternatives;
  };
  struct Dec {
    column::Packed tags;
    decltype(dec_tuple(std::make_index_sequence<N>{})) alternatives;
  };

  template <std::size_t I>
  static void push_alternative(Enc& e, const V& v) {
    Codec<typename Alt::template Type<I>>::push(std::get<I>(e.alternatives), Alt::template get<I>(v));
  }
  template <std::size_t I>
  static void take_alternative(Dec& d, V& v) {
    Codec<typename Alt::template Type<I>>::take(std::get<I>(d.alternatives), Alt::template emplace<I>(v));
  }

  static void push(Enc& e, const V& v) {
    static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<void (*)(Enc&, const V&), N>{&push_alternative<I>...};
    }(std::make_index_sequence<N>{});
    const std::size_t index = Alt::index(v);
    e.tags.push_back(static_cast<std::uint8_t>(index));
    table[index](e, v);
  }
  static std::size_t bound(const Enc& e) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (e.tags.size() + ... + Codec<typename Alt::template Type<I>>::bound(std::get<I>(e.alternatives)));
    }(std::make_index_sequence<N>{});
  }
  static void write(const Enc& e, column::Out& out) {
    column::write_tag_column(out, e.tags, N);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (Codec<typename Alt::template Type<I>>::write(std::get<I>(e.alternatives), out), ...);
    }(std::make_index_sequence<N>{});
  }
  static bool read(Dec& d, std::uint64_t n, column::Input& in) {
    if (!column::read_tag_column(in, n, N, d.tags)) return false;
    std::array<std::uint64_t, N> counts{};
    for (std::uint64_t i = 0; i < n; ++i) ++counts[d.tags.at(i)];
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (true && ... && Codec<typename Alt::template Type<I>>::read(std::get<I>(d.alternatives), counts[I], in));
    }(std::make_index_sequence<N>{});
  }
  static void take(Dec& d, V& v) {
    static constexpr auto table = []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<void (*)(Dec&, V&), N>{&take_alternative<I>...};
    }(std::make_index_sequence<N>{});
    table[d.tags.next()](d, v);
  }
};

}  // namespace detail

template <class... A>
struct Codec<std::variant<A...>> : detail::EnumCodec<std::variant<A...>> {};

template <class S, class F>
struct Codec<std::expected<S, F>> : detail::EnumCodec<std::expected<S, F>> {};

// ---------------------------------------------------------------------------
// Entry points.

// Several values of one type in one column set: the top-level columns hold one
// entry per value added. Added values are referenced, not copied, until write.
template <class T>
class ColumnSet {
 public:
  void add(const T& value) {
    Codec<T>::push(enc_, value);
    ++count_;
  }
  std::size_t size() const { return count_; }

  // Appends the columns to `out`, reserving once for all of them.
  void write(column::Out& out) const {
    out.reserve(out.size() + Codec<T>::bound(enc_));
    Codec<T>::write(enc_, out);
  }

 private:
  typename Codec<T>::Enc enc_;
  std::size_t count_ = 0;
};

// Appends the encoding of one value to `out`.
template <class T>
void encode_into(column::Out& out, const T& value) {
  ColumnSet<T> set;
  set.add(value);
  set.write(out);
}

template <class T>
[[nodiscard]] Bytes encode(const T& value) {
  Bytes out;
  encode_into(out, value);
  return out;
}

// Decodes `count` values of one column set that fills `bytes` exactly.
template <class T>
[[nodiscard]] std::expected<std::vector<T>, DecodeError> decode_column_set(std::span<const std::uint8_t> bytes,
                                                                            std::uint64_t count) {
  static_assert(Codec<T>::has_columns || std::is_empty_v<T>);
  column::Input in(bytes);
  typename Codec<T>::Dec dec{};
  if (!Codec<T>::read(dec, count, in) || !in.empty()) return std::unexpected(DecodeError::Malformed);
  // A type without columns reads no input, so its count must be bounded here.
  if (!Codec<T>::has_columns && count > 1) return std::unexpected(DecodeError::Malformed);
  std::vector<T> values(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    if constexpr (std::is_same_v<T, bool>) {
      values[i] = dec.next() != 0;
    } else {
      Codec<T>::take(dec, values[i]);
    }
  }
  return values;
}

// Decodes exactly one value that fills `bytes` exactly. With an `owner` of
// the bytes, its SharedSlice fields may refer to them.
template <class T>
[[nodiscard]] std::expected<T, DecodeError> decode(std::span<const std::uint8_t> bytes,
                                                  const std::shared_ptr<const void>& owner = nullptr) {
  column::Input in(bytes, owner);
  typename Codec<T>::Dec dec{};
  if (!Codec<T>::read(dec, 1, in) || !in.empty()) return std::unexpected(DecodeError::Malformed);
  T value{};
  Codec<T>::take(dec, value);
  return value;
}

}  // namespace kova_wire::compact

// Declares a record type to the encoding: its fields in wire order (up to 40).
// Place it in the namespace of the type, after the type's definition.
#define KOVA_COMPACT_RECORD(Type, ...)                                                        \
  [[maybe_unused]] constexpr auto compact_fields(std::type_identity<Type>) {                  \
    return std::make_tuple(KOVA_COMPACT_DETAIL_FOR_EACH(Type __VA_OPT__(, ) __VA_ARGS__)); \
  }

// Declares a field-less enumeration (values 0 to Count - 1) to the encoding.
#define KOVA_COMPACT_ENUM(Type, Count)                                                    \
  [[maybe_unused]] constexpr unsigned compact_variant_count(std::type_identity<Type>) {   \
    return Count;                                                                         \
  }

#define KOVA_COMPACT_DETAIL_PARENS ()
#define KOVA_COMPACT_DETAIL_EXPAND(...) \
  KOVA_COMPACT_DETAIL_EXPAND3(KOVA_COMPACT_DETAIL_EXPAND3(KOVA_COMPACT_DETAIL_EXPAND3(__VA_ARGS__)))
#define KOVA_COMPACT_DETAIL_EXPAND3(...) \
  KOVA_COMPACT_DETAIL_EXPAND2(KOVA_COMPACT_DETAIL_EXPAND2(KOVA_COMPACT_DETAIL_EXPAND2(__VA_ARGS__)))
#define KOVA_COMPACT_DETAIL_EXPAND2(...) \
  KOVA_COMPACT_DETAIL_EXPAND1(KOVA_COMPACT_DETAIL_EXPAND1(KOVA_COMPACT_DETAIL_EXPAND1(__VA_ARGS__)))
#define KOVA_COMPACT_DETAIL_EXPAND1(...) __VA_ARGS__
#define KOVA_COMPACT_DETAIL_FOR_EACH(Type, ...) \
  __VA_OPT__(KOVA_COMPACT_DETAIL_EXPAND(KOVA_COMPACT_DETAIL_MEMBER(Type, __VA_ARGS__)))
#define KOVA_COMPACT_DETAIL_MEMBER(Type, field, ...) \
  &Type::field __VA_OPT__(, KOVA_COMPACT_DETAIL_MEMBER_AGAIN KOVA_COMPACT_DETAIL_PARENS(Type, __VA_ARGS__))
#define KOVA_COMPACT_DETAIL_MEMBER_AGAIN() KOVA_COMPACT_DETAIL_MEMBER
