#include "kova_session/permissions.hpp"

#include <array>
#include <vector>

#include "kova/v1/auth.kova.hpp"

namespace kova_session {
namespace {

using Flags = std::array<bool, 11>;

Flags flags_of(const Permissions& p) {
  return {p.view, p.control, p.clipboard, p.files, p.audio, p.microphone, p.terminal, p.tunnel, p.power, p.privacy,
          p.record};
}

Permissions from_flags(const Flags& f) {
  return {f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]};
}

template <class Op>
Permissions combine(const Permissions& a, const Permissions& b, Op op) {
  const Flags fa = flags_of(a), fb = flags_of(b);
  Flags out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = op(fa[i], fb[i]);
  return from_flags(out);
}

// Decodes one UTF-8 sequence at `i`; an invalid one gives U+FFFD and skips a byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
  };
  const auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3f); };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if (b0 >= 0xc2 && b0 < 0xe0 && cont(1)) {
    const char32_t c = (char32_t(b0 & 0x1f) << 6) | bits(1);
    i += 2;
    return c;
  }
  if (b0 >= 0xe0 && b0 < 0xf0 && cont(1) && cont(2)) {
    const char32_t c = (char32_t(b0 & 0x0f) << 12) | (bits(1) << 6) | bits(2);
    if (c >= 0x800 && (c < 0xd800 || c > 0xdfff)) {
      i += 3;
      return c;
    }
  }
  if (b0 >= 0xf0 && b0 < 0xf5 && cont(1) && cont(2) && cont(3)) {
    const char32_t c = (char32_t(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    if (c >= 0x10000 && c <= 0x10ffff) {
      i += 4;
      return c;
    }
  }
  ++i;
  return 0xfffd;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// Controls, direction marks and overrides, and what a person cannot see or
// that breaks the line: zero-width and invisible format characters (the
// default-ignorable ones but the variation selectors), the byte-order mark,
// the Arabic letter mark, the line and paragraph separators, and the blanks
// that are not white space (the braille blank, the object replacement
// character). A name that reads the same as another must be the same name.
bool permission_dropped(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || c == 0x34f || c == 0x61c || c == 0x115f ||
         c == 0x2800 || c == 0xfffc ||
         c == 0x1160 || c == 0x17b4 || c == 0x17b5 || (c >= 0x180b && c <= 0x180f) || (c >= 0x200b && c <= 0x200f) ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0x3164 ||
         c == 0xfeff || c == 0xffa0 || (c >= 0xfff0 && c <= 0xfffb) || (c >= 0x1bca0 && c <= 0x1bca3) ||
         (c >= 0x1d173 && c <= 0x1d17a) || (c >= 0xe0000 && c <= 0xe007f);
}

// The combining marks that stack on any letter (the general-purpose blocks:
// diacritical marks and their extensions and supplement, the Cyrillic
// number signs, the marks for symbols and the half marks). The marks of a
// script's own vowels and tones are not among them.
bool stacking_mark(char32_t c) {
  return (c >= 0x300 && c <= 0x36f) || (c >= 0x483 && c <= 0x489) || (c >= 0x1ab0 && c <= 0x1aff) ||
         (c >= 0x1dc0 && c <= 0x1dff) || (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe20 && c <= 0xfe2f);
}

// Marks kept on one character: enough for any language's letters (two in
// Vietnamese), not for a tower that runs out of the line.
constexpr int kMarksPerCharacter = 3;

// Unicode White_Space.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

Permissions permissions_and(const Permissions& a, const Permissions& b) {
  return combine(a, b, [](bool x, bool y) { return x && y; });
}
Permissions permissions_or(const Permissions& a, const Permissions& b) {
  return combine(a, b, [](bool x, bool y) { return x || y; });
}
Permissions permissions_without(const Permissions& a, const Permissions& b) {
  return combine(a, b, [](bool x, bool y) { return x && !y; });
}
bool permissions_within(const Permissions& a, const Permissions& b) { return permissions_without(a, b) == Permissions{}; }

Permissions purpose_ceiling(std::int32_t purpose, bool view_only) {
  const bool w = !view_only;  // flags that need a viewer allowed to act
  Permissions p;
  switch (purpose) {
    case 1:  // desktop
      p = {true, w, w, w, true, w, w, w, w, w, w};
      break;
    case 2:  // files
      p.files = w;
      break;
    case 3:  // terminal
      p.terminal = w;
      break;
    case 4:  // tunnel
      p.tunnel = w;
      break;
    case 5:  // companion
      p.microphone = w;
      p.terminal = w;
      break;
    default: break;
  }
  return p;
}

std::string sanitize_display_name(std::string_view name) {
  std::vector<char32_t> kept;
  int marks = 0;  // on the last character kept
  bool seen_text = false;
  for (std::size_t i = 0; i < name.size() && kept.size() < 40;) {
    const char32_t c = next_code_point(name, i);
    if (permission_dropped(c)) continue;
    if (stacking_mark(c)) {
      if (++marks > kMarksPerCharacter) continue;
    } else {
      marks = 0;
    }
    // A run of white space after the first visible character (no-break
    // spaces above all) shows as one space; leading white space still counts
    // towards the 40 before it is trimmed.
    if (white_space(c) && seen_text && white_space(kept.back())) {
      kept.back() = U' ';
      continue;
    }
    seen_text = seen_text || !white_space(c);
    kept.push_back(c);
  }
  std::size_t begin = 0, end = kept.size();
  while (begin < end && white_space(kept[begin])) ++begin;
  while (end > begin && white_space(kept[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) append_utf8(out, kept[i]);
  return out;
}

}  // namespace kova_session
