/*
 * Turns the text of a wss URL into a host, a port and a request target, or into nothing when a
 * part breaks the rules. parse_signal_url cuts the text into scheme, authority and rest, then
 * sends the host down one of three paths: a bracketed IPv6 address, an IPv4 address if its last
 * label is a number, or else a DNS name. Addresses are parsed to numbers and written out again, so
 * different spellings of one address end up as the same host. The functions share no state.
 */
#include "kova_rt/signal_url.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace kova_rt {
namespace {

// Bytes a signalling URL never holds: spaces, controls and non-ASCII.
bool outside_url_text(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u >= 0x7F;
}
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One IPv4 part: decimal, 0x-hex or 0-octal. Nullopt when not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // Just a bare "0x" is empty by now, and it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // keeps "too large" without overflow
  }
  return value;
}

// Gives at least one part, even for empty text, so callers may use back() unchecked; "a." gives
// "a" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The URL rules treat a host whose last label is a number as IPv4.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // "09" is no valid octal number, yet it counts as numeric here, so parse_ipv4 refuses the host
  // instead of it passing as a DNS name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// The last number fills all the bytes that the earlier ones leave. For "127.1" rest_bits is 24, so
// the last may go up to 0xFFFFFF, and 1 + (127 << 24) gives 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t rest_bits = 8 * (5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << rest_bits)) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// The URL rules' IPv6 parser, including an IPv4 tail.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // piece is the index of the next 16-bit group to fill; compress is the index just after a "::",
  // or -1 while none was seen.
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  if (p < in.size() && in[p] == ':') {
    if (p + 1 >= in.size() || in[p + 1] != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (in[p] == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      // Counting a piece here makes "::" stand for at least one zero group.
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && hex_value(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < in.size() && in[p] == '.') {
      if (length == 0) return std::nullopt;
      // The dot shows that the digits just read were decimal, so they are read again from their
      // start. The tail fills two groups, hence piece may be 6 at most.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= in.size() || !is_digit(in[p])) return std::nullopt;
        while (p < in.size() && is_digit(in[p])) {
          const int number = in[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one group: 192 then 168 gives 0xC0 * 0x100 + 0xA8 = 0xC0A8.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      // A single colon must have something after it, so "1:" fails here while "1::" goes on to the
      // compress branch.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the groups read after "::" to the end, last one first, and leaves zeros in the gap.
  // "1::2" has compress 2 and piece 3, so one swap takes the 2 from index 2 to index 7.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // Compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The piece before the run has already written its colon, so one more makes "1::2"; a run at
      // index 0 has none before it and needs both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[static_cast<std::size_t>(i)]);
    if (i != 7) out += ':';
  }
  return out;
}

// Decodes in one pass: "%2541" becomes "%41", not "A". A percent sign without two hex digits after
// it is copied as it stands.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string SignalUrl::origin() const {
  if (port == 443) return "wss://" + host;
  return fmt::format("wss://{}:{}", host, port);
}

std::optional<SignalUrl> parse_signal_url(std::string_view text) {
  // The URL rules would drop surrounding spaces and remove tabs and line
  // breaks; a setting that holds them is a typo, refused rather than mended.
  if (std::any_of(text.begin(), text.end(), outside_url_text)) return std::nullopt;
  const std::string input(text);

  const std::size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(input[0])) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = input[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += ascii_lower(c);
  }
  if (scheme != "wss") return std::nullopt;

  // A special scheme skips any number of slashes and backslashes.
  std::size_t p = colon + 1;
  while (p < input.size() && (input[p] == '/' || input[p] == '\\')) ++p;
  std::size_t end = p;
  while (end < input.size() && input[end] != '/' && input[end] != '\\' && input[end] != '?' && input[end] != '#') {
    ++end;
  }
  std::string_view authority(input.data() + p, end - p);
  // User info goes before the port is looked for; otherwise "user:pw@host" would give "user" as
  // the host. The last @ counts, as earlier ones belong to the user info.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  // IPv6 text holds colons itself, so a port is looked for just after the closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_text = authority.substr(0, close + 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else if (const std::size_t c = authority.find(':'); c != std::string_view::npos) {
    host_text = authority.substr(0, c);
    port_text = authority.substr(c + 1);
    has_port = true;
  }
  if (host_text.empty()) return std::nullopt;

  SignalUrl url;
  {
    std::string rest = input.substr(end);
    if (const std::size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
    // The target has to begin with a slash: an empty rest gives "/" and "?a=1" gives "/?a=1".
    if (rest.empty() || rest.front() != '/') rest.insert(rest.begin(), '/');
    url.target = rest;
  }
  if (has_port && !port_text.empty()) {
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit keeps the 32-bit value from overflowing, however many digits
      // follow.
      if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    url.port = static_cast<std::uint16_t>(port);
  }

  if (host_text.front() == '[') {
    if (host_text.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(host_text.substr(1, host_text.size() - 2));
    if (!v6) return std::nullopt;
    // connect_host goes without brackets; host has them so that origin() can add a port after it.
    url.connect_host = serialize_ipv6(*v6);
    url.host = "[" + url.connect_host + "]";
    url.is_ip = true;
    return url;
  }

  // Decoding comes before the name and number checks, so "%41" is judged as "a" and an escaped dot
  // splits labels like a plain one.
  std::string domain = percent_decode(host_text);
  for (char& c : domain) c = ascii_lower(c);
  if (domain.empty()) return std::nullopt;
  if (ends_in_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return std::nullopt;
    url.host = fmt::format("{}.{}.{}.{}", *v4 >> 24, (*v4 >> 16) & 0xFF, (*v4 >> 8) & 0xFF, *v4 & 0xFF);
    url.is_ip = true;
  } else {
    if (!valid_dns_name(domain)) return std::nullopt;
    url.host = domain;
  }
  url.connect_host = url.host;
  return url;
}

// Takes one trailing dot, which does not count towards the 253 limit; after "a.." an empty label
// remains and fails. Underscores are allowed, non-ASCII bytes are not.
bool valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  for (const auto label : split_dots(name)) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '_') return false;
    }
  }
  return true;
}

}  // namespace kova_rt
