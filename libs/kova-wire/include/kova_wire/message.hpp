// The interface common to every generated message, the names tables, the
// text rendering used for diagnostics and the registry of message types.
//
// Generated classes derive from `Message` so that code which only knows a type
// by name (the `kova-wire` tool, logging of raw frames) can decode, compare,
// encode and render it. Code that knows the type uses the generated class
// directly; its operations do not go through the virtual calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova_rt/expected.hpp"
#include "kova_wire/value.hpp"
#include "kova_wire/wire.hpp"

namespace kova_wire {

// ---- names tables ----------------------------------------------------------

struct FieldName {
  std::int32_t number;
  std::string_view name;       // proto name, lower snake case
  std::string_view json_name;  // lower camel case
  bool redacted;               // (kova.redact): never rendered
};

// An inclusive range of reserved field numbers.
struct ReservedRange {
  std::int32_t first;
  std::int32_t last;
};

// Field numbers and names of one message type. Generated as constants, so it
// exists before first use and never changes.
struct MessageNames {
  std::string_view full_name;
  std::span<const FieldName> fields;  // ascending by number
  std::span<const ReservedRange> reserved_numbers;
  std::span<const std::string_view> reserved_names;

  const FieldName* find(std::int32_t number) const;
  const FieldName* find(std::string_view name) const;
  bool is_reserved(std::int32_t number) const;
  bool is_reserved(std::string_view name) const;
};

struct EnumValueName {
  std::int32_t number;
  std::string_view name;
};

struct EnumNames {
  std::string_view full_name;
  std::span<const EnumValueName> values;     // every listed value, in declaration order
  std::span<const EnumValueName> by_number;  // the same values in number order

  // Empty when the number is not listed.
  std::string_view name_of(std::int32_t number) const;
  bool is_listed(std::int32_t number) const { return !name_of(number).empty(); }
  // The listed value of that name, or null.
  const EnumValueName* find(std::string_view name) const;
};

// Specialised by the generated code for every enumeration.
template <class E>
struct EnumTraits;

template <class E>
  requires std::is_enum_v<E>
constexpr std::int32_t enum_number(E e) {
  return static_cast<std::int32_t>(e);
}
template <class E>
  requires std::is_enum_v<E>
constexpr E enum_from_number(std::int32_t n) {
  return static_cast<E>(n);
}
template <class E>
const EnumNames& enum_names() {
  return EnumTraits<E>::names();
}
template <class E>
std::string_view enum_name(E e) {
  return EnumTraits<E>::names().name_of(enum_number(e));
}
// The listed value of that name; nothing for a name the enumeration lacks.
template <class E>
std::optional<E> enum_from_name(std::string_view name) {
  const EnumValueName* v = EnumTraits<E>::names().find(name);
  if (v == nullptr) return std::nullopt;
  return static_cast<E>(v->number);
}
template <class E>
bool enum_is_listed(E e) {
  return EnumTraits<E>::names().is_listed(enum_number(e));
}

// ---- text rendering --------------------------------------------------------

// Builds the text rendering of a message: one `name: value` per line, nested
// messages in braces, enumerations by name (or number when unlisted). Fields
// marked as secrets show a placeholder instead of their value.
class TextWriter {
 public:
  static constexpr std::string_view kRedacted = "<redacted>";

  void open(std::string_view name);  // `name {`
  void close();                      // `}`
  void redacted(std::string_view name);
  void i64(std::string_view name, std::int64_t v);
  void u64(std::string_view name, std::uint64_t v);
  void boolean(std::string_view name, bool v);
  void f64(std::string_view name, double v);
  void f32(std::string_view name, float v);
  void str(std::string_view name, std::string_view v);  // quoted, escaped
  void enumeration(std::string_view name, std::string_view value_name, std::int32_t number);
  void unknown(std::string_view bytes);

  std::string take() { return std::move(out_); }

 private:
  void line_start(std::string_view name);
  std::string out_;
  int indent_ = 0;
};

// ---- the common interface ------------------------------------------------

class Message {
 public:
  virtual ~Message() = default;

  virtual std::string_view full_name() const = 0;
  virtual const MessageNames& message_names() const = 0;

  // Encoding never fails.
  std::string encode(Profile profile) const {
    std::string out;
    encode_to(out, profile);
    return out;
  }
  virtual void encode_to(std::string& out, Profile profile) const = 0;
  virtual std::size_t encoded_size(Profile profile) const = 0;

  // Decodes `bytes` into this message; all or nothing.
  [[nodiscard]] virtual std::expected<void, DecodeError> merge(std::string_view bytes, Profile profile) = 0;

  virtual std::size_t hash() const = 0;
  virtual void hash_into(Hasher& h) const = 0;

  // The diagnostic rendering; secrets are replaced by a placeholder. Types
  // whose schema asks for opaque text give their full name alone.
  virtual std::string to_text() const { return dump_text(); }
  // Every field (secrets still replaced), whatever the type's text form; for
  // tools that inspect a message on explicit request, never for logs.
  std::string dump_text() const {
    TextWriter w;
    render_text(w);
    return w.take();
  }
  virtual void render_text(TextWriter& w) const = 0;

  virtual std::unique_ptr<Message> clone() const = 0;

  // Equality with a message of any type: false when the types differ.
  friend bool equal(const Message& a, const Message& b);

 protected:
  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;

  // `other` has this message's type.
  virtual bool equals_same_type(const Message& other) const = 0;
};

inline bool equal(const Message& a, const Message& b) {
  return a.full_name() == b.full_name() && a.equals_same_type(b);
}

// ---- registry ----------------------------------------------------------------

// Message types by full name, filled by the registration functions that every
// proto target defines.
class TypeRegistry {
 public:
  using Factory = std::unique_ptr<Message> (*)();

  void add(std::string_view full_name, Factory factory) { types_.emplace(std::string(full_name), factory); }
  // Null when the name is not registered.
  std::unique_ptr<Message> make(std::string_view full_name) const;
  std::vector<std::string_view> names() const;

 private:
  std::map<std::string, Factory, std::less<>> types_;
};

// The factory the generated registration code adds for each message type.
template <class Msg>
std::unique_ptr<Message> make_message() {
  return std::make_unique<Msg>();
}

// Decoding from byte spans.
inline std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace kova_wire
