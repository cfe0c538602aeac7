/*
 * Gives message types their shared support: lookups in name tables, hashing of byte strings, an
 * indented text dump and creation by type name. Lookups by number use binary search and need
 * tables sorted by number, while lookups by name scan in order. For a dump, the message renders
 * itself into a fresh TextWriter, whose text is then taken out.
 */
#include "kova_wire/message.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "kova_rt/quoted.hpp"
#include "kova_wire/registry.hpp"
#include "kova_wire/value.hpp"

namespace kova_wire {

const FieldName* MessageNames::find(std::int32_t number) const {
  // lower_bound finds the first number not below the one asked for, so equality must still be
  // tested: with fields 1, 3 and 7, asking for 4 lands on 7 and gives null.
  auto it = std::lower_bound(fields.begin(), fields.end(), number,
                             [](const FieldName& f, std::int32_t n) { return f.number < n; });
  return it != fields.end() && it->number == number ? &*it : nullptr;
}

const FieldName* MessageNames::find(std::string_view name) const {
  for (const FieldName& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Both ends of a range are included: 5 to 7 reserves 5, 6 and 7.
bool MessageNames::is_reserved(std::int32_t number) const {
  return std::any_of(reserved_numbers.begin(), reserved_numbers.end(),
                     [number](const ReservedRange& r) { return number >= r.first && number <= r.last; });
}

bool MessageNames::is_reserved(std::string_view name) const {
  return std::find(reserved_names.begin(), reserved_names.end(), name) != reserved_names.end();
}

std::string_view EnumNames::name_of(std::int32_t number) const {
  // When several names share a number, the first in `by_number` wins. An empty result means no
  // name, which TextWriter::enumeration shows as the bare number.
  auto it = std::lower_bound(by_number.begin(), by_number.end(), number,
                             [](const EnumValueName& v, std::int32_t n) { return v.number < n; });
  return it != by_number.end() && it->number == number ? it->name : std::string_view{};
}

const EnumValueName* EnumNames::find(std::string_view name) const {
  for (const EnumValueName& v : values) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

void Hasher::add_bytes(std::string_view s) {
  // The length goes in first, so strings that differ only in trailing zero bytes feed different
  // input despite the padding below.
  add_u64(s.size());
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    // memcpy reads the word without needing aligned data. Its value follows the machine's byte
    // order.
    std::memcpy(&w, s.data() + i, 8);
    add_u64(w);
  }
  // An 11-byte string adds its length, one full word, then its last 3 bytes in a zero-filled word.
  if (i < s.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    add_u64(w);
  }
}

// ---- TextWriter --------------------------------------------------------------

std::string Message::dump_text() const {
  TextWriter w;
  render_text(w);
  return w.take();
}

// Leaves the line open; the calling method must add the value and the newline.
void TextWriter::line_start(std::string_view name) {
  out_.append(static_cast<std::size_t>(indent_) * 2, ' ');
  out_ += name;
}

void TextWriter::open(std::string_view name) {
  line_start(name);
  out_ += " {\n";
  ++indent_;
}

// The indent drops before the brace is written, so it lines up with its opening line. Each close
// needs an earlier open, or the indent goes negative and the cast makes it huge.
void TextWriter::close() {
  --indent_;
  out_.append(static_cast<std::size_t>(indent_) * 2, ' ');
  out_ += "}\n";
}

// The name stays visible, so a reader can tell that the field was there.
void TextWriter::redacted(std::string_view name) {
  line_start(name);
  out_ += ": ";
  out_ += kRedacted;
  out_ += '\n';
}

void TextWriter::i64(std::string_view name, std::int64_t v) {
  line_start(name);
  fmt::format_to(std::back_inserter(out_), ": {}\n", v);
}

void TextWriter::u64(std::string_view name, std::uint64_t v) {
  line_start(name);
  fmt::format_to(std::back_inserter(out_), ": {}\n", v);
}

void TextWriter::boolean(std::string_view name, bool v) {
  line_start(name);
  out_ += v ? ": true\n" : ": false\n";
}

void TextWriter::f64(std::string_view name, double v) {
  line_start(name);
  // Handled apart from fmt, which would print a NaN with its sign bit set as "-nan".
  if (std::isnan(v)) {
    out_ += ": nan\n";
  } else if (std::isinf(v)) {
    out_ += v > 0 ? ": inf\n" : ": -inf\n";
  } else {
    fmt::format_to(std::back_inserter(out_), ": {}\n", v);
  }
}

// Kept separate from f64 because fmt prints the shortest text for the type: 0.1f gives 0.1, but
// widened to double it would give 0.10000000149011612.
void TextWriter::f32(std::string_view name, float v) {
  line_start(name);
  if (std::isnan(v)) {
    out_ += ": nan\n";
  } else if (std::isinf(v)) {
    out_ += v > 0 ? ": inf\n" : ": -inf\n";
  } else {
    fmt::format_to(std::back_inserter(out_), ": {}\n", v);
  }
}

void TextWriter::str(std::string_view name, std::string_view v) {
  line_start(name);
  out_ += ": ";
  // Non-ASCII bytes are escaped too, so a rendering is always one plain-ASCII
  // line per field.
  kova_rt::append_quoted(out_, v, kova_rt::QuoteBytes::HexNonAscii);
  out_ += '\n';
}

void TextWriter::enumeration(std::string_view name, std::string_view value_name, std::int32_t number) {
  line_start(name);
  if (value_name.empty()) {
    fmt::format_to(std::back_inserter(out_), ": {}\n", number);
  } else {
    fmt::format_to(std::back_inserter(out_), ": {}\n", value_name);
  }
}

// Unknown fields may be fields of a newer schema, secrets among them: only
// their size is shown.
void TextWriter::unknown(std::string_view bytes) {
  line_start("unknown_fields");
  fmt::format_to(std::back_inserter(out_), ": <{} bytes>\n", bytes.size());
}

// ---- TypeRegistry ------------------------------------------------------------

std::unique_ptr<Message> TypeRegistry::make(std::string_view full_name) const {
  // An unknown name gives null, so callers must test the result before using it.
  auto it = types_.find(full_name);
  if (it == types_.end()) return nullptr;
  return it->second();
}

std::vector<std::string_view> TypeRegistry::names() const {
  std::vector<std::string_view> out;
  out.reserve(types_.size());
  for (const auto& [name, factory] : types_) out.push_back(name);
  return out;
}

}  // namespace kova_wire
