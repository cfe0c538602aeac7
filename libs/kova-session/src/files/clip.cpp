// Clipboard formats, URI lists, digests and the read of the Mac clipboard.
#include <chrono>
#include <cstdio>
#include <utility>

#include "kova_session/feature_map.hpp"
#include "kova_session/files/clip.hpp"
#include "kova_trust/crypto/blake3.hpp"

namespace kova_session::clip {

namespace {

constexpr std::int32_t kFeatureClipImage = 7;

// Hashes the number as eight bytes, most significant first, whatever the machine's byte order: 258
// becomes six zero bytes, then 1 and 2.
void feed_length(kova_trust::crypto::Blake3Hasher& h, std::uint64_t n) {
  std::array<std::uint8_t, 8> be{};
  for (int i = 7; i >= 0; --i) {
    be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
    n >>= 8;
  }
  h.update(be);
}

// Each part is preceded by its length so that the boundaries count in the digest. Without the
// lengths, "ab" with "c" and "a" with "bc" would feed the same bytes.
void feed(kova_trust::crypto::Blake3Hasher& h, std::string_view mime, std::span<const std::uint8_t> data) {
  feed_length(h, mime.size());
  h.update({reinterpret_cast<const std::uint8_t*>(mime.data()), mime.size()});
  feed_length(h, data.size());
  h.update(data);
}

// Gives 0 to 15 for a hex digit of either case, or -1 for any other character, which callers must
// test before using the value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// UTF-8 with each maximal invalid subpart replaced by U+FFFD.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<std::uint8_t>(in[i]);
    if (b < 0x80) {
      out += in[i++];
      continue;
    }
    // The count stays 0 for a byte that cannot start a sequence (0x80 to 0xc1, and 0xf5 upwards),
    // which then becomes one U+FFFD on its own.
    int need = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      // The second byte's range is narrowed for some lead bytes: after 0xe0 and 0xf0 to shut out
      // overlong forms, after 0xed to shut out surrogates, and after 0xf4 to shut out values above
      // U+10FFFF.
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < in.size()) {
      const auto c = static_cast<std::uint8_t>(in[j]);
      if (c < lo || c > hi) break;
      // The narrowed range holds for the second byte only; later ones may be anything from 0x80 to
      // 0xbf.
      lo = 0x80;
      hi = 0xbf;
      ++j;
      ++got;
    }
    if (need != 0 && got == need) {
      out.append(in.substr(i, j - i));
    } else {
      out += "\xef\xbf\xbd";
    }
    // Resumes at the first byte that did not fit, so it is not lost. For e2 82 41, two bytes give
    // one U+FFFD and the "A" is read next. Since j is at least i + 1, the loop always moves on.
    i = j;
  }
  return out;
}

// Tells whether a white-space character starts at the given byte, and sets width to its length in
// bytes. The position must lie inside the string.
bool is_space(std::string_view s, std::size_t at, std::size_t& width) {
  const auto b = static_cast<std::uint8_t>(s[at]);
  width = 1;
  if (b == ' ' || (b >= 0x09 && b <= 0x0d)) return true;
  // The few non-ASCII white-space characters a path line might carry.
  for (std::string_view ws : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
                              "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
                              "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
                              "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (s.substr(at).starts_with(ws)) {
      width = ws.size();
      return true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  std::size_t w = 0;
  while (!s.empty() && is_space(s, 0, w)) s.remove_prefix(w);
  for (;;) {
    bool trimmed = false;
    // The end is searched by trying the last one, two and three bytes, as the longest character
    // listed above has three. The width must equal the distance to the end: in "a b" the space is
    // found two bytes back but is one byte wide, so the "b" stays.
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      if (is_space(s, s.size() - back, w) && w == back) {
        s.remove_suffix(back);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) return s;
  }
}

}  // namespace

// Text and image formats each depend on their own feature, and everything else is refused whatever
// the features say. The prefix match is case-sensitive.
bool is_supported_mime(const FeatureMap& features, std::string_view mime) {
  if (mime.size() <= 4) return false;
  if (mime.starts_with("text/")) return has_feature(features, kFeatureClipText);
  if (mime.size() > 5 && mime.starts_with("image/")) return has_feature(features, kFeatureClipImage);
  return false;
}

// The order of the items counts. An item without data hashes like one with empty data, and both
// overloads give the same digest for the same formats and bytes.
std::array<std::uint8_t, 32> digest_formats(std::span<const ClipItem> items) {
  kova_trust::crypto::Blake3Hasher h;
  for (const auto& item : items) {
    static const std::vector<std::uint8_t> kEmpty;
    feed(h, item.format, item.data ? std::span<const std::uint8_t>(*item.data) : std::span<const std::uint8_t>(kEmpty));
  }
  return h.finalize();
}

std::array<std::uint8_t, 32> digest_formats(std::span<const ClipData> items) {
  kova_trust::crypto::Blake3Hasher h;
  for (const auto& item : items) feed(h, item.mime, item.bytes);
  return h.finalize();
}

std::optional<std::string> UriListLines::next_file_path() {
  while (!done_) {
    std::string_view line;
    const auto lf = rest_.find('\n');
    if (lf == std::string_view::npos) {
      line = rest_;
      done_ = true;
      if (line.empty()) break;
    } else {
      line = rest_.substr(0, lf);
      rest_.remove_prefix(lf + 1);
      // A final newline ends the list and does not add an empty line after it.
      if (rest_.empty()) done_ = true;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#' || line.size() < 7 || !line.starts_with("file://")) continue;
    line.remove_prefix(7);
    if (line.size() >= 9 && line.starts_with("localhost")) line.remove_prefix(9);
    std::string bytes;
    bytes.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
      // A percent sign without two hex digits after it is kept as it stands, so "%zz" stays "%zz".
      if (line[i] == '%' && i + 2 < line.size() && hex_value(line[i + 1]) >= 0 && hex_value(line[i + 2]) >= 0) {
        bytes += static_cast<char>(hex_value(line[i + 1]) * 16 + hex_value(line[i + 2]));
        i += 2;
      } else {
        bytes += line[i];
      }
    }
    // Repaired only after all escapes are decoded, because one character can span several of them,
    // as in "%C3%A9".
    std::string path = lossy_utf8(bytes);
    if (!path.empty() && path.front() == '/') return path;
  }
  return std::nullopt;
}

// Hashes the time as 16 big-endian bytes and keeps the first 8 bytes of the hash, written as 16
// lowercase hex digits. The same time always gives the same reference.
std::string listing_ref_at(unsigned __int128 unix_ns) {
  std::array<std::uint8_t, 16> be{};
  for (int i = 15; i >= 0; --i) {
    be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unix_ns);
    unix_ns >>= 8;
  }
  const auto hash = kova_trust::crypto::blake3_hash(be);
  std::string out;
  char two[3];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(two, sizeof two, "%02x", hash[static_cast<std::size_t>(i)]);
    out += two;
  }
  return out;
}

// Looks for copied files first, if there is a worker to plan them, and then reads the wanted
// formats in the order given. Failures are not reported: whatever could not be read is absent from
// the snapshot.
boost::asio::awaitable<ClipboardSnapshot> read_host_clipboard(std::vector<std::string> wanted,
                                                              Desktop& host,
                                                              std::shared_ptr<FileWorker> worker) {
  ClipboardSnapshot snapshot;
  if (worker) {
    const std::string uri_list = "text/uri-list";
    auto bytes = co_await host.read_clipboard(std::vector<std::uint8_t>(uri_list.begin(), uri_list.end()));
    std::vector<std::string> paths;
    if (bytes && *bytes) {
      const std::string text = lossy_utf8(std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
      UriListLines lines(text);
      while (auto p = lines.next_file_path()) paths.push_back(std::move(*p));
    }
    if (!paths.empty()) {
      kova::v1::DownloadRequest download;
      download.set_paths(paths);
      kova::v1::FilesRequest request;
      request.set_download(std::move(download));
      auto planned = co_await worker->request(std::move(request));
      // Without a plan the file part stays unset, and the formats below are still read.
      if (planned && planned->has_plan()) {
        ClipboardSnapshot::Files files;
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        files.listing_ref = listing_ref_at(ns > 0 ? static_cast<unsigned __int128>(ns) : 0);
        for (const auto& f : planned->plan().files()) {
          files.total_bytes += f.size();
          // Directories are left out of the count, though their size is still added to the total.
          if (!f.dir()) ++files.count;
        }
        files.paths = std::move(paths);
        snapshot.files = std::move(files);
      }
    }
  }
  std::uint64_t total = 0;
  for (auto& format : wanted) {
    auto bytes = co_await host.read_clipboard(std::vector<std::uint8_t>(format.begin(), format.end()));
    if (!bytes) continue;
    // A successful read without data is kept as an empty item, so its format still appears in the
    // snapshot.
    SharedBytes data = *bytes ? *bytes : std::make_shared<const std::vector<std::uint8_t>>();
    total += data->size();
    // The format that would exceed the cap is dropped along with all after it. Were the cap 100,
    // sizes 60, 50 and 10 would keep only the first.
    if (total > kReadCap) break;
    snapshot.items.push_back(ClipItem{std::move(format), std::move(data)});
  }
  co_return snapshot;
}

}  // namespace kova_session::clip
