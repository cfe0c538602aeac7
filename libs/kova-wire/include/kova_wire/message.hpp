// The interface common to every generated message and the text rendering
// used for diagnostics. Every generated header includes this file, so it
// stays light: the codec itself is in wire.hpp, the registry of message types
// in registry.hpp.
//
// Generated classes derive from `Message` so that code which only knows a type
// by name (the `kova-wire` tool, logging of raw frames) can decode, compare,
// encode and render it. Code that knows the type uses the generated class
// directly; its operations do not go through the virtual calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kova_rt/expected.hpp"
#include "kova_wire/codec_types.hpp"
#include "kova_wire/names.hpp"

namespace kova_wire {

// Named by the declarations of generated classes; defined in wire.hpp,
// value.hpp and registry.hpp, which only the generated sources include.
class NestedSizes;
struct Decoder;
class Hasher;
class TypeRegistry;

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
  std::string dump_text() const;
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

// Decoding from byte spans.
inline std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace kova_wire
