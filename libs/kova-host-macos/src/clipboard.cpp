/*
 * Carries clipboard contents between MIME types and the pasteboard, and reports changes made
 * elsewhere. Clipboard reads, writes and watches under one lock; each write adds a marker type and
 * records the change count, and watch uses both to pass over the agent's own writes. Files travel
 * as a URI list, converted between paths and file URLs by the helpers here, which check UTF-8
 * before anything decodes it. MemoryPasteboard is a pasteboard held in memory with the same change
 * counting.
 */
#include "kova_host_macos/clipboard.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace kova_host_macos::clipboard {
namespace {

// Decodes the code point at `s[i]` of valid UTF-8; its length in `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  // The bytes after the lead byte are read unchecked, so the text must have been validated. The
  // bytes C3 A9 give (3 << 6) | 0x29 = 0xE9.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F));
  }
  if (c < 0xF0) {
    len = 3;
    return static_cast<char32_t>(((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
  }
  len = 4;
  return static_cast<char32_t>(((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F));
}

// Unicode's White_Space property.
bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 0;
    if (!unicode_space(decode_at(s, start, len))) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Continuation bytes have the form 10xxxxxx; stepping back over them finds the first byte of
    // the last character.
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    std::size_t len = 0;
    if (!unicode_space(decode_at(s, lead, len))) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

// Length of the valid UTF-8 sequence at `s[i]`; 0 when it is not one, with
// `bad` set to the bytes the replacement character stands for (the maximal
// subpart of a sequence, at least one byte).
std::size_t valid_sequence(std::span<const std::uint8_t> s, std::size_t i, std::size_t& bad) {
  const std::uint8_t c = s[i];
  if (c < 0x80) return 1;
  std::size_t need = 0;
  // Bounds for the second byte. After E0 and F0 they shut out overlong forms, after ED the
  // surrogates, and after F4 anything above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms and F5 upward lies beyond Unicode, so these fall
  // through to the single bad byte, as does a stray continuation byte.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size() || s[i + k] < lo || s[i + k] > hi) {
      // The k bytes that fitted are replaced together, and the byte that didn't fit is read
      // afresh. In E2 82 41 the third byte fails with k = 2, so one replacement covers E2 82 and
      // 41 stays "A".
      bad = k;
      return 0;
    }
    // Only the second byte has narrowed bounds; later ones take the full continuation range.
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// Replaces each invalid part with U+FFFD. `bad` is at least 1, so the loop always moves on.
std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes, i, bad);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  std::size_t i = 0;
  while (i < b.size()) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(b, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// -1 for a character that is no hex digit, which url_path uses to refuse a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a URL may not hold as they are (RFC 3986 outside the reserved
// and unreserved sets).
bool url_forbidden(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

// NSURL's URLPathAllowedCharacterSet.
bool path_allowed(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// Folds ASCII letters only, so the result doesn't depend on the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// Ignores parameters, surrounding space and letter case: " Text/Plain; charset=utf-8" is looked up
// as text/plain. None when the table has no such row.
std::optional<std::string_view> mime_to_pasteboard_type(std::string_view mime) {
  const std::string_view essence = mime.substr(0, mime.find(';'));
  // Trimming assumes valid UTF-8; a MIME type that is not cannot match.
  if (!valid_utf8(essence)) return std::nullopt;
  const std::string_view trimmed = trim_unicode(essence);
  for (const TypeRow& row : type_table)
    if (ascii_iequal(trimmed, row.mime)) return row.pasteboard_type;
  return std::nullopt;
}

std::optional<std::string> url_path(std::string_view url) {
  for (const char c : url)
    if (url_forbidden(static_cast<unsigned char>(c))) return std::nullopt;
  std::string_view rest = url;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (!rest.empty() && ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    std::size_t i = 1;
    while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.'))
      ++i;
    // Without a colon the leading letters are no scheme, and the text is kept as part of the path.
    if (i < rest.size() && rest[i] == ':') rest.remove_prefix(i + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // Drops the host. With no "/", "?" or "#" the search returns npos, and min limits the removal
    // to what is left.
    rest.remove_prefix(std::min(rest.find_first_of("/?#"), rest.size()));
  }
  // Cut before decoding, so an escaped %3F or %23 stays part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // Both digits must exist: "%4" at the end and "%zz" make the whole URL fail.
    const int hi = i + 1 < rest.size() ? hex_value(rest[i + 1]) : -1;
    const int lo = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // One trailing slash goes, but the root "/" stays.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || !valid_utf8(path)) return std::nullopt;
  return path;
}

std::string file_url_string(std::string_view path) {
  std::string absolute(path);
  if (absolute.empty() || absolute.front() != '/') {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    if (ec) cwd = "/";
    if (cwd.empty() || cwd.back() != '/') cwd.push_back('/');
    absolute = cwd + absolute;
  }
  // An existing directory gets a trailing slash, so the result depends on the file system at the
  // time of the call.
  if (absolute.back() != '/') {
    std::error_code ec;
    if (std::filesystem::is_directory(absolute, ec)) absolute.push_back('/');
  }
  std::string out = "file://";
  out.reserve(out.size() + absolute.size());
  for (const char ch : absolute) {
    const auto c = static_cast<unsigned char>(ch);
    if (path_allowed(c)) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::vector<std::string> uri_list_paths(std::span<const std::uint8_t> bytes) {
  const std::string text = utf8_lossy(bytes);
  std::vector<std::string> paths;
  std::string_view rest = text;
  while (true) {
    const std::size_t lf = rest.find('\n');
    // Trimming also removes the carriage return of a CRLF line end. For the last line `lf` is npos
    // and the rest of the text is taken.
    const std::string_view line = trim_unicode(rest.substr(0, lf));
    if (line.starts_with("file://")) paths.emplace_back(line.substr(7));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return paths;
}

// URLs that url_path can't turn into a path are left out.
std::vector<std::string> file_paths(Pasteboard& pasteboard) {
  std::vector<std::string> paths;
  for (const std::string& url : pasteboard.item_file_urls())
    if (auto p = url_path(url)) paths.push_back(std::move(*p));
  return paths;
}

// Starting from the present count keeps watch from announcing what was there before. The count is
// read through the member because the parameter has been moved from, so pasteboard_ has to be
// initialised first.
Clipboard::Clipboard(std::shared_ptr<Pasteboard> pasteboard)
    : pasteboard_(std::move(pasteboard)), last_change_(pasteboard_->change_count()) {}

// Returns the data for one MIME type; a URI list is built from the file URLs of the items. A type
// without a table row fails with the same text as one that isn't on the clipboard.
std::expected<Bytes, AgentError> Clipboard::read(std::string_view mime) {
  std::lock_guard lock(mu_);
  const auto missing = [&] {
    return std::unexpected(AgentError::failed(fmt::format("no {} on the clipboard", mime)));
  };
  if (mime == kUriListMime) {
    const std::vector<std::string> paths = file_paths(*pasteboard_);
    if (paths.empty()) return missing();
    std::string lines;
    for (const std::string& p : paths) {
      // CRLF goes between entries, not after the last.
      if (!lines.empty()) lines += "\r\n";
      lines += "file://";
      lines += p;
    }
    return to_bytes(lines);
  }
  const auto type = mime_to_pasteboard_type(mime);
  if (!type) return missing();
  auto data = pasteboard_->data_for_type(*type);
  if (!data) return missing();
  return std::move(*data);
}

// File paths take precedence: when the items name at least one file, only files are written and
// the other items are ignored. Success returns empty bytes.
std::expected<Bytes, AgentError> Clipboard::write(std::span<const ItemView> items) {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  for (const ItemView& item : items) {
    if (item.mime != kUriListMime) continue;
    for (std::string& p : uri_list_paths(item.data)) paths.push_back(std::move(p));
  }
  bool ok = true;
  if (!paths.empty()) {
    std::vector<PasteboardItem> files;
    files.reserve(paths.size());
    for (const std::string& p : paths) {
      // One pasteboard item per file, each with the marker that tells watch to keep quiet.
      PasteboardItem item;
      item.entries.emplace_back(std::string(kFileUrlType), to_bytes(file_url_string(p)));
      item.entries.emplace_back(std::string(kMarkerType), Bytes{});
      files.push_back(std::move(item));
    }
    pasteboard_->clear_contents();
    ok = pasteboard_->write_objects(std::move(files));
  } else {
    pasteboard_->clear_contents();
    for (const ItemView& item : items) {
      const auto type = mime_to_pasteboard_type(item.mime);
      // An item of unknown type is skipped and doesn't make the write fail.
      if (!type) continue;
      // set_data stands on the left so that it still runs for later items after one was refused.
      ok = pasteboard_->set_data(*type, item.data) && ok;
    }
    // watch looks only for the marker's type, so its content doesn't matter there.
    static constexpr std::uint8_t kOne[] = {'1'};
    ok = pasteboard_->set_data(kMarkerType, kOne) && ok;
  }
  if (!ok) return std::unexpected(AgentError::failed("pasteboard refused the data"));
  // Read after the last change and still under the lock, so watch takes this write as already
  // seen.
  last_change_ = pasteboard_->change_count();
  return Bytes{};
}

// Meant to be called repeatedly; calls `send` with the offered MIME types once the change count
// has moved.
void Clipboard::watch(const std::function<void(std::vector<std::string>)>& send) {
  // If a read or write holds the lock, this round is skipped. last_change_ stays as it was, so a
  // later call still notices the change.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const std::int64_t c = pasteboard_->change_count();
  if (c == last_change_) return;
  last_change_ = c;
  const std::vector<std::string> types = pasteboard_->types();
  // Marked contents come from a clipboard write of this kind; offering them would send them back.
  // The count is already recorded, so they aren't examined again.
  if (contains(types, kMarkerType)) return;
  std::vector<std::string> offered;
  for (const TypeRow& row : type_table)
    if (contains(types, row.pasteboard_type)) offered.emplace_back(row.mime);
  if (contains(types, kFileUrlType)) offered.emplace_back(kUriListMime);
  // Runs with mu_ held, so a read or write on another thread waits until `send` returns. The list
  // may be empty when no type is known.
  send(std::move(offered));
}

// MemoryPasteboard

void MemoryPasteboard::copy_from_elsewhere(std::vector<PasteboardItem> items) {
  std::lock_guard lock(mu_);
  items_ = std::move(items);
  ++count_;
}

std::vector<PasteboardItem> MemoryPasteboard::items() {
  std::lock_guard lock(mu_);
  return items_;
}

// Affects set_data and write_objects; clear_contents still works and still counts.
void MemoryPasteboard::refuse_writes(bool refuse) {
  std::lock_guard lock(mu_);
  refuse_ = refuse;
}

std::int64_t MemoryPasteboard::change_count() {
  std::lock_guard lock(mu_);
  return count_;
}

// Each type once, in the order it first appears across the items.
std::vector<std::string> item_types(std::span<const PasteboardItem> items) {
  std::vector<std::string> out;
  for (const PasteboardItem& item : items)
    for (const auto& [type, data] : item.entries)
      if (!contains(out, type)) out.push_back(type);
  return out;
}

std::vector<std::string> item_file_urls(std::span<const PasteboardItem> items) {
  std::vector<std::string> out;
  for (const PasteboardItem& item : items)
    for (const auto& [type, data] : item.entries)
      if (type == kFileUrlType) {
        out.emplace_back(data.begin(), data.end());
        // At most one URL per item: the first entry of that type.
        break;
      }
  return out;
}

std::vector<std::string> MemoryPasteboard::types() {
  std::lock_guard lock(mu_);
  return item_types(items_);
}

std::vector<std::string> MemoryPasteboard::item_file_urls() {
  std::lock_guard lock(mu_);
  // Qualified, because inside the class the plain name means this member function.
  return clipboard::item_file_urls(items_);
}

std::optional<Bytes> MemoryPasteboard::data_for_type(std::string_view type) {
  std::lock_guard lock(mu_);
  for (const PasteboardItem& item : items_)
    for (const auto& [t, data] : item.entries)
      if (t == type) return data;
  return std::nullopt;
}

// Raises the count even when already empty. The two write functions don't raise it, so a clear
// followed by several writes counts as one change.
void MemoryPasteboard::clear_contents() {
  std::lock_guard lock(mu_);
  items_.clear();
  ++count_;
}

// Writes into the first item, creating it if needed, and replaces the data of a type already
// present there.
bool MemoryPasteboard::set_data(std::string_view type, std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  if (refuse_) return false;
  if (items_.empty()) items_.emplace_back();
  auto& entries = items_.front().entries;
  for (auto& [t, d] : entries)
    if (t == type) {
      d.assign(data.begin(), data.end());
      return true;
    }
  entries.emplace_back(std::string(type), Bytes(data.begin(), data.end()));
  return true;
}

// Appends to the present items, so a caller that wants to replace them clears first.
bool MemoryPasteboard::write_objects(std::vector<PasteboardItem> items) {
  std::lock_guard lock(mu_);
  if (refuse_) return false;
  for (PasteboardItem& item : items) items_.push_back(std::move(item));
  return true;
}

}  // namespace kova_host_macos::clipboard
