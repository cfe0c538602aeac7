// protoc-gen-kova: the protoc plugin that turns our proto3 schemas into plain
// C++ value types with their own codec (see libs/kova-wire/README.md for the
// API it produces).
//
// For `a/b/x.proto` it writes `a/b/x.kova.hpp` and `a/b/x.kova.cpp` (or, asked
// for parts=N, the source in N files; see Generate). The schemas use a
// deliberately small subset of the language; anything outside it (proto2,
// groups, extensions, nested types, proto3 `optional`, maps with message
// values) is refused with an error rather than half supported.
#include <algorithm>
#include <functional>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/unknown_field_set.h>

namespace kova_codegen {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// Option numbers declared in kova/options.proto.
constexpr int kRedactOption = 50001;
constexpr int kSharedStorageOption = 50002;
constexpr int kOpaqueTextOption = 50003;
constexpr std::string_view kOptionsFile = "kova/options.proto";

// ---- small text helpers ----------------------------------------------------

// Replaces every $key$ in `tmpl`.
std::string S(std::string_view tmpl, std::initializer_list<std::pair<std::string_view, std::string>> vars = {}) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  std::size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '$') {
      const std::size_t j = tmpl.find('$', i + 1);
      if (j != std::string_view::npos) {
        const std::string_view key = tmpl.substr(i + 1, j - i - 1);
        bool found = false;
        for (const auto& [k, v] : vars) {
          if (k == key) {
            out += v;
            found = true;
            break;
          }
        }
        if (found) {
          i = j + 1;
          continue;
        }
      }
    }
    out += tmpl[i++];
  }
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string upper_camel(std::string_view snake) {
  std::string out;
  bool up = true;
  for (char c : snake) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    up = false;
  }
  return out;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

const std::set<std::string, std::less<>>& cpp_keywords() {
  static const std::set<std::string, std::less<>> k = {
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
      "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr",
      "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
      "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
      "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
      "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
      "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
      "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename", "union",
      "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq", "errno", "assert",
      "major", "minor", "unix", "linux"};
  return k;
}

// Member names of every generated class that fields must not collide with.
const std::set<std::string, std::less<>>& reserved_members() {
  static const std::set<std::string, std::less<>> k = {
      "encode", "encode_to", "encoded_size", "decode", "merge", "hash", "hash_into", "to_text", "dump_text", "render_text",
      "clone", "full_name", "message_names", "names_table", "default_instance", "unknown_fields", "set_unknown_fields",
      "mutable_unknown_fields", "equals_same_type", "size_", "write_", "merge_fields_", "fields_equal_", "f", "mf", "f_",
      "unknown_", "kFullName", "Fields", "Message"};
  return k;
}

std::string safe(std::string_view name) {
  std::string s(name);
  if (cpp_keywords().count(s)) s += '_';
  return s;
}

std::string cpp_namespace(std::string_view package) { return replace_all(std::string(package), ".", "::"); }

std::string qualified(const pb::Descriptor* d) { return "::" + replace_all(d->full_name(), ".", "::"); }
std::string qualified(const pb::EnumDescriptor* d) { return "::" + replace_all(d->full_name(), ".", "::"); }

std::string stem(std::string_view proto_file) {
  std::string s(proto_file);
  if (s.size() > 6 && s.substr(s.size() - 6) == ".proto") s.resize(s.size() - 6);
  return s;
}

std::string mangle(std::string_view path) {
  std::string out;
  for (char c : path) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

bool option_flag(const pb::Message& options, int number) {
  const pb::UnknownFieldSet& u = options.GetReflection()->GetUnknownFields(options);
  bool value = false;
  for (int i = 0; i < u.field_count(); ++i) {
    const pb::UnknownField& f = u.field(i);
    if (f.number() == number && f.type() == pb::UnknownField::TYPE_VARINT) value = f.varint() != 0;
  }
  return value;
}

// The leading comment of a schema element, as C++ comment lines.
template <class Descriptor>
std::string comment(const Descriptor* d, std::string_view indent) {
  pb::SourceLocation loc;
  if (!d->GetSourceLocation(&loc) || loc.leading_comments.empty()) return {};
  std::string out;
  std::string_view text = loc.leading_comments;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    out += std::string(indent) + "//";
    if (!line.empty()) out += " " + std::string(line);
    out += "\n";
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string tag_bytes_code(std::uint32_t tag) {
  std::string out;
  do {
    std::uint32_t b = tag & 0x7F;
    tag >>= 7;
    if (tag) b |= 0x80;
    out += S("*p++ = $b$; ", {{"b", std::to_string(b)}});
  } while (tag);
  return out;
}

std::size_t tag_size(std::uint32_t tag) {
  std::size_t n = 1;
  while (tag >= 0x80) {
    tag >>= 7;
    ++n;
  }
  return n;
}

// ---- scalar kinds ------------------------------------------------------------

std::uint32_t wire_type(FD::Type t) {
  switch (t) {
    case FD::TYPE_FIXED64:
    case FD::TYPE_SFIXED64:
    case FD::TYPE_DOUBLE: return 1;
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES:
    case FD::TYPE_MESSAGE: return 2;
    case FD::TYPE_FIXED32:
    case FD::TYPE_SFIXED32:
    case FD::TYPE_FLOAT: return 5;
    default: return 0;
  }
}

bool is_fixed(FD::Type t) {
  const std::uint32_t w = wire_type(t);
  return w == 1 || w == 5;
}

std::string cpp_scalar(const FD* f) {
  switch (f->type()) {
    case FD::TYPE_INT32:
    case FD::TYPE_SINT32:
    case FD::TYPE_SFIXED32: return "std::int32_t";
    case FD::TYPE_INT64:
    case FD::TYPE_SINT64:
    case FD::TYPE_SFIXED64: return "std::int64_t";
    case FD::TYPE_UINT32:
    case FD::TYPE_FIXED32: return "std::uint32_t";
    case FD::TYPE_UINT64:
    case FD::TYPE_FIXED64: return "std::uint64_t";
    case FD::TYPE_BOOL: return "bool";
    case FD::TYPE_FLOAT: return "float";
    case FD::TYPE_DOUBLE: return "double";
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES: return "std::string";
    case FD::TYPE_ENUM: return qualified(f->enum_type());
    case FD::TYPE_MESSAGE: return qualified(f->message_type());
    default: return "void";
  }
}

bool is_string(const FD* f) { return f->type() == FD::TYPE_STRING || f->type() == FD::TYPE_BYTES; }

// Size in bytes of value `v` (without tag).
std::string size_expr(const FD* f, const std::string& v) {
  switch (f->type()) {
    case FD::TYPE_INT32: return "::kova_wire::varint_size_i32(" + v + ")";
    case FD::TYPE_ENUM: return "::kova_wire::varint_size_i32(static_cast<std::int32_t>(" + v + "))";
    case FD::TYPE_INT64: return "::kova_wire::varint_size(static_cast<std::uint64_t>(" + v + "))";
    case FD::TYPE_UINT32:
    case FD::TYPE_UINT64: return "::kova_wire::varint_size(" + v + ")";
    case FD::TYPE_SINT32: return "::kova_wire::varint_size(::kova_wire::zigzag32(" + v + "))";
    case FD::TYPE_SINT64: return "::kova_wire::varint_size(::kova_wire::zigzag64(" + v + "))";
    case FD::TYPE_BOOL: return "1";
    case FD::TYPE_FIXED32:
    case FD::TYPE_SFIXED32:
    case FD::TYPE_FLOAT: return "4";
    case FD::TYPE_FIXED64:
    case FD::TYPE_SFIXED64:
    case FD::TYPE_DOUBLE: return "8";
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES: return "::kova_wire::len_size(" + v + ".size())";
    default: return "0";
  }
}

std::string write_stmt(const FD* f, const std::string& v) {
  switch (f->type()) {
    case FD::TYPE_INT32: return "p = ::kova_wire::put_varint_i32(p, " + v + ");";
    case FD::TYPE_ENUM: return "p = ::kova_wire::put_varint_i32(p, static_cast<std::int32_t>(" + v + "));";
    case FD::TYPE_INT64: return "p = ::kova_wire::put_varint(p, static_cast<std::uint64_t>(" + v + "));";
    case FD::TYPE_UINT32:
    case FD::TYPE_UINT64: return "p = ::kova_wire::put_varint(p, " + v + ");";
    case FD::TYPE_SINT32: return "p = ::kova_wire::put_varint(p, ::kova_wire::zigzag32(" + v + "));";
    case FD::TYPE_SINT64: return "p = ::kova_wire::put_varint(p, ::kova_wire::zigzag64(" + v + "));";
    case FD::TYPE_BOOL: return "*p++ = " + v + " ? 1 : 0;";
    case FD::TYPE_FIXED32: return "p = ::kova_wire::put_fixed32(p, " + v + ");";
    case FD::TYPE_SFIXED32: return "p = ::kova_wire::put_fixed32(p, static_cast<std::uint32_t>(" + v + "));";
    case FD::TYPE_FLOAT: return "p = ::kova_wire::put_float(p, " + v + ");";
    case FD::TYPE_FIXED64: return "p = ::kova_wire::put_fixed64(p, " + v + ");";
    case FD::TYPE_SFIXED64: return "p = ::kova_wire::put_fixed64(p, static_cast<std::uint64_t>(" + v + "));";
    case FD::TYPE_DOUBLE: return "p = ::kova_wire::put_double(p, " + v + ");";
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES: return "p = ::kova_wire::put_bytes(p, " + v + ");";
    default: return "";
  }
}

// Reads one value of the field's type into `lhs`, bounded by `end`.
std::string read_stmt(const FD* f, const std::string& lhs, const std::string& end, const std::string& fail) {
  auto varint = [&](const std::string& conv) {
    return S("{ std::uint64_t t_; if (!d.varint($end$, t_)) return $fail$; $lhs$ = $conv$; }",
             {{"end", end}, {"fail", fail}, {"lhs", lhs}, {"conv", conv}});
  };
  switch (f->type()) {
    case FD::TYPE_INT32: return varint("static_cast<std::int32_t>(t_)");
    case FD::TYPE_INT64: return varint("static_cast<std::int64_t>(t_)");
    case FD::TYPE_UINT32: return varint("static_cast<std::uint32_t>(t_)");
    case FD::TYPE_UINT64: return varint("t_");
    case FD::TYPE_SINT32: return varint("::kova_wire::unzigzag32(static_cast<std::uint32_t>(t_))");
    case FD::TYPE_SINT64: return varint("::kova_wire::unzigzag64(t_)");
    case FD::TYPE_BOOL: return varint("t_ != 0");
    case FD::TYPE_ENUM: return varint("static_cast<" + cpp_scalar(f) + ">(static_cast<std::int32_t>(t_))");
    case FD::TYPE_FIXED32:
      return S("if (!d.fixed32($end$, $lhs$)) return $fail$;", {{"end", end}, {"fail", fail}, {"lhs", lhs}});
    case FD::TYPE_FIXED64:
      return S("if (!d.fixed64($end$, $lhs$)) return $fail$;", {{"end", end}, {"fail", fail}, {"lhs", lhs}});
    case FD::TYPE_SFIXED32:
      return S("{ std::uint32_t t_; if (!d.fixed32($end$, t_)) return $fail$; $lhs$ = static_cast<std::int32_t>(t_); }",
               {{"end", end}, {"fail", fail}, {"lhs", lhs}});
    case FD::TYPE_SFIXED64:
      return S("{ std::uint64_t t_; if (!d.fixed64($end$, t_)) return $fail$; $lhs$ = static_cast<std::int64_t>(t_); }",
               {{"end", end}, {"fail", fail}, {"lhs", lhs}});
    case FD::TYPE_FLOAT:
      return S("if (!d.float32($end$, $lhs$)) return $fail$;", {{"end", end}, {"fail", fail}, {"lhs", lhs}});
    case FD::TYPE_DOUBLE:
      return S("if (!d.float64($end$, $lhs$)) return $fail$;", {{"end", end}, {"fail", fail}, {"lhs", lhs}});
    case FD::TYPE_STRING:
      return S("if (!d.string($end$, $lhs$)) return $fail$;", {{"end", end}, {"fail", fail}, {"lhs", lhs}});
    case FD::TYPE_BYTES:
      return S("if (!d.bytes($end$, $lhs$)) return $fail$;", {{"end", end}, {"fail", fail}, {"lhs", lhs}});
    default: return "";
  }
}

// Whether a singular field outside a oneof holding `v` is written.
std::string written_expr(const FD* f, const std::string& v) {
  switch (f->type()) {
    case FD::TYPE_BOOL: return v;
    case FD::TYPE_ENUM: return "static_cast<std::int32_t>(" + v + ") != 0";
    case FD::TYPE_FLOAT: return "::kova_wire::float_written(" + v + ", profile)";
    case FD::TYPE_DOUBLE: return "::kova_wire::double_written(" + v + ", profile)";
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES: return "!" + v + ".empty()";
    default: return v + " != 0";
  }
}

// Whether a map key or value is left out of its entry in the strict profile.
std::string empty_expr(const FD* f, const std::string& v) {
  switch (f->type()) {
    case FD::TYPE_BOOL: return "!" + v;
    case FD::TYPE_ENUM: return "static_cast<std::int32_t>(" + v + ") == 0";
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES: return v + ".empty()";
    default: return v + " == 0";
  }
}

// Whether the text rendering shows a singular field: as encoding would,
// whatever the profile.
std::string shown_expr(const FD* f, const std::string& v) {
  if (f->type() == FD::TYPE_FLOAT) return "::kova_wire::float_bits_nonzero(" + v + ")";
  if (f->type() == FD::TYPE_DOUBLE) return "::kova_wire::double_bits_nonzero(" + v + ")";
  return written_expr(f, v);
}

std::string hash_stmt(const FD* f, const std::string& v) {
  switch (f->type()) {
    case FD::TYPE_INT32:
    case FD::TYPE_INT64:
    case FD::TYPE_SINT32:
    case FD::TYPE_SINT64:
    case FD::TYPE_SFIXED32:
    case FD::TYPE_SFIXED64: return "h.add_i64(" + v + ");";
    case FD::TYPE_UINT32:
    case FD::TYPE_UINT64:
    case FD::TYPE_FIXED32:
    case FD::TYPE_FIXED64: return "h.add_u64(" + v + ");";
    case FD::TYPE_BOOL: return "h.add_bool(" + v + ");";
    case FD::TYPE_FLOAT: return "h.add_float(" + v + ");";
    case FD::TYPE_DOUBLE: return "h.add_double(" + v + ");";
    case FD::TYPE_ENUM: return "h.add_i64(static_cast<std::int32_t>(" + v + "));";
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES: return "h.add_bytes(" + v + ");";
    case FD::TYPE_MESSAGE: return v + ".hash_into(h);";
    default: return "";
  }
}

std::string text_stmt(const FD* f, const std::string& name, const std::string& v) {
  const std::string n = quoted(name);
  switch (f->type()) {
    case FD::TYPE_INT32:
    case FD::TYPE_INT64:
    case FD::TYPE_SINT32:
    case FD::TYPE_SINT64:
    case FD::TYPE_SFIXED32:
    case FD::TYPE_SFIXED64: return "w.i64(" + n + ", " + v + ");";
    case FD::TYPE_UINT32:
    case FD::TYPE_UINT64:
    case FD::TYPE_FIXED32:
    case FD::TYPE_FIXED64: return "w.u64(" + n + ", " + v + ");";
    case FD::TYPE_BOOL: return "w.boolean(" + n + ", " + v + ");";
    case FD::TYPE_FLOAT: return "w.f32(" + n + ", " + v + ");";
    case FD::TYPE_DOUBLE: return "w.f64(" + n + ", " + v + ");";
    case FD::TYPE_ENUM:
      return "w.enumeration(" + n + ", ::kova_wire::enum_name(" + v + "), static_cast<std::int32_t>(" + v + "));";
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES: return "w.str(" + n + ", " + v + ");";
    case FD::TYPE_MESSAGE: return "w.open(" + n + "); " + v + ".render_text(w); w.close();";
    default: return "";
  }
}

// ---- fields --------------------------------------------------------------

enum class Cat { Scalar, Message, Packed, Repeated, RepeatedMessage, Map, OneofScalar, OneofMessage };

struct Field {
  const FD* d;
  Cat cat;
  std::string name;   // accessor base name (keywords get '_')
  std::string proto;  // proto name
  std::string fail;   // the failure expression naming message and field
  std::string cpp;    // element / value type
  int oneof = -1;     // index into Msg::oneofs
  int alt = 0;        // variant alternative (1-based)
  bool redact = false;
  const FD* key = nullptr;  // map entries
  const FD* value = nullptr;
};

struct Oneof {
  const pb::OneofDescriptor* d;
  std::string name;       // snake case, as written
  std::string type;       // variant type name (UpperCamel)
  std::string case_type;  // case enum name
  std::vector<int> members;  // indexes into fields, in number order
  bool contiguous = true;    // no other field numbered between its members
};

struct Msg {
  const pb::Descriptor* d;
  std::string name;
  bool shared = false;
  bool opaque_text = false;  // to_text() gives the full name only
  std::vector<Field> fields;  // by number
  std::vector<Oneof> oneofs;
};

class Generator final : public pb::compiler::CodeGenerator {
 public:
  std::uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

  // The parameter (`--kova_opt=parts=N`) may ask for the source in N files,
  // so that a long schema compiles as N jobs: `x.kova.cpp` (with the enum
  // tables and the registration) and `x.kova.part2.cpp` to `x.kova.partN.cpp`,
  // every one written even when it holds no message.
  bool Generate(const pb::FileDescriptor* file, const std::string& parameter,
                pb::compiler::GeneratorContext* context, std::string* error) const override {
    if (file->name() == kOptionsFile) return true;  // declares options only
    std::size_t parts = 1;
    if (!parameter.empty()) {
      constexpr std::string_view kParts = "parts=";
      const std::string_view p(parameter);
      const std::string_view n = p.substr(std::min(p.size(), kParts.size()));
      const bool digits = !n.empty() && n.size() <= 2 &&
                          std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!p.starts_with(kParts) || !digits || std::stoi(std::string(n)) < 1) {
        return refuse(error, "unknown parameter \"" + parameter + "\" (expected parts=N, N from 1 to 99)");
      }
      parts = static_cast<std::size_t>(std::stoi(std::string(n)));
    }
    std::vector<Msg> msgs;
    if (!check_and_collect(file, msgs, error)) return false;
    write(context, stem(file->name()) + ".kova.fwd.hpp", fwd_header(file, msgs));
    write(context, stem(file->name()) + ".kova.hpp", header(file, msgs));
    const std::vector<std::string> chunks = split_sources(msgs, parts);
    write(context, stem(file->name()) + ".kova.cpp", source(file, msgs, chunks.front()));
    for (std::size_t k = 1; k < chunks.size(); ++k) {
      write(context, stem(file->name()) + ".kova.part" + std::to_string(k + 1) + ".cpp",
            source_part(file, chunks[k]));
    }
    return true;
  }

 private:
  static void write(pb::compiler::GeneratorContext* context, const std::string& name, const std::string& content) {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(name));
    void* data;
    int size;
    std::size_t done = 0;
    while (done < content.size() && out->Next(&data, &size)) {
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), content.size() - done);
      std::memcpy(data, content.data() + done, n);
      done += n;
      if (n < static_cast<std::size_t>(size)) out->BackUp(size - static_cast<int>(n));
    }
  }

  static bool refuse(std::string* error, const std::string& what) {
    *error = what;
    return false;
  }

  static bool check_and_collect(const pb::FileDescriptor* file, std::vector<Msg>& msgs, std::string* error) {
    const std::string where = file->name() + ": ";
    if (file->syntax() != pb::FileDescriptor::SYNTAX_PROTO3)
      return refuse(error, where + "proto2 is not supported (only proto3)");
    if (file->extension_count() > 0) return refuse(error, where + "extensions are not supported");
    if (file->service_count() > 0) return refuse(error, where + "services are not supported");
    if (file->package().empty()) return refuse(error, where + "a package is required");
    for (int i = 0; i < file->message_type_count(); ++i) {
      const pb::Descriptor* d = file->message_type(i);
      const std::string mw = where + d->full_name() + ": ";
      if (d->enum_type_count() > 0) return refuse(error, mw + "nested enumerations are not supported");
      if (d->extension_count() > 0 || d->extension_range_count() > 0)
        return refuse(error, mw + "extensions are not supported");
      for (int j = 0; j < d->nested_type_count(); ++j) {
        if (!d->nested_type(j)->options().map_entry()) return refuse(error, mw + "nested messages are not supported");
      }
      Msg m;
      m.d = d;
      m.name = d->name();
      m.shared = option_flag(d->options(), kSharedStorageOption);
      m.opaque_text = option_flag(file->options(), kOpaqueTextOption);
      std::vector<const FD*> fds;
      for (int j = 0; j < d->field_count(); ++j) fds.push_back(d->field(j));
      std::sort(fds.begin(), fds.end(), [](const FD* a, const FD* b) { return a->number() < b->number(); });
      std::set<std::string> names;
      for (const FD* f : fds) {
        const std::string fw = mw + f->name() + ": ";
        if (f->type() == FD::TYPE_GROUP) return refuse(error, fw + "groups are not supported");
        if (f->has_optional_keyword()) return refuse(error, fw + "proto3 optional is not supported");
        if (f->is_packable() && !f->is_packed()) return refuse(error, fw + "[packed = false] is not supported");
        Field x;
        x.d = f;
        x.proto = f->name();
        x.name = safe(f->name());
        // A oneof member is named by its oneof in decode errors.
        x.fail = f->real_containing_oneof()
                     ? "d.fail_at(kFullName, \"" + f->name() + "\", \"" + f->real_containing_oneof()->name() + "\")"
                     : "d.fail_at(kFullName, \"" + f->name() + "\")";
        x.redact = option_flag(f->options(), kRedactOption);
        x.cpp = cpp_scalar(f);
        if (f->is_map()) {
          x.cat = Cat::Map;
          x.key = f->message_type()->map_key();
          x.value = f->message_type()->map_value();
          if (x.value->type() == FD::TYPE_MESSAGE) return refuse(error, fw + "maps with message values are not supported");
          x.cpp = "std::map<" + cpp_scalar(x.key) + ", " + cpp_scalar(x.value) + ">";
        } else if (f->is_repeated()) {
          x.cat = f->type() == FD::TYPE_MESSAGE ? Cat::RepeatedMessage : is_string(f) ? Cat::Repeated : Cat::Packed;
        } else if (f->real_containing_oneof()) {
          x.cat = f->type() == FD::TYPE_MESSAGE ? Cat::OneofMessage : Cat::OneofScalar;
        } else {
          x.cat = f->type() == FD::TYPE_MESSAGE ? Cat::Message : Cat::Scalar;
        }
        for (const std::string& acc : {x.name, "set_" + x.name, "mutable_" + x.name, "has_" + x.name,
                                       "clear_" + x.name, "add_" + x.name, x.name + "_size"}) {
          if (reserved_members().count(acc)) return refuse(error, fw + "collides with the generated member " + acc);
          names.insert(acc);
        }
        m.fields.push_back(std::move(x));
      }
      for (int j = 0; j < d->oneof_decl_count(); ++j) {
        const pb::OneofDescriptor* o = d->oneof_decl(j);
        Oneof g;
        g.d = o;
        g.name = safe(o->name());
        g.type = upper_camel(o->name());
        g.case_type = g.type + "Case";
        if (names.count(g.name + "_case") || names.count("clear_" + g.name) || names.count(g.name))
          return refuse(error, mw + "oneof " + o->name() + " collides with a field accessor");
        for (std::size_t k = 0; k < m.fields.size(); ++k) {
          if (m.fields[k].d->real_containing_oneof() == o) {
            m.fields[k].oneof = static_cast<int>(m.oneofs.size());
            m.fields[k].alt = static_cast<int>(g.members.size()) + 1;
            g.members.push_back(static_cast<int>(k));
            if (m.fields[k].proto == "not_set") return refuse(error, mw + "a oneof member may not be named not_set");
          }
        }
        const int lo = m.fields[g.members.front()].d->number();
        const int hi = m.fields[g.members.back()].d->number();
        for (const Field& x : m.fields) {
          if (x.d->real_containing_oneof() != o && x.d->number() > lo && x.d->number() < hi) g.contiguous = false;
        }
        m.oneofs.push_back(std::move(g));
      }
      msgs.push_back(std::move(m));
    }
    order_by_dependencies(msgs);
    return true;
  }

  // Puts every message after the messages of its file that it holds, so that
  // each class is complete where another class embeds it (some compilers
  // define the implicit destructor, which needs the complete type, as soon as
  // the holder is complete). Cycles keep the declaration order.
  static void order_by_dependencies(std::vector<Msg>& msgs) {
    std::map<const pb::Descriptor*, std::size_t> index;
    for (std::size_t i = 0; i < msgs.size(); ++i) index[msgs[i].d] = i;
    std::vector<int> state(msgs.size(), 0);  // 0 new, 1 in progress, 2 placed
    std::vector<Msg> out;
    std::function<void(std::size_t)> visit = [&](std::size_t i) {
      if (state[i] != 0) return;
      state[i] = 1;
      for (const Field& x : msgs[i].fields) {
        if (x.d->type() != FD::TYPE_MESSAGE || x.cat == Cat::Map) continue;
        auto it = index.find(x.d->message_type());
        if (it != index.end() && it->second != i) visit(it->second);
      }
      state[i] = 2;
      out.push_back(std::move(msgs[i]));
    };
    for (std::size_t i = 0; i < msgs.size(); ++i) visit(i);
    msgs = std::move(out);
  }

  // ---- header --------------------------------------------------------------

  static std::string oneof_variant(const Msg& m, const Oneof& g) {
    std::string s = "std::variant<std::monostate";
    for (int k : g.members) {
      const Field& x = m.fields[k];
      s += ", ";
      s += x.cat == Cat::OneofMessage ? "::kova_wire::Box<" + x.cpp + ">" : x.cpp;
    }
    return s + ">";
  }

  // Declarations only: the enumerations (opaque, with their underlying type)
  // and the message classes, for code that passes values around by reference.
  static std::string fwd_header(const pb::FileDescriptor* file, const std::vector<Msg>& msgs) {
    std::string h;
    h += "// Generated by protoc-gen-kova from " + file->name() + ". Do not edit.\n";
    h += "#pragma once\n\n#include <cstdint>\n\n";
    const std::string ns = cpp_namespace(file->package());
    h += "namespace " + ns + " {\n\n";
    for (int i = 0; i < file->enum_type_count(); ++i) {
      h += "enum class " + file->enum_type(i)->name() + " : std::int32_t;\n";
    }
    for (const Msg& m : msgs) h += "class " + m.name + ";\n";
    h += "\n}  // namespace " + ns + "\n";
    return h;
  }

  static std::string header(const pb::FileDescriptor* file, const std::vector<Msg>& msgs) {
    std::string h;
    h += "// Generated by protoc-gen-kova from " + file->name() + ". Do not edit.\n";
    h += "#pragma once\n\n";
    // Only what the declarations need: the codec, the variants' operations
    // and the reference counting are the generated source's business.
    const auto any_field = [&](auto&& pred) {
      return std::any_of(msgs.begin(), msgs.end(),
                         [&](const Msg& m) { return std::any_of(m.fields.begin(), m.fields.end(), pred); });
    };
    h += "#include <cstddef>\n#include <cstdint>\n";
    if (any_field([](const Field& x) { return x.cat == Cat::Map; })) h += "#include <map>\n";
    h += "#include <memory>\n#include <string>\n#include <string_view>\n";
    if (any_field([](const Field& x) { return x.oneof >= 0; })) h += "#include <variant>\n";
    if (any_field([](const Field& x) { return x.cat == Cat::Packed || x.cat == Cat::Repeated || x.cat == Cat::RepeatedMessage; }))
      h += "#include <vector>\n";
    h += "\n#include \"kova_rt/expected.hpp\"\n#include \"kova_wire/message.hpp\"\n#include \"kova_wire/storage.hpp\"\n";
    h += "#include \"" + stem(file->name()) + ".kova.fwd.hpp\"\n";
    for (int i = 0; i < file->dependency_count(); ++i) {
      const std::string dep = file->dependency(i)->name();
      if (dep == kOptionsFile || dep.rfind("google/protobuf/", 0) == 0) continue;
      h += "#include \"" + stem(dep) + ".kova.hpp\"\n";
    }
    const std::string ns = cpp_namespace(file->package());
    h += "\nnamespace " + ns + " {\n\n";

    for (int i = 0; i < file->enum_type_count(); ++i) {
      const pb::EnumDescriptor* e = file->enum_type(i);
      h += comment(e, "") + "enum class " + e->name() + " : std::int32_t {\n";
      for (int j = 0; j < e->value_count(); ++j) {
        h += comment(e->value(j), "  ") + "  " + e->value(j)->name() + " = " + std::to_string(e->value(j)->number()) + ",\n";
      }
      h += "};\n\n";
    }
    h += "\n";
    for (const Msg& m : msgs) h += class_decl(m);
    h += "}  // namespace " + ns + "\n\n";

    if (file->enum_type_count() > 0) {
      h += "namespace kova_wire {\n";
      for (int i = 0; i < file->enum_type_count(); ++i) {
        h += "template <>\nstruct EnumTraits<" + qualified(file->enum_type(i)) +
             "> {\n  static const EnumNames& names();\n};\n";
      }
      h += "}  // namespace kova_wire\n\n";
    }
    if (!msgs.empty()) {
      h += "namespace std {\n";
      for (const Msg& m : msgs) {
        h += S("template <>\nstruct hash<$q$> {\n  std::size_t operator()(const $q$& m) const noexcept { return m.hash(); }\n};\n",
               {{"q", qualified(m.d)}});
      }
      h += "}  // namespace std\n\n";
    }
    h += "// Adds every message type of " + file->name() + " to `registry`.\n";
    h += "void kova_wire_register_file_" + mangle(stem(file->name())) + "(::kova_wire::TypeRegistry& registry);\n";
    return h;
  }

  static std::string class_decl(const Msg& m) {
    std::string c;
    c += comment(m.d, "");
    c += S("// $full$\nclass $M$ final : public ::kova_wire::Message {\n public:\n"
           "  static constexpr std::string_view kFullName = \"$full$\";\n\n",
           {{"M", m.name}, {"full", m.d->full_name()}});
    for (const Oneof& g : m.oneofs) {
      c += "  enum class " + g.case_type + " : std::uint32_t {\n    kNotSet = 0,\n";
      for (int k : g.members) {
        const Field& x = m.fields[k];
        c += "    k" + upper_camel(x.proto) + " = " + std::to_string(x.d->number()) + ",\n";
      }
      c += "  };\n";
      c += "  using " + g.type + " = " + oneof_variant(m, g) + ";\n\n";
    }
    c += S("  // Defined with the codec, so that users do not instantiate the field\n"
           "  // storage (oneof variants, boxes) in every file that holds a message.\n"
           "  $M$();\n  $M$(const $M$& o);\n  $M$($M$&& o) noexcept;\n"
           "  $M$& operator=(const $M$& o);\n  $M$& operator=($M$&& o) noexcept;\n  ~$M$() override;\n\n"
           "  static const $M$& default_instance();\n"
           "  static const ::kova_wire::MessageNames& names_table();\n\n",
           {{"M", m.name}});
    for (const Field& x : m.fields) {
      c += comment(x.d, "  ");
      switch (x.cat) {
        case Cat::Scalar:
          if (is_string(x.d)) {
            c += S("  const std::string& $n$() const;\n  void set_$n$(std::string v);\n  std::string* mutable_$n$();\n",
                   {{"n", x.name}});
          } else {
            c += S("  $T$ $n$() const;\n  void set_$n$($T$ v);\n", {{"n", x.name}, {"T", x.cpp}});
          }
          break;
        case Cat::Message:
          c += S("  bool has_$n$() const;\n  const $T$& $n$() const;\n  $T$* mutable_$n$();\n"
                 "  void set_$n$($T$ v);\n  void clear_$n$();\n",
                 {{"n", x.name}, {"T", x.cpp}});
          break;
        case Cat::Packed:
        case Cat::Repeated:
        case Cat::RepeatedMessage:
          c += S("  const std::vector<$T$>& $n$() const;\n  std::vector<$T$>* mutable_$n$();\n"
                 "  void set_$n$(std::vector<$T$> v);\n  void add_$n$($T$ v);\n  std::size_t $n$_size() const;\n",
                 {{"n", x.name}, {"T", x.cpp}});
          break;
        case Cat::Map:
          c += S("  const $T$& $n$() const;\n  $T$* mutable_$n$();\n  void set_$n$($T$ v);\n",
                 {{"n", x.name}, {"T", x.cpp}});
          break;
        case Cat::OneofScalar:
          if (is_string(x.d)) {
            c += S("  bool has_$n$() const;\n  const std::string& $n$() const;\n  void set_$n$(std::string v);\n"
                   "  std::string* mutable_$n$();\n",
                   {{"n", x.name}});
          } else {
            c += S("  bool has_$n$() const;\n  $T$ $n$() const;\n  void set_$n$($T$ v);\n",
                   {{"n", x.name}, {"T", x.cpp}});
          }
          break;
        case Cat::OneofMessage:
          c += S("  bool has_$n$() const;\n  const $T$& $n$() const;\n  $T$* mutable_$n$();\n  void set_$n$($T$ v);\n",
                 {{"n", x.name}, {"T", x.cpp}});
          break;
      }
    }
    for (const Oneof& g : m.oneofs) {
      c += S("  $C$ $o$_case() const;\n  const $V$& $o$() const;\n  $V$* mutable_$o$();\n  void set_$o$($V$ v);\n"
             "  void clear_$o$();\n",
             {{"C", g.case_type}, {"o", g.name}, {"V", g.type}});
    }
    c += S(R"(
  const std::string& unknown_fields() const;
  void set_unknown_fields(std::string v);
  std::string* mutable_unknown_fields();

  [[nodiscard]] static std::expected<$M$, ::kova_wire::DecodeError> decode(std::string_view bytes, ::kova_wire::Profile profile);
  [[nodiscard]] std::expected<void, ::kova_wire::DecodeError> merge(std::string_view bytes, ::kova_wire::Profile profile) final;
  using ::kova_wire::Message::encode;
  void encode_to(std::string& out, ::kova_wire::Profile profile) const final;
  std::size_t encoded_size(::kova_wire::Profile profile) const final;
  std::size_t hash() const final;
  void hash_into(::kova_wire::Hasher& h) const final;
  void render_text(::kova_wire::TextWriter& w) const final;$opaque$
  std::unique_ptr<::kova_wire::Message> clone() const final;
  std::string_view full_name() const final;
  const ::kova_wire::MessageNames& message_names() const final;
  friend bool operator==(const $M$& a, const $M$& b);

  // For the generated code of other messages and the codec runtime: the size
  // pass records nested sizes in `sizes`, the write pass reads them back.
  std::size_t size_(::kova_wire::NestedSizes& sizes, ::kova_wire::Profile profile) const;
  std::uint8_t* write_(std::uint8_t* p, ::kova_wire::NestedSizes& sizes, ::kova_wire::Profile profile) const;
  bool merge_fields_(::kova_wire::Decoder& d, const std::uint8_t* end);
  bool fields_equal_(const $M$& o) const;

 protected:
  bool equals_same_type(const ::kova_wire::Message& other) const final;

 private:
  struct Fields;
  // The fields to read and to change; defined with the codec.
  const Fields& f() const;
  Fields& mf();
  struct Fields {
)",
           {{"M", m.name},
            {"opaque", m.opaque_text ? "\n  // The type name alone: no field value reaches a diagnostic.\n"
                                       "  std::string to_text() const final;"
                                     : ""}});
    for (const Field& x : m.fields) {
      switch (x.cat) {
        case Cat::Scalar:
          c += "    " + x.cpp + " " + x.name + (is_string(x.d) ? "" : "{}") + ";\n";
          break;
        case Cat::Message: c += "    ::kova_wire::Box<" + x.cpp + "> " + x.name + ";\n"; break;
        case Cat::Packed:
        case Cat::Repeated:
        case Cat::RepeatedMessage: c += "    std::vector<" + x.cpp + "> " + x.name + ";\n"; break;
        case Cat::Map: c += "    " + x.cpp + " " + x.name + ";\n"; break;
        default: break;
      }
    }
    for (const Oneof& g : m.oneofs) c += "    ::kova_wire::Oneof<" + g.type + "> " + g.name + ";\n";
    c += "  };\n";
    if (m.shared) {
      c += "  // Shared between copies until one changes.\n"
           "  ::kova_wire::Cow<Fields> f_;\n";
    } else {
      c += "  Fields f_;\n";
    }
    c += "  std::string unknown_;\n};\n\n";
    return c;
  }

  static std::string accessors(const Msg& m) {
    std::string c;
    for (const Field& x : m.fields) {
      std::string o_name;
      std::string alt = std::to_string(x.alt);
      if (x.oneof >= 0) o_name = m.oneofs[static_cast<std::size_t>(x.oneof)].name + ".get()";
      const std::initializer_list<std::pair<std::string_view, std::string>> v = {
          {"M", m.name}, {"n", x.name}, {"T", x.cpp}, {"o", o_name}, {"I", alt}};
      switch (x.cat) {
        case Cat::Scalar:
          if (is_string(x.d)) {
            c += S("inline const std::string& $M$::$n$() const { return f().$n$; }\n"
                   "inline void $M$::set_$n$(std::string v) { mf().$n$ = std::move(v); }\n"
                   "inline std::string* $M$::mutable_$n$() { return &mf().$n$; }\n",
                   v);
          } else {
            c += S("inline $T$ $M$::$n$() const { return f().$n$; }\n"
                   "inline void $M$::set_$n$($T$ v) { mf().$n$ = v; }\n",
                   v);
          }
          break;
        case Cat::Message:
          c += S("inline bool $M$::has_$n$() const { return f().$n$.has(); }\n"
                 "inline const $T$& $M$::$n$() const {\n"
                 "  const $T$* p = f().$n$.get();\n  return p ? *p : $T$::default_instance();\n}\n"
                 "inline $T$* $M$::mutable_$n$() { return &mf().$n$.mutate(); }\n"
                 "inline void $M$::set_$n$($T$ v) { mf().$n$.set(std::move(v)); }\n"
                 "inline void $M$::clear_$n$() { mf().$n$.reset(); }\n",
                 v);
          break;
        case Cat::Packed:
        case Cat::Repeated:
        case Cat::RepeatedMessage:
          c += S("inline const std::vector<$T$>& $M$::$n$() const { return f().$n$; }\n"
                 "inline std::vector<$T$>* $M$::mutable_$n$() { return &mf().$n$; }\n"
                 "inline void $M$::set_$n$(std::vector<$T$> v) { mf().$n$ = std::move(v); }\n"
                 "inline void $M$::add_$n$($T$ v) { mf().$n$.push_back(std::move(v)); }\n"
                 "inline std::size_t $M$::$n$_size() const { return f().$n$.size(); }\n",
                 v);
          break;
        case Cat::Map:
          c += S("inline const $T$& $M$::$n$() const { return f().$n$; }\n"
                 "inline $T$* $M$::mutable_$n$() { return &mf().$n$; }\n"
                 "inline void $M$::set_$n$($T$ v) { mf().$n$ = std::move(v); }\n",
                 v);
          break;
        case Cat::OneofScalar:
          c += S("inline bool $M$::has_$n$() const { return f().$o$.index() == $I$; }\n", v);
          if (is_string(x.d)) {
            c += S("inline const std::string& $M$::$n$() const {\n"
                   "  const auto* p = std::get_if<$I$>(&f().$o$);\n  return p ? *p : ::kova_wire::empty_string();\n}\n"
                   "inline void $M$::set_$n$(std::string v) { mf().$o$.emplace<$I$>(std::move(v)); }\n"
                   "inline std::string* $M$::mutable_$n$() {\n  auto& o = mf().$o$;\n"
                   "  if (o.index() != $I$) o.emplace<$I$>();\n  return &std::get<$I$>(o);\n}\n",
                   v);
          } else {
            c += S("inline $T$ $M$::$n$() const {\n"
                   "  const auto* p = std::get_if<$I$>(&f().$o$);\n  return p ? *p : $T${};\n}\n"
                   "inline void $M$::set_$n$($T$ v) { mf().$o$.emplace<$I$>(v); }\n",
                   v);
          }
          break;
        case Cat::OneofMessage:
          c += S("inline bool $M$::has_$n$() const { return f().$o$.index() == $I$; }\n"
                 "inline const $T$& $M$::$n$() const {\n"
                 "  const auto* p = std::get_if<$I$>(&f().$o$);\n"
                 "  return p && p->has() ? **p : $T$::default_instance();\n}\n"
                 "inline $T$* $M$::mutable_$n$() {\n  auto& o = mf().$o$;\n"
                 "  if (o.index() != $I$) o.emplace<$I$>(::kova_wire::Box<$T$>::make());\n"
                 "  return &std::get<$I$>(o).mutate();\n}\n"
                 "inline void $M$::set_$n$($T$ v) { mf().$o$.emplace<$I$>(::kova_wire::Box<$T$>(std::move(v))); }\n",
                 v);
          break;
      }
    }
    for (const Oneof& g : m.oneofs) {
      const std::initializer_list<std::pair<std::string_view, std::string>> v = {
          {"M", m.name}, {"o", g.name}, {"s", g.name + ".get()"}, {"C", g.case_type}, {"V", g.type}};
      c += S("inline $M$::$C$ $M$::$o$_case() const {\n  switch (f().$s$.index()) {\n", v);
      for (int k : g.members) {
        const Field& x = m.fields[static_cast<std::size_t>(k)];
        c += S("    case $I$: return $C$::k$U$;\n",
               {{"I", std::to_string(x.alt)}, {"C", g.case_type}, {"U", upper_camel(x.proto)}});
      }
      c += S("    default: return $C$::kNotSet;\n  }\n}\n"
             "inline const $M$::$V$& $M$::$o$() const { return f().$s$; }\n"
             "inline $M$::$V$* $M$::mutable_$o$() { return &mf().$s$; }\n"
             "inline void $M$::set_$o$($V$ v) { mf().$s$ = std::move(v); }\n"
             "inline void $M$::clear_$o$() { mf().$s$.emplace<0>(); }\n",
             v);
    }
    c += "\n";
    return c;
  }

  // ---- source --------------------------------------------------------------

  // The messages' code in `parts` runs of consecutive messages of about equal
  // length (a message is never cut).
  static std::vector<std::string> split_sources(const std::vector<Msg>& msgs, std::size_t parts) {
    std::vector<std::string> bodies;
    std::size_t total = 0;
    for (const Msg& m : msgs) {
      bodies.push_back(message_source(m));
      total += bodies.back().size();
    }
    std::vector<std::string> chunks(parts);
    std::size_t done = 0;
    std::size_t k = 0;
    for (std::string& b : bodies) {
      // move on once this run has its share of everything before its end
      while (k + 1 < parts && done >= total * (k + 1) / parts) ++k;
      done += b.size();
      chunks[k] += std::move(b);
    }
    return chunks;
  }

  static std::string source_prologue(const pb::FileDescriptor* file) {
    std::string s;
    s += "// Generated by protoc-gen-kova from " + file->name() + ". Do not edit.\n";
    s += "#include \"" + stem(file->name()) + ".kova.hpp\"\n\n#include \"kova_wire/codec.hpp\"\n\n";
    return s;
  }

  static std::string source_part(const pb::FileDescriptor* file, const std::string& messages) {
    std::string s = source_prologue(file);
    s += "namespace " + cpp_namespace(file->package()) + " {\n\n";
    s += messages;
    s += "}  // namespace " + cpp_namespace(file->package()) + "\n";
    return s;
  }

  static std::string source(const pb::FileDescriptor* file, const std::vector<Msg>& msgs,
                            const std::string& messages) {
    std::string s = source_prologue(file);
    s += "namespace " + cpp_namespace(file->package()) + " {\n\n";
    s += messages;
    s += "}  // namespace " + cpp_namespace(file->package()) + "\n\n";

    if (file->enum_type_count() > 0) {
      s += "namespace kova_wire {\n\n";
      for (int i = 0; i < file->enum_type_count(); ++i) {
        const pb::EnumDescriptor* e = file->enum_type(i);
        std::vector<const pb::EnumValueDescriptor*> declared;
        for (int j = 0; j < e->value_count(); ++j) declared.push_back(e->value(j));
        std::vector<const pb::EnumValueDescriptor*> numbered = declared;
        std::stable_sort(numbered.begin(), numbered.end(),
                         [](const auto* a, const auto* b) { return a->number() < b->number(); });
        const auto rows = [](const std::vector<const pb::EnumValueDescriptor*>& values) {
          std::string r;
          for (const auto* v : values) r += "      {" + std::to_string(v->number()) + ", \"" + v->name() + "\"},\n";
          return r;
        };
        s += "const EnumNames& EnumTraits<" + qualified(e) + ">::names() {\n";
        s += "  static constexpr EnumValueName kDeclared[] = {\n" + rows(declared) + "  };\n";
        s += "  static constexpr EnumValueName kByNumber[] = {\n" + rows(numbered) + "  };\n";
        s += "  static constexpr EnumNames kNames{\"" + e->full_name() + "\", kDeclared, kByNumber};\n  return kNames;\n}\n\n";
      }
      s += "}  // namespace kova_wire\n\n";
    }
    s += "void kova_wire_register_file_" + mangle(stem(file->name())) + "(::kova_wire::TypeRegistry& registry) {\n";
    if (msgs.empty()) s += "  (void)registry;\n";
    for (const Msg& m : msgs) {
      s += "  registry.add(" + qualified(m.d) + "::kFullName, &::kova_wire::make_message<" + qualified(m.d) + ">);\n";
    }
    s += "}\n";
    return s;
  }

  // Size contribution of one field (statement adding to `n`).
  static std::string size_code(const Msg& m, const Field& x) {
    const std::uint32_t number = static_cast<std::uint32_t>(x.d->number());
    const std::string v = "x." + x.name;
    const std::string ts = std::to_string(tag_size(number << 3));
    switch (x.cat) {
      case Cat::Scalar:
        return S("  if ($w$) n += $ts$ + $sz$;\n", {{"w", written_expr(x.d, v)}, {"ts", ts}, {"sz", size_expr(x.d, v)}});
      case Cat::Message:
        return S("  if ($v$.has()) n += $ts$ + ::kova_wire::len_size(sizes.size_of(*$v$, profile));\n",
                 {{"v", v}, {"ts", ts}});
      case Cat::Packed:
        if (is_fixed(x.d->type()) || x.d->type() == FD::TYPE_BOOL) {
          return S("  if (!$v$.empty()) n += $ts$ + ::kova_wire::len_size($v$.size() * $sz$);\n",
                   {{"v", v}, {"ts", ts}, {"sz", size_expr(x.d, "e")}});
        }
        return S("  if (!$v$.empty()) {\n    std::size_t b = 0;\n    for (const auto e : $v$) b += $sz$;\n"
                 "    n += $ts$ + ::kova_wire::len_size(b);\n  }\n",
                 {{"v", v}, {"ts", ts}, {"sz", size_expr(x.d, "e")}});
      case Cat::Repeated:
        return S("  for (const auto& e : $v$) n += $ts$ + ::kova_wire::len_size(e.size());\n", {{"v", v}, {"ts", ts}});
      case Cat::RepeatedMessage:
        return S("  for (const auto& e : $v$) n += $ts$ + ::kova_wire::len_size(sizes.size_of(e, profile));\n",
                 {{"v", v}, {"ts", ts}});
      case Cat::Map:
        return S("  for (const auto& [k, val] : $v$) n += $ts$ + ::kova_wire::len_size($entry$);\n",
                 {{"v", v}, {"ts", ts}, {"entry", entry_size_expr(x)}});
      default: (void)m; return "";
    }
  }

  static std::string entry_size_expr(const Field& x) {
    return S("(profile == ::kova_wire::Profile::Strict && ($ke$) ? 0 : 1 + $ks$) + "
             "(profile == ::kova_wire::Profile::Strict && ($ve$) ? 0 : 1 + $vs$)",
             {{"ke", empty_expr(x.key, "k")},
              {"ks", size_expr(x.key, "k")},
              {"ve", empty_expr(x.value, "val")},
              {"vs", size_expr(x.value, "val")}});
  }

  static std::string write_code(const Field& x) {
    const std::uint32_t number = static_cast<std::uint32_t>(x.d->number());
    const std::string v = "x." + x.name;
    const std::uint32_t tag = (number << 3) | wire_type(x.d->type());
    const std::string tag2 = tag_bytes_code((number << 3) | 2);
    switch (x.cat) {
      case Cat::Scalar:
        return S("  if ($w$) { $tag$$wr$ }\n",
                 {{"w", written_expr(x.d, v)}, {"tag", tag_bytes_code(tag)}, {"wr", write_stmt(x.d, v)}});
      case Cat::Message:
        return S("  if ($v$.has()) {\n    $tag$p = ::kova_wire::put_varint(p, sizes.next());\n"
                 "    p = (*$v$).write_(p, sizes, profile);\n  }\n",
                 {{"v", v}, {"tag", tag2}});
      case Cat::Packed:
        if (is_fixed(x.d->type()) || x.d->type() == FD::TYPE_BOOL) {
          return S("  if (!$v$.empty()) {\n    $tag$p = ::kova_wire::put_varint(p, $v$.size() * $sz$);\n"
                   "    for (const auto e : $v$) { $wr$ }\n  }\n",
                   {{"v", v}, {"tag", tag2}, {"sz", size_expr(x.d, "e")}, {"wr", write_stmt(x.d, "e")}});
        }
        return S("  if (!$v$.empty()) {\n    std::size_t b = 0;\n    for (const auto e : $v$) b += $sz$;\n"
                 "    $tag$p = ::kova_wire::put_varint(p, b);\n    for (const auto e : $v$) { $wr$ }\n  }\n",
                 {{"v", v}, {"tag", tag2}, {"sz", size_expr(x.d, "e")}, {"wr", write_stmt(x.d, "e")}});
      case Cat::Repeated:
        return S("  for (const auto& e : $v$) { $tag$p = ::kova_wire::put_bytes(p, e); }\n", {{"v", v}, {"tag", tag2}});
      case Cat::RepeatedMessage:
        return S("  for (const auto& e : $v$) {\n    $tag$p = ::kova_wire::put_varint(p, sizes.next());\n"
                 "    p = e.write_(p, sizes, profile);\n  }\n",
                 {{"v", v}, {"tag", tag2}});
      case Cat::Map: {
        const std::uint32_t ktag = (1u << 3) | wire_type(x.key->type());
        const std::uint32_t vtag = (2u << 3) | wire_type(x.value->type());
        return S("  for (const auto& [k, val] : $v$) {\n    $tag$p = ::kova_wire::put_varint(p, $entry$);\n"
                 "    if (!(profile == ::kova_wire::Profile::Strict && ($ke$))) { *p++ = $kt$; $kw$ }\n"
                 "    if (!(profile == ::kova_wire::Profile::Strict && ($ve$))) { *p++ = $vt$; $vw$ }\n  }\n",
                 {{"v", v},
                  {"tag", tag2},
                  {"entry", entry_size_expr(x)},
                  {"ke", empty_expr(x.key, "k")},
                  {"kt", std::to_string(ktag)},
                  {"kw", write_stmt(x.key, "k")},
                  {"ve", empty_expr(x.value, "val")},
                  {"vt", std::to_string(vtag)},
                  {"vw", write_stmt(x.value, "val")}});
      }
      default: return "";
    }
  }

  // Decode cases (inside `switch (tag)`) for one field.
  static std::string decode_cases(const Field& x) {
    const std::uint32_t number = static_cast<std::uint32_t>(x.d->number());
    const std::string v = "x." + x.name;
    const std::uint32_t tag = (number << 3) | wire_type(x.d->type());
    const std::uint32_t tag2 = (number << 3) | 2;
    std::string c;
    switch (x.cat) {
      case Cat::Scalar:
        c += S("      case $t$: $rd$ continue;\n", {{"t", std::to_string(tag)}, {"rd", read_stmt(x.d, v, "end", x.fail)}});
        break;
      case Cat::Message:
        c += S("      case $t$: {\n        const std::uint8_t* sub;\n        if (!d.enter(end, sub)) return $fail$;\n"
               "        if (!$v$.mutate().merge_fields_(d, sub)) return $fail$;\n        d.leave();\n        continue;\n      }\n",
               {{"t", std::to_string(tag2)}, {"fail", x.fail}, {"v", v}});
        break;
      case Cat::Packed: {
        c += S("      case $t$: { $T$ e_{}; $rd$ $v$.push_back(e_); continue; }\n",
               {{"t", std::to_string(tag)}, {"T", x.cpp}, {"rd", read_stmt(x.d, "e_", "end", x.fail)}, {"v", v}});
        std::string reserve;
        std::string check;
        if (is_fixed(x.d->type())) {
          const std::string sz = size_expr(x.d, "");
          check = S("        if (n_ % $sz$ != 0) { d.fail(::kova_wire::DecodeErrorKind::Truncated); return $fail$; }\n"
                    "        $v$.reserve($v$.size() + n_ / $sz$);\n",
                    {{"sz", sz}, {"fail", x.fail}, {"v", v}});
        }
        c += S("      case $t$: {\n        std::size_t n_;\n        if (!d.length(end, n_)) return $fail$;\n$check$"
               "        const std::uint8_t* sub = d.p + n_;\n"
               "        while (d.p < sub) { $T$ e_{}; $rd$ $v$.push_back(e_); }\n        continue;\n      }\n",
               {{"t", std::to_string(tag2)},
                {"fail", x.fail},
                {"check", check},
                {"T", x.cpp},
                {"rd", read_stmt(x.d, "e_", "sub", x.fail)},
                {"v", v}});
        break;
      }
      case Cat::Repeated:
        c += S("      case $t$: { $v$.emplace_back(); $rd$ continue; }\n",
               {{"t", std::to_string(tag2)}, {"v", v}, {"rd", read_stmt(x.d, v + ".back()", "end", x.fail)}});
        break;
      case Cat::RepeatedMessage:
        // The first element's size on the wire estimates how many follow, so
        // a long list is not moved again and again as it grows; the estimate
        // never exceeds the elements that the remaining input could hold.
        c += S("      case $t$: {\n        const std::uint8_t* sub;\n        if (!d.enter(end, sub)) return $fail$;\n"
               "        if ($v$.empty()) $v$.reserve(static_cast<std::size_t>(end - start) / static_cast<std::size_t>(sub - start));\n"
               "        if (!$v$.emplace_back().merge_fields_(d, sub)) return $fail$;\n        d.leave();\n        continue;\n      }\n",
               {{"t", std::to_string(tag2)}, {"fail", x.fail}, {"v", v}});
        break;
      case Cat::Map: {
        const std::uint32_t ktag = (1u << 3) | wire_type(x.key->type());
        const std::uint32_t vtag = (2u << 3) | wire_type(x.value->type());
        c += S("      case $t$: {\n        const std::uint8_t* sub;\n        if (!d.enter(end, sub)) return $fail$;\n"
               "        $K$ k_{};\n        $V$ v_{};\n        while (d.p < sub) {\n          std::uint32_t t_;\n"
               "          if (!d.tag(sub, t_)) return $fail$;\n"
               "          if (t_ == $kt$) { $kr$ }\n"
               "          else if (t_ == $vt$) { $vr$ }\n"
               "          else if (d.profile == ::kova_wire::Profile::Strict && ((t_ >> 3) == 1 || (t_ >> 3) == 2) &&\n"
               "                   (t_ & 7) < 6 && (t_ & 7) != ::kova_wire::kEndGroup) {\n"
               "            d.fail(::kova_wire::DecodeErrorKind::WrongWireType);\n            return $fail$;\n          }\n"
               "          else if (!d.skip(sub, t_)) return $fail$;\n        }\n        d.leave();\n"
               "        $v$.insert_or_assign(std::move(k_), std::move(v_));\n        continue;\n      }\n",
               {{"t", std::to_string(tag2)},
                {"fail", x.fail},
                {"K", cpp_scalar(x.key)},
                {"V", cpp_scalar(x.value)},
                {"kt", std::to_string(ktag)},
                {"vt", std::to_string(vtag)},
                {"kr", read_stmt(x.key, "k_", "sub", x.fail)},
                {"vr", read_stmt(x.value, "v_", "sub", x.fail)},
                {"v", v}});
        break;
      }
      // A oneof member is set through its accessor, which is out of line:
      // every case of a wide oneof spelling out the variant's operations again
      // made the decoder of such a message the largest function of its file.
      case Cat::OneofScalar:
        c += S("      case $t$: { $T$ e_{}; $rd$ set_$n$(std::move(e_)); continue; }\n",
               {{"t", std::to_string(tag)}, {"T", x.cpp}, {"rd", read_stmt(x.d, "e_", "end", x.fail)}, {"n", x.name}});
        break;
      case Cat::OneofMessage:
        c += S("      case $t$: {\n        const std::uint8_t* sub;\n        if (!d.enter(end, sub)) return $fail$;\n"
               "        if (!mutable_$n$()->merge_fields_(d, sub)) return $fail$;\n"
               "        d.leave();\n        continue;\n      }\n",
               {{"t", std::to_string(tag2)}, {"fail", x.fail}, {"n", x.name}});
        break;
    }
    return c;
  }

  static std::string hash_code(const Field& x) {
    const std::string v = "x." + x.name;
    switch (x.cat) {
      case Cat::Scalar: return "  " + hash_stmt(x.d, v) + "\n";
      case Cat::Message:
        return S("  h.add_bool($v$.has());\n  if ($v$.has()) (*$v$).hash_into(h);\n", {{"v", v}});
      case Cat::Packed:
      case Cat::Repeated:
      case Cat::RepeatedMessage:
        return S("  h.add_u64($v$.size());\n  for (const auto& e : $v$) { $hs$ }\n", {{"v", v}, {"hs", hash_stmt(x.d, "e")}});
      case Cat::Map:
        return S("  h.add_u64($v$.size());\n  for (const auto& [k, val] : $v$) { $hk$ $hv$ }\n",
                 {{"v", v}, {"hk", hash_stmt(x.key, "k")}, {"hv", hash_stmt(x.value, "val")}});
      default: return "";
    }
  }

  static std::string text_code(const Field& x) {
    const std::string v = "x." + x.name;
    switch (x.cat) {
      case Cat::Scalar:
        return S("  if ($w$) { $ts$ }\n",
                 {{"w", shown_expr(x.d, v)},
                  {"ts", x.redact ? "w.redacted(\"" + x.proto + "\");" : text_stmt(x.d, x.proto, v)}});
      case Cat::Message:
        if (x.redact) return S("  if ($v$.has()) w.redacted(\"$p$\");\n", {{"v", v}, {"p", x.proto}});
        return S("  if ($v$.has()) { $ts$ }\n", {{"v", v}, {"ts", text_stmt(x.d, x.proto, "(*" + v + ")")}});
      case Cat::Packed:
      case Cat::Repeated:
      case Cat::RepeatedMessage:
        if (x.redact) return S("  if (!$v$.empty()) w.redacted(\"$p$\");\n", {{"v", v}, {"p", x.proto}});
        return S("  for (const auto& e : $v$) { $ts$ }\n", {{"v", v}, {"ts", text_stmt(x.d, x.proto, "e")}});
      case Cat::Map:
        if (x.redact) return S("  if (!$v$.empty()) w.redacted(\"$p$\");\n", {{"v", v}, {"p", x.proto}});
        return S("  for (const auto& [k, val] : $v$) {\n    w.open(\"$p$\");\n    $tk$\n    $tv$\n    w.close();\n  }\n",
                 {{"v", v}, {"p", x.proto}, {"tk", text_stmt(x.key, "key", "k")}, {"tv", text_stmt(x.value, "value", "val")}});
      default: return "";
    }
  }

  // One oneof member for one operation (`kind`: size, write, hash or text),
  // to run when it is the set member.
  static std::string member_body(const Oneof& g, const Field& x, const std::string& kind) {
    const std::string val = "std::get<" + std::to_string(x.alt) + ">(x." + g.name + ".get())";
    const std::string ts = std::to_string(tag_size(static_cast<std::uint32_t>(x.d->number()) << 3));
    if (x.cat == Cat::OneofMessage) {
      // An empty box (possible through set_<oneof>()) reads as the default message.
      const std::string mv = "(" + val + ".has() ? *" + val + " : " + x.cpp + "::default_instance())";
      if (kind == "size") return S("n += $ts$ + ::kova_wire::len_size(sizes.size_of($d$, profile));", {{"ts", ts}, {"d", mv}});
      if (kind == "write") {
        return S("{ $tag$p = ::kova_wire::put_varint(p, sizes.next()); p = $d$.write_(p, sizes, profile); }",
                 {{"d", mv}, {"tag", tag_bytes_code((static_cast<std::uint32_t>(x.d->number()) << 3) | 2)}});
      }
      if (kind == "hash") return hash_stmt(x.d, mv);
      return x.redact ? "w.redacted(\"" + x.proto + "\");" : text_stmt(x.d, x.proto, mv);
    }
    if (kind == "size") return S("n += $ts$ + $sz$;", {{"ts", ts}, {"sz", size_expr(x.d, val)}});
    if (kind == "write") {
      return tag_bytes_code((static_cast<std::uint32_t>(x.d->number()) << 3) | wire_type(x.d->type())) + write_stmt(x.d, val);
    }
    if (kind == "hash") return hash_stmt(x.d, val);
    return x.redact ? "w.redacted(\"" + x.proto + "\");" : text_stmt(x.d, x.proto, val);
  }

  // A whole oneof for one operation, as a switch on the set member.
  static std::string oneof_code(const Msg& m, const Oneof& g, const std::string& kind) {
    std::string c;
    if (kind == "hash") c += "  h.add_u64(x." + g.name + ".get().index());\n";
    c += "  switch (x." + g.name + ".get().index()) {\n";
    for (int k : g.members) {
      const Field& x = m.fields[static_cast<std::size_t>(k)];
      c += S("    case $I$: $b$ break;\n", {{"I", std::to_string(x.alt)}, {"b", member_body(g, x, kind)}});
    }
    c += "    default: break;\n  }\n";
    return c;
  }

  static std::string member_code(const Oneof& g, const Field& x, const std::string& kind) {
    return S("  if (x.$o$.index() == $I$) { $b$ }\n",
             {{"o", g.name + ".get()"}, {"I", std::to_string(x.alt)}, {"b", member_body(g, x, kind)}});
  }

  static std::string message_source(const Msg& m) {
    std::string s;
    const std::string M = m.name;
    // Names table.
    s += "namespace {\n\nconstexpr ::kova_wire::FieldName k" + M + "Fields[] = {\n";
    if (m.fields.empty()) s += "    {0, \"\", \"\", false},\n";
    for (const Field& x : m.fields) {
      s += S("    {$n$, \"$p$\", \"$j$\", $r$},\n", {{"n", std::to_string(x.d->number())},
                                                     {"p", x.proto},
                                                     {"j", x.d->json_name()},
                                                     {"r", x.redact ? "true" : "false"}});
    }
    s += "};\n";
    std::vector<std::pair<int, int>> ranges;
    for (int i = 0; i < m.d->reserved_range_count(); ++i) {
      ranges.emplace_back(m.d->reserved_range(i)->start, m.d->reserved_range(i)->end - 1);
    }
    if (!ranges.empty()) {
      s += "constexpr ::kova_wire::ReservedRange k" + M + "ReservedNumbers[] = {\n";
      for (auto [a, b] : ranges) s += "    {" + std::to_string(a) + ", " + std::to_string(b) + "},\n";
      s += "};\n";
    }
    if (m.d->reserved_name_count() > 0) {
      s += "constexpr std::string_view k" + M + "ReservedNames[] = {\n";
      for (int i = 0; i < m.d->reserved_name_count(); ++i) s += "    \"" + m.d->reserved_name(i) + "\",\n";
      s += "};\n";
    }
    // The proto name of a declared field number, for the unusual path.
    s += "\nconst char* " + M + "_field_name(std::uint32_t number) {\n  switch (number) {\n";
    for (const Field& x : m.fields) s += "    case " + std::to_string(x.d->number()) + ": return \"" + x.proto + "\";\n";
    s += "    default: return nullptr;\n  }\n}\n";
    // And the oneof a declared field number belongs to, when it has oneofs.
    if (!m.oneofs.empty()) {
      s += "\nconst char* " + M + "_field_oneof(std::uint32_t number) {\n  switch (number) {\n";
      for (const Field& x : m.fields) {
        if (x.oneof < 0) continue;
        s += "    case " + std::to_string(x.d->number()) + ": return \"" +
             m.oneofs[static_cast<std::size_t>(x.oneof)].d->name() + "\";\n";
      }
      s += "    default: return nullptr;\n  }\n}\n";
    }
    s += "\n}  // namespace\n\n";

    s += S("const ::kova_wire::MessageNames& $M$::names_table() {\n"
           "  static constexpr ::kova_wire::MessageNames kNames{\n      kFullName,\n"
           "      std::span<const ::kova_wire::FieldName>(k$M$Fields, $nf$),\n      $rn$,\n      $rs$};\n"
           "  return kNames;\n}\n\n",
           {{"M", M},
            {"nf", std::to_string(m.fields.size())},
            {"rn", ranges.empty() ? "std::span<const ::kova_wire::ReservedRange>{}" : "k" + M + "ReservedNumbers"},
            {"rs", m.d->reserved_name_count() == 0 ? "std::span<const std::string_view>{}" : "k" + M + "ReservedNames"}});
    s += S(m.shared ? "inline const $M$::Fields& $M$::f() const { return f_.get(); }\n"
                      "inline $M$::Fields& $M$::mf() { return f_.mutate(); }\n\n"
                    : "inline const $M$::Fields& $M$::f() const { return f_; }\n"
                      "inline $M$::Fields& $M$::mf() { return f_; }\n\n",
           {{"M", M}});
    s += S("const std::string& $M$::unknown_fields() const { return unknown_; }\n"
           "void $M$::set_unknown_fields(std::string v) { unknown_ = std::move(v); }\n"
           "std::string* $M$::mutable_unknown_fields() { return &unknown_; }\n"
           "std::string_view $M$::full_name() const { return kFullName; }\n"
           "const ::kova_wire::MessageNames& $M$::message_names() const { return names_table(); }\n"
           "bool operator==(const $M$& a, const $M$& b) { return a.fields_equal_(b) && a.unknown_ == b.unknown_; }\n",
           {{"M", M}});
    if (m.opaque_text) s += S("std::string $M$::to_text() const { return std::string(kFullName); }\n", {{"M", M}});
    s += "\n";
    s += S("$M$::$M$() = default;\n$M$::$M$(const $M$& o) = default;\n$M$::$M$($M$&& o) noexcept = default;\n"
           "$M$& $M$::operator=(const $M$& o) = default;\n$M$& $M$::operator=($M$&& o) noexcept = default;\n"
           "$M$::~$M$() = default;\n\n",
           {{"M", M}});
    {
      // The accessors, out of line like the rest of the class.
      std::string acc = accessors(m);
      std::string out;
      std::size_t pos = 0;
      while (pos < acc.size()) {
        std::size_t eol = acc.find('\n', pos);
        if (eol == std::string::npos) eol = acc.size() - 1;
        std::string_view line(acc.data() + pos, eol - pos + 1);
        if (line.starts_with("inline ")) line.remove_prefix(7);
        out += line;
        pos = eol + 1;
      }
      s += out + "\n";
    }
    s += S("const $M$& $M$::default_instance() {\n  static const $M$ kDefault;\n  return kDefault;\n}\n\n", {{"M", M}});

    // Where each oneof is handled in field order: contiguous oneofs as one
    // switch at their first member, the others member by member.
    auto for_each_in_order = [&](auto&& field_fn, auto&& oneof_fn, auto&& member_fn) {
      std::string out;
      for (const Field& x : m.fields) {
        if (x.oneof < 0) {
          out += field_fn(x);
          continue;
        }
        const Oneof& g = m.oneofs[static_cast<std::size_t>(x.oneof)];
        if (g.contiguous) {
          if (&m.fields[static_cast<std::size_t>(g.members.front())] == &x) out += oneof_fn(g);
        } else {
          out += member_fn(g, x);
        }
      }
      return out;
    };

    // Messages with message fields size them once and keep the sizes for the
    // write pass (see kova_wire::NestedSizes); the others need no table.
    const bool nested = std::any_of(m.fields.begin(), m.fields.end(), [](const Field& x) {
      return x.cat == Cat::Message || x.cat == Cat::RepeatedMessage || x.cat == Cat::OneofMessage;
    });

    // size_
    s += S("std::size_t $M$::size_([[maybe_unused]] ::kova_wire::NestedSizes& sizes, ::kova_wire::Profile profile) const {\n"
           "  [[maybe_unused]] const Fields& x = f();\n  std::size_t n = unknown_.size();\n",
           {{"M", M}});
    s += for_each_in_order([&](const Field& x) { return size_code(m, x); },
                           [&](const Oneof& g) { return oneof_code(m, g, "size"); },
                           [&](const Oneof& g, const Field& x) { return member_code(g, x, "size"); });
    s += "  (void)profile;\n  return n;\n}\n\n";

    // write_
    s += S("std::uint8_t* $M$::write_(std::uint8_t* p, [[maybe_unused]] ::kova_wire::NestedSizes& sizes,\n"
           "                            ::kova_wire::Profile profile) const {\n"
           "  [[maybe_unused]] const Fields& x = f();\n",
           {{"M", M}});
    s += for_each_in_order([&](const Field& x) { return write_code(x); },
                           [&](const Oneof& g) { return oneof_code(m, g, "write"); },
                           [&](const Oneof& g, const Field& x) { return member_code(g, x, "write"); });
    s += "  (void)profile;\n  return ::kova_wire::put_raw(p, unknown_);\n}\n\n";

    s += S("std::size_t $M$::encoded_size(::kova_wire::Profile profile) const {\n"
           "  ::kova_wire::NestedSizes sizes;\n  return size_(sizes, profile);\n}\n\n",
           {{"M", M}});
    if (nested) {
      s += S("void $M$::encode_to(std::string& out, ::kova_wire::Profile profile) const {\n"
             "  ::kova_wire::encode_nested_to(*this, out, profile);\n}\n\n",
             {{"M", M}});
    } else {
      s += S("void $M$::encode_to(std::string& out, ::kova_wire::Profile profile) const {\n"
             "  ::kova_wire::NestedSizes sizes;\n  const std::size_t n = size_(sizes, profile);\n"
             "  const std::size_t old = out.size();\n  ::kova_wire::grow_uninitialized(out, old + n);\n"
             "  write_(reinterpret_cast<std::uint8_t*>(out.data()) + old, sizes, profile);\n}\n\n",
             {{"M", M}});
    }

    // merge_fields_
    s += S("bool $M$::merge_fields_(::kova_wire::Decoder& d, const std::uint8_t* end) {\n"
           "  [[maybe_unused]] Fields& x = mf();\n  while (d.p < end) {\n    const std::uint8_t* start = d.p;\n"
           "    std::uint32_t tag;\n    if (!d.tag(end, tag)) return d.fail_at(kFullName, {});\n    switch (tag) {\n",
           {{"M", M}});
    for (const Field& x : m.fields) s += decode_cases(x);
    s += S("      default: break;\n    }\n"
           "    if (!d.unusual(end, tag, start, $M$_field_name(tag >> 3), $oneof$, unknown_)) return d.fail_at(kFullName, {});\n"
           "  }\n  return true;\n}\n\n",
           {{"M", M}, {"oneof", m.oneofs.empty() ? std::string("nullptr") : M + "_field_oneof(tag >> 3)"}});

    s += S("std::expected<$M$, ::kova_wire::DecodeError> $M$::decode(std::string_view bytes, ::kova_wire::Profile profile) {\n"
           "  $M$ m;\n  ::kova_wire::Decoder d(::kova_wire::bytes_of(bytes), profile);\n"
           "  if (!m.merge_fields_(d, d.p + bytes.size())) return std::unexpected(d.error);\n  return m;\n}\n\n"
           "std::expected<void, ::kova_wire::DecodeError> $M$::merge(std::string_view bytes, ::kova_wire::Profile profile) {\n"
           "  $M$ copy = *this;\n  ::kova_wire::Decoder d(::kova_wire::bytes_of(bytes), profile);\n"
           "  if (!copy.merge_fields_(d, d.p + bytes.size())) return std::unexpected(d.error);\n"
           "  *this = std::move(copy);\n  return {};\n}\n\n",
           {{"M", M}});

    // equality
    s += S("bool $M$::fields_equal_(const $M$& o) const {\n", {{"M", M}});
    if (m.shared) s += "  if (f_.same(o.f_)) return true;\n";
    s += "  [[maybe_unused]] const Fields& x = f();\n  [[maybe_unused]] const Fields& y = o.f();\n  return true";
    for (const Field& x : m.fields) {
      if (x.oneof >= 0) continue;
      s += "\n      && x." + x.name + " == y." + x.name;
    }
    for (const Oneof& g : m.oneofs) s += "\n      && ::kova_wire::oneof_equal(x." + g.name + ".get(), y." + g.name + ".get())";
    s += ";\n}\n\n";
    s += S("bool $M$::equals_same_type(const ::kova_wire::Message& other) const {\n"
           "  return *this == static_cast<const $M$&>(other);\n}\n\n",
           {{"M", M}});

    // hash
    s += S("void $M$::hash_into(::kova_wire::Hasher& h) const {\n  [[maybe_unused]] const Fields& x = f();\n", {{"M", M}});
    for (const Field& x : m.fields) {
      if (x.oneof < 0) s += hash_code(x);
    }
    for (const Oneof& g : m.oneofs) s += oneof_code(m, g, "hash");
    s += "  h.add_bytes(unknown_);\n}\n\n";
    s += S("std::size_t $M$::hash() const {\n  ::kova_wire::Hasher h;\n  hash_into(h);\n"
           "  return static_cast<std::size_t>(h.value());\n}\n\n",
           {{"M", M}});

    // text
    s += S("void $M$::render_text(::kova_wire::TextWriter& w) const {\n  [[maybe_unused]] const Fields& x = f();\n", {{"M", M}});
    s += for_each_in_order([&](const Field& x) { return text_code(x); },
                           [&](const Oneof& g) { return oneof_code(m, g, "text"); },
                           [&](const Oneof& g, const Field& x) { return member_code(g, x, "text"); });
    s += "  if (!unknown_.empty()) w.unknown(unknown_);\n}\n\n";

    s += S("std::unique_ptr<::kova_wire::Message> $M$::clone() const { return std::make_unique<$M$>(*this); }\n\n",
           {{"M", M}});
    return s;
  }
};

}  // namespace
}  // namespace kova_codegen

int main(int argc, char* argv[]) {
  kova_codegen::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
