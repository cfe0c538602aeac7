// The chunk arithmetic, path rules, chunk record format and error texts
// shared by uploads and downloads.
#include <algorithm>
#include <bit>
#include <cstring>

#include "kova_rt/utf8.hpp"
#include "kova_session/files/transfer.hpp"
#include "kova_session/permission_cell.hpp"
#include "kova_trust/crypto/blake3.hpp"

namespace kova_session::transfer {

namespace {

// A record opens with these eight bytes, then big-endian fields: transfer at 8, size at 16,
// modification time at 24, chunk size at 32 and file at 40. encode_record_header and
// parse_chunk_record each hard-code those offsets, so a layout change must touch both.
constexpr std::array<std::uint8_t, 8> kRecordMagic = {'K', 'O', 'V', 'A', 'P', 'R', 'T', '1'};

// Fills from the last byte backwards, so the lowest byte of value lands at out[bytes - 1]. Bits
// that don't fit in the given width are dropped.
void record_put_be(std::uint8_t* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

std::uint64_t get_be(const std::uint8_t* in, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | in[i];
  return v;
}

// A control character below U+0020 or in U+007F..U+009F, or text that is
// not UTF-8 at all.
bool has_control_character(std::string_view s) {
  // Checking validity first means a 0xc2 byte met in the loop is a lead byte with its continuation
  // byte behind it.
  if (!kova_rt::valid_utf8(s)) return true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    // U+0080..U+009F is encoded as C2 80..C2 9F, so U+0085 arrives as C2 85 and is caught. The
    // same second byte after another lead, as in C3 85, is an ordinary letter and passes.
    if (b == 0xc2 && i + 1 < s.size()) {
      const auto n = static_cast<std::uint8_t>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

// Windows device names stay reserved whatever their case or extension, so only the lowercased text
// before the first dot is compared: "NUL.tar.gz" matches as "nul", while "console" does not.
bool reserved_stem(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 11> kReserved = {"con",  "prn",  "aux",  "nul",  "com1", "com2",
                                                                 "com3", "com4", "lpt1", "lpt2", "lpt3"};
  return std::find(kReserved.begin(), kReserved.end(), stem) != kReserved.end();
}

}  // namespace

std::string TransferError::display() const {
  switch (kind) {
    case Kind::BadHeader: return "bad FILE_DATA header";
    case Kind::HashMismatch: return "chunk hash mismatch";
    case Kind::Io: break;
  }
  // Io leaves the switch to end here; with no io_error attached the text is just "io: ".
  return "io: " + (io_error ? io_error->text() : std::string());
}

// An unusable planned size is replaced by the default, not reported. Zero has no bit set, so it
// also takes the default.
std::uint64_t effective_chunk_size(std::uint32_t planned) {
  if (planned >= kMinChunkSize && planned <= kMaxChunkSize && std::has_single_bit(planned)) return planned;
  return kDefaultChunkSize;
}

// Rounds up without computing size + chunk - 1, which could wrap for a huge size. Size 10 with
// chunk 4 gives 2 + 1 = 3, and an empty file has 0 chunks. chunk must not be zero.
std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk) { return size / chunk + (size % chunk != 0); }

ChunkHash chunk_hash(std::span<const std::uint8_t> bytes) { return kova_trust::crypto::blake3_hash(bytes); }

std::string join_path(std::string_view root, std::string_view relative) {
  if (root.empty()) return std::string(relative);
  const auto last = root.find_last_not_of('/');
  // Trailing slashes are trimmed so that exactly one separator is added: "/a//" and "b" give
  // "/a/b". A root made only of slashes trims to nothing and becomes "/" again on the next line.
  std::string out(last == std::string_view::npos ? std::string_view{} : root.substr(0, last + 1));
  out += '/';
  out += relative;
  return out;
}

// Looser than is_safe_relative_path: absolute paths, empty components and "." pass, and only a
// component that is exactly ".." is refused, so "a..b" is accepted.
bool is_safe_request_path(std::string_view path) {
  if (has_control_character(path)) return false;
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find('/', start);
    if (path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find('/', start);
    const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Empty parts cover doubled and trailing slashes, so "a//b" and "a/" are both refused.
    if (part.empty() || part == "." || part == "..") return false;
    if (has_control_character(part) || part.find_first_of("\\:") != std::string_view::npos) return false;
    if (reserved_stem(part)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::array<std::uint8_t, kRecordHeaderSize> encode_record_header(std::uint64_t transfer, std::uint64_t size,
                                                                 std::int64_t modified_ms, std::uint64_t chunk,
                                                                 std::uint32_t file) {
  std::array<std::uint8_t, kRecordHeaderSize> out{};
  std::copy(kRecordMagic.begin(), kRecordMagic.end(), out.begin());
  record_put_be(out.data() + 8, transfer, 8);
  record_put_be(out.data() + 16, size, 8);
  // The cast keeps the bit pattern of a negative time; parse_chunk_record casts its expected value
  // the same way before comparing.
  record_put_be(out.data() + 24, static_cast<std::uint64_t>(modified_ms), 8);
  record_put_be(out.data() + 32, chunk, 8);
  record_put_be(out.data() + 40, file, 4);
  return out;
}

std::uint64_t longest_chunk_record(std::uint64_t count) {
  // Saturates where 88 + 8 * count would wrap. Entries take 4 bytes, so the bound grows by two
  // entries per chunk and leaves room for repeats; a count of 3 allows 112 bytes.
  return count > (UINT64_MAX - 88) / 8 ? UINT64_MAX : 88 + 8 * count;
}

std::optional<ChunkRecord> parse_chunk_record(std::span<const std::uint8_t> record, std::uint64_t size,
                                              std::int64_t modified_ms, std::uint64_t chunk) {
  const std::uint64_t count = chunk_count(size, chunk);
  // The lower bound must come before the fixed-offset reads below, and the upper bound limits how
  // many entries the loop walks.
  if (record.size() < kRecordHeaderSize || record.size() > longest_chunk_record(count)) return std::nullopt;
  if (!std::equal(kRecordMagic.begin(), kRecordMagic.end(), record.begin())) return std::nullopt;
  // Chunk indices only mean something for the same size, time and chunk size, so any difference
  // discards the whole record.
  if (get_be(record.data() + 16, 8) != size || get_be(record.data() + 24, 8) != static_cast<std::uint64_t>(modified_ms) ||
      get_be(record.data() + 32, 8) != chunk) {
    return std::nullopt;
  }
  ChunkRecord out;
  out.transfer = get_be(record.data() + 8, 8);
  // A trailing piece shorter than 4 bytes is ignored, so an incomplete last entry doesn't cost the
  // earlier ones.
  for (std::size_t at = kRecordHeaderSize; at + 4 <= record.size(); at += 4) {
    const auto index = static_cast<std::uint32_t>(get_be(record.data() + at, 4));
    // Out-of-range indices are dropped and the set absorbs duplicates, which chunk_bytes relies on
    // for its count.
    if (index < count) out.chunks.insert(index);
  }
  return out;
}

ContentTag content_tag(std::string_view manifest_hash) {
  ContentTag out{};
  if (manifest_hash.empty()) return out;
  kova_trust::crypto::Blake3Hasher h;
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(manifest_hash.data()), manifest_hash.size()));
  const auto digest = h.finalize();
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

ContentTag writer_tag(std::span<const std::uint8_t> viewer_key) {
  ContentTag out{};
  if (viewer_key.empty()) return out;
  // Labelled, so the digest of a key here is no digest the key has elsewhere.
  static constexpr std::string_view kLabel = "kova partial file writer v1";
  kova_trust::crypto::Blake3Hasher h;
  h.update(std::span(reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size()));
  h.update(viewer_key);
  const auto digest = h.finalize();
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

ContentFile content_file(std::string_view manifest_hash, std::span<const std::uint8_t> viewer_key) {
  ContentFile out{};
  const ContentTag content = content_tag(manifest_hash);
  const ContentTag writer = writer_tag(viewer_key);
  std::copy(content.begin(), content.end(), out.begin());
  // The writer tag follows the content tag, at the offset where same_content looks for it.
  std::copy(writer.begin(), writer.end(), out.begin() + content.size());
  return out;
}

bool same_content(const ChunkRecord& record, std::uint64_t transfer, std::string_view manifest_hash,
                  std::span<const std::uint8_t> viewer_key, const std::optional<std::vector<std::uint8_t>>& content) {
  // A content file of the earlier 32-byte form names no writer: its record
  // starts over like another key's.
  if (viewer_key.empty() || !content || content->size() != kContentFileSize) return false;
  const ContentTag writer = writer_tag(viewer_key);
  if (!std::equal(writer.begin(), writer.end(), content->begin() + sizeof(ContentTag))) return false;
  // Without a manifest hash there is no content to compare, so only the same transfer matches.
  // With one, the transfer number is ignored and another transfer of the same content can match.
  if (manifest_hash.empty()) return record.transfer == transfer;
  const ContentTag want = content_tag(manifest_hash);
  return std::equal(want.begin(), want.end(), content->begin());
}

// Missing permissions count as a refusal. The cell is read on each call and nothing is cached
// here.
bool WorkContext::files_allowed() const { return permissions && permissions->get().files; }
bool WorkContext::clipboard_allowed() const { return permissions && permissions->get().clipboard; }

kova::v1::FilesResponse error_response(std::uint64_t id, std::uint64_t transfer, std::uint32_t file,
                                       kova::v1::FileErrorCode code, std::string detail) {
  kova::v1::FileError e;
  e.set_transfer(transfer);
  e.set_file(file);
  e.set_code(code);
  e.set_detail(std::move(detail));
  kova::v1::FilesResponse r;
  r.set_id(id);
  r.set_error(std::move(e));
  return r;
}

std::string render_answer(const kova::v1::FilesResponse& answer) {
  using Case = kova::v1::FilesResponse::ResultCase;
  switch (answer.result_case()) {
    case Case::kNotSet: return "None";
    case Case::kOk: return answer.ok() ? "Some(Ok(true))" : "Some(Ok(false))";
    case Case::kError: {
      const auto& e = answer.error();
      return "Some(Error(FileError { transfer: " + std::to_string(e.transfer()) + ", file: " +
             std::to_string(e.file()) + ", code: " + std::to_string(static_cast<int>(e.code())) + ", detail: \"" +
             e.detail() + "\" }))";
    }
    case Case::kListing: return "Some(Listing)";
    case Case::kPlan: return "Some(Plan)";
    case Case::kProgress: return "Some(Progress)";
    case Case::kDone: return "Some(Done)";
    case Case::kResume: return "Some(Resume)";
  }
  return "None";
}

// Counts full chunks, then the last one at its real length. Size 10 with chunk 4 has 3 chunks, so
// {0, 2} gives 1 * 4 + (10 - 8) = 6. Indices must be below the chunk count, as parse_chunk_record
// ensures.
std::uint64_t chunk_bytes(const std::set<std::uint32_t>& chunks, std::uint64_t size, std::uint64_t chunk) {
  if (chunks.empty()) return 0;
  const std::uint64_t count = chunk_count(size, chunk);
  // The count > 0 test keeps count - 1 from wrapping when the file is empty.
  const bool has_last = count > 0 && chunks.contains(static_cast<std::uint32_t>(count - 1));
  return (chunks.size() - (has_last ? 1 : 0)) * chunk + (has_last ? size - (count - 1) * chunk : 0);
}

}  // namespace kova_session::transfer
