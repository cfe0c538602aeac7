// Uploads and downloads of a viewer session: the context every files task
// shares, the registry of uploads in progress, the chunk and path rules, the
// chunk record kept beside a partial file, the FILE_DATA receiver and the
// final-name step that ends an upload.
//
// A file arrives as "<destination>.kova-partial" with chunks at their final
// offsets, and "<destination>.kova-partial.chunks" records which chunks are
// there, so an upload cut off in one session resumes in the next. Once all
// chunks are there the partial file is renamed to the first free name.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/files.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_session/control/control_reader.hpp"
#include "kova_session/files/file_io_error.hpp"
#include "kova_session/files/file_worker.hpp"
#include "kova_session/host/desktop.hpp"
#include "kova_session/feature_map.hpp"
#include "kova_session/host/session_activity.hpp"

namespace kova_session {
class PermissionCell;
class SessionLink;
class TransferPacer;
}  // namespace kova_session

namespace kova_session::transfer {

// Responses of one files stream, written out by its response writer.
using ResponseSender = kova_rt::mpsc::Sender<kova::v1::FilesResponse>;
using ResponseReceiver = kova_rt::mpsc::Receiver<kova::v1::FilesResponse>;

inline constexpr std::string_view kPartialSuffix = ".kova-partial";
inline constexpr std::string_view kRecordSuffix = ".kova-partial.chunks";
inline constexpr std::string_view kClipRootPrefix = "kova-clip:";
inline constexpr std::uint64_t kDefaultChunkSize = 1'048'576;
inline constexpr std::uint64_t kMinChunkSize = 65'536;
inline constexpr std::uint64_t kMaxChunkSize = 16'777'216;
// The most one FILE_DATA frame may carry.
inline constexpr std::uint64_t kMaxFrameData = 268'435'456;
// Stop codes of a FILE_DATA stream: a bad header, a refused or failed frame.
inline constexpr std::uint32_t kStopBadHeader = 1;
inline constexpr std::uint32_t kStopRefused = 7;

// The error of the transfer tasks.
struct TransferError {
  enum class Kind : std::uint8_t { BadHeader, HashMismatch, Io };
  Kind kind = Kind::Io;
  std::optional<FileIoError> io_error;  // Io only

  static TransferError io(FileIoError error) { return {Kind::Io, std::move(error)}; }
  // "bad FILE_DATA header", "chunk hash mismatch" or "io: {}".
  std::string display() const;
};

// Chunk rules. The chunk size of a plan is its own when a power of two from
// 64 KiB to 16 MiB, else 1 MiB.
std::uint64_t effective_chunk_size(std::uint32_t planned);
// ceil(size / chunk); 0 for an empty file.
std::uint64_t chunk_count(std::uint64_t size, std::uint64_t chunk);
using ChunkHash = std::array<std::uint8_t, 32>;
ChunkHash chunk_hash(std::span<const std::uint8_t> bytes);

// Path rules.
std::string join_path(std::string_view root, std::string_view relative);
// Paths a viewer names in a request: no ".." component, no control
// characters. Empty and absolute paths pass.
bool is_safe_request_path(std::string_view path);
// Relative paths of a plan: no empty, "." or ".." component, no backslash,
// colon or control character, no reserved device stem.
bool is_safe_relative_path(std::string_view path);

// The ChunkRecord: a 44-byte header (magic "KOVAPRT1", transfer, size,
// modified_ms, chunk size, file index; big-endian) and one u32 per chunk
// present.
inline constexpr std::size_t kRecordHeaderSize = 44;
std::array<std::uint8_t, kRecordHeaderSize> encode_record_header(std::uint64_t transfer, std::uint64_t size,
                                                                 std::int64_t modified_ms, std::uint64_t chunk,
                                                                 std::uint32_t file);
// The longest record worth reading for a file of `count` chunks: 88 + 8 ×
// count (saturated).
std::uint64_t longest_chunk_record(std::uint64_t count);
struct ChunkRecord {
  std::uint64_t transfer = 0;  // the upload that wrote the header
  std::set<std::uint32_t> chunks;
};
// The record, when it fits a file of `size`, `modified_ms` and `chunk`; none
// when it does not (too short or long, wrong magic, other size, time or
// chunk size). Indices beyond the file's chunks are left out.
std::optional<ChunkRecord> parse_chunk_record(std::span<const std::uint8_t> record, std::uint64_t size,
                                              std::int64_t modified_ms, std::uint64_t chunk);

// Beside the record, the content file says what the record is bound to: the
// BLAKE3 digest of its planned manifest hash (all zero when it carried
// none), then the digest of the key of the viewer whose upload wrote it.
inline constexpr std::string_view kContentSuffix = ".kova-partial.content";
using ContentTag = std::array<std::uint8_t, 32>;
ContentTag content_tag(std::string_view manifest_hash);
// The viewer's key as the content file names it; all zero for an unknown
// (empty) key, which no upload is ever taken for.
ContentTag writer_tag(std::span<const std::uint8_t> viewer_key);
inline constexpr std::size_t kContentFileSize = 64;
using ContentFile = std::array<std::uint8_t, kContentFileSize>;
ContentFile content_file(std::string_view manifest_hash, std::span<const std::uint8_t> viewer_key);
// Name, size and time alone do not tell two files apart, and a record's
// transfer id is there for anyone with the files permission to read. So
// chunks are taken over only from a record that the same viewer key wrote
// (a content file of 64 bytes naming `viewer_key`, never an empty one), and
// only where the bytes are known to be the same ones: a plan with a manifest
// hash resumes a record whose content tag is that hash's, whatever its
// transfer; a plan without one resumes only a record of its own transfer.
// `content` is the content file's bytes, none when it was not read.
bool same_content(const ChunkRecord& record, std::uint64_t transfer, std::string_view manifest_hash,
                  std::span<const std::uint8_t> viewer_key, const std::optional<std::vector<std::uint8_t>>& content);

// A partial file is named by its destination, so two uploads of one name at
// once would write into one file and spoil each other. An upload claims the
// destinations of its plan's files for as long as its entry or one of its
// frames lives; a plan naming a destination that another upload of this
// process holds is refused. The claim ends with its last holder.
//
// Except for the same upload come back: a plan of the same transfer from the
// same viewer key on another session (a viewer that crashed and came back
// while its old session still waits for its link to time out) takes the
// hold over. The old upload's entry goes, its frames stop reading and finish
// what they were writing, and once they have ended the new plan claims the
// destinations and resumes from the chunk records they left.
class DestinationClaim;
struct TransferRegistry;
// Who plans an upload: its session's registry, its transfer and the key of
// the viewer it came from (empty: unknown, never the same as another).
struct UploadOwner {
  std::shared_ptr<TransferRegistry> registry;
  std::uint64_t transfer = 0;
  std::vector<std::uint8_t> viewer_key;
};
// Why a destination cannot be claimed: its position in the list and the
// detail of the refusal, which names the holder and how long it holds.
struct ClaimRefusal {
  std::size_t position = 0;
  std::string detail;
};
// How long a plan waits for the same upload on another session to give way.
inline constexpr auto kTakeOverPatience = std::chrono::seconds(10);
// The claim of `destinations` for `owner`, all or none. The same upload
// planned again on its own session takes its destinations over; on another
// session of the same viewer it does once that upload has given way (within
// kTakeOverPatience on `clock`; without a clock it waits as long as that
// takes). `on_wait` runs once, as such a wait begins.
boost::asio::awaitable<std::expected<std::shared_ptr<const DestinationClaim>, ClaimRefusal>> claim_destinations(
    UploadOwner owner, std::vector<std::string> destinations, kova_rt::Clock* clock,
    std::function<void()> on_wait = {});
// Reads exactly out.size() bytes, unless the upload holding `claim` (none: a
// plain read) gives way first (protocol "taken over by another connection")
// or the stream ends (protocol "stream ended early").
boost::asio::awaitable<std::expected<void, ErrorKind>> read_claimed(ControlRecv& stream, std::span<std::uint8_t> out,
                                                                   const DestinationClaim* claim);

// The files the host clipboard offers, under the reference its offer sent.
struct ClipFileOffer {
  std::string listing_ref;
  std::vector<std::string> paths;
};
struct ClipFileOfferSlot {
  std::mutex m;
  std::optional<ClipFileOffer> offer;
};

// What the chunk records of one upload keep on disk, and its first failure,
// for the audit. Shared by the upload's entry and its frames in flight (a
// frame may outlive the entry: cancelled, finished, given way), and read
// and changed under the registry's mutex.
struct UploadLedger {
  // Per file position: the bytes its chunk record keeps for a resume, as
  // read back after the record's last write (or as the plan found them).
  std::vector<std::uint64_t> kept;
  std::size_t frames = 0;  // FILE_DATA frames in flight
  // The first failure of a frame while the upload was registered: the file
  // position and why. Told once, when the upload's frames have all ended
  // (until then a frame may still record chunks).
  std::optional<std::pair<std::size_t, std::string>> failure;
  bool told = false;

  std::uint64_t kept_at(std::size_t p) const { return p < kept.size() ? kept[p] : 0; }
};

// One accepted upload. Per-file lists follow the plan's order; the sets
// hold plan file indices.
struct UploadEntry {
  // The chunk record of one file has one writer at a time: the frame that
  // found none at work writes the record whole (and reads it back), again
  // while chunks arrive that it does not hold yet, and gives the file its
  // final name once the file is complete. So no record write lands after the
  // record was removed, and none leaves it without its header.
  struct RecordState {
    bool tagged = false;    // the content file was written (before the first record write)
    bool writing = false;   // a frame writes the record or finishes the file
    bool dirty = false;     // the set holds chunks the record does not yet
    bool finished = false;  // complete: the record is written no more
    // A partial file that nothing recorded is removed after a failure; the
    // epoch moves on as that begins and ends, and a frame records only
    // chunks it wrote within one epoch (its bytes may have gone with the
    // partial file that was removed).
    std::uint64_t epoch = 0;
    bool discarding = false;
  };
  std::uint64_t transfer = 0;
  std::string root;
  std::vector<kova::v1::PlannedFile> files;
  std::vector<std::set<std::uint32_t>> chunk_sets;
  std::vector<RecordState> records;
  std::vector<std::optional<std::string>> final_paths;
  ResponseSender responses;
  std::uint64_t chunk_size = kDefaultChunkSize;
  std::set<std::uint32_t> saved;
  std::set<std::uint32_t> complete;
  bool clipboard = false;
  std::shared_ptr<UploadLedger> ledger = std::make_shared<UploadLedger>();
  std::shared_ptr<const DestinationClaim> claim;  // its files' destinations
};

// The bytes of a file of `size` that `chunks` hold, a short last chunk at
// its own size.
std::uint64_t chunk_bytes(const std::set<std::uint32_t>& chunks, std::uint64_t size, std::uint64_t chunk);

// The session's uploads in progress. The mutex is held for lookups and
// in-memory updates only, never across a wait.
struct TransferRegistry {
  std::mutex m;
  std::unordered_map<std::uint64_t, UploadEntry> uploads;
};

// What the session gives every files task and FILE_DATA receiver.
struct WorkContext {
  std::shared_ptr<PermissionCell> permissions;  // none: nothing permitted
  std::shared_ptr<SessionLink> link;
  std::shared_ptr<TransferPacer> pacer;
  std::shared_ptr<TransferRegistry> registry = std::make_shared<TransferRegistry>();
  std::shared_ptr<ClipFileOfferSlot> clip_offer = std::make_shared<ClipFileOfferSlot>();
  FeatureMap features;
  std::shared_ptr<FileWorker> worker;  // none: files streams end at once
  DesktopUser host;
  std::optional<ActivitySender> activity;
  // The viewer's key (empty: unknown), and the clock that bounds waits
  // (none: unbounded); must outlive every task given this context.
  std::vector<std::uint8_t> viewer_key;
  kova_rt::Clock* clock = nullptr;

  bool files_allowed() const;
  bool clipboard_allowed() const;
  bool feature(std::int32_t f) const { return has_feature(features, f); }
};

// At the session's end, once its tasks are stopped: each upload that never
// finished (and did not fail, which its frames told) is reported as cut
// short with the bytes its records keep, and the registry is emptied.
void report_cut_uploads(const WorkContext& context);

// The answer with id 0, no scope and `error`.
kova::v1::FilesResponse error_response(std::uint64_t id, std::uint64_t transfer, std::uint32_t file,
                                       kova::v1::FileErrorCode code, std::string detail);

// Writes `bytes` at `offset` of `path` through the worker and completes the
// writes; why not otherwise.
boost::asio::awaitable<std::expected<void, FileIoError>> write_at(FileWorker& worker, std::string path,
                                                                  std::uint64_t offset,
                                                                  std::span<const std::uint8_t> bytes);

// Reads exactly out.size() bytes; EarlyEof when the source ends first.
boost::asio::awaitable<std::expected<void, FileIoError>> read_full(FileSource& source, std::span<std::uint8_t> out);

// The checks a FILE_DATA header must pass against its planned file.
bool file_data_header_ok(const kova::v1::FileDataHeader& header, std::uint64_t planned_size, std::uint64_t chunk);

// One FILE_DATA stream of an upload: checks the header against the plan,
// reads, hashes and writes each chunk into the partial file, records the
// chunks, reports progress and gives a complete file its final name.
boost::asio::awaitable<void> receive_file_data(kova::v1::FileDataHeader header, WorkContext context,
                                               std::unique_ptr<ControlRecv> stream);

// Renames "<destination>.kova-partial" to the first free name among the
// destination and "name (2).ext" .. "name (99).ext", then removes the chunk
// record. Fails with NoFreeName, Rename or the worker's error.
boost::asio::awaitable<std::expected<std::string, FileIoError>> choose_free_name(FileWorker& worker,
                                                                                std::string destination);

// Ends the upload when every planned entry is saved: activity, the clipboard
// URI list for a clipboard upload, Done, and the entry's removal.
boost::asio::awaitable<void> finish_upload(const WorkContext& context, std::uint64_t transfer);

// Puts `urls` on the host clipboard as one "text/uri-list".
boost::asio::awaitable<void> publish_uri_list(std::vector<std::string> urls, Desktop& host);

// How a worker's answer reads inside "rename: {}" and similar texts.
std::string render_answer(const kova::v1::FilesResponse& answer);

}  // namespace kova_session::transfer

namespace kova_session::streams {

// Exactly `n` bytes of `stream`, or protocol("stream ended early") when it
// ends or fails first.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, ErrorKind>> read_exact(ControlRecv& stream,
                                                                                      std::uint64_t n);

}  // namespace kova_session::streams
