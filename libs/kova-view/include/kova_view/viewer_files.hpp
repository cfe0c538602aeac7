// The viewer's side of the files service: requests on a files stream,
// uploads whose FILE_DATA streams carry a hash per chunk, downloads whose
// FILE_DATA streams are checked chunk by chunk and written into a local
// folder, and the BLOB streams of clipboard data and screenshots.
#pragma once

#include <chrono>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kova/v1/files.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "kova_net/link.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/task.hpp"

namespace kova_view {

// A stream the host opened, read to its end: its header and the bytes
// behind it.
struct HostStream {
  kova::v1::StreamOpen header;
  std::vector<std::uint8_t> bytes;
};

// The streams the host opens on one link, accepted as they come, each read
// by a task of its own: FILE_DATA runs and BLOBs are read whole and kept for
// whoever asks; every other kind (the cursor stream, screen updates) is read
// and thrown away, so that no stream holds the link's flow control. Lives on
// the strand of its owner; ends its tasks when destroyed.
class HostStreams {
 public:
  using Item = std::expected<HostStream, std::string>;

  HostStreams(std::shared_ptr<kova_net::Link> link, boost::asio::any_io_executor strand);
  ~HostStreams();
  HostStreams(const HostStreams&) = delete;
  HostStreams& operator=(const HostStreams&) = delete;

  // FILE_DATA streams (or why one could not be read), in the order they ended.
  kova_rt::mpsc::Receiver<Item>& file_data() { return file_data_rx_; }
  // The BLOB stream answering request `request_id`, within `limit`; blobs
  // of other requests are kept for later calls.
  boost::asio::awaitable<std::expected<HostStream, std::string>> blob(std::uint64_t request_id, kova_rt::Clock& clock,
                                                                     kova_rt::Duration limit);
  // Streams of other kinds read and thrown away so far.
  std::uint64_t drained() const { return drained_->load(); }

 private:
  using Queue = std::pair<kova_rt::mpsc::Sender<Item>, kova_rt::mpsc::Receiver<Item>>;
  HostStreams(std::shared_ptr<kova_net::Link> link, boost::asio::any_io_executor strand, Queue file_data, Queue blobs);

  kova_rt::mpsc::Receiver<Item> file_data_rx_;
  kova_rt::mpsc::Receiver<Item> blobs_rx_;
  std::map<std::uint64_t, Item> kept_blobs_;
  std::shared_ptr<std::atomic<std::uint64_t>> drained_;
  kova_rt::JoinHandle<void> acceptor_;
};

// Sends `request` on a new files stream and gives the host's first answer.
boost::asio::awaitable<std::expected<kova::v1::FilesResponse, std::string>> files_request(
    std::shared_ptr<kova_net::Link> link, kova_rt::Clock& clock, kova::v1::FilesRequest request,
    kova_rt::Duration limit = std::chrono::seconds(30));

struct ViewerDownload {
  std::uint64_t transfer = 1;
  std::vector<std::string> paths;  // on the host, or one "kova-clip:" reference
  std::uint32_t chunk_size = 0;
  // Chunks the viewer already holds, sent as resume checks first.
  std::vector<kova::v1::ChunkProof> proofs;
  // The local folder the plan's entries land in, under their relative
  // paths; bytes are written at their offsets into what is already there.
  std::string into;
  kova_rt::Duration limit = std::chrono::seconds(60);
};

struct ViewerDownloadReport {
  std::vector<kova::v1::FilesResponse> responses;  // in arrival order
  std::vector<kova::v1::FileDataHeader> runs;      // headers of the FILE_DATA streams
  std::uint64_t data_bytes = 0;                    // file bytes received on them
  std::string failure;                             // empty when everything checked out
};

// One download: the request (behind its proofs) on a files stream, the
// responses until Done or an Error, and every FILE_DATA stream the plan
// calls for. Each run's length and chunk hashes are checked before its bytes
// are written.
boost::asio::awaitable<ViewerDownloadReport> download_files(std::shared_ptr<kova_net::Link> link,
                                                            kova_rt::Clock& clock, ViewerDownload download);
// The same, taking the runs from the session's `streams` of that link.
boost::asio::awaitable<ViewerDownloadReport> download_files(HostStreams& streams,
                                                            std::shared_ptr<kova_net::Link> link,
                                                            kova_rt::Clock& clock, ViewerDownload download);

struct ViewerUpload {
  std::uint64_t transfer = 1;
  // The folder on the host the files land in ("": the host's default, the
  // console user's home).
  std::string root;
  // Local files, each planned under its file name.
  std::vector<std::filesystem::path> files;
  std::uint32_t chunk_size = 1u << 20;
  // Each file's manifest_hash in the plan, in file order (missing or empty:
  // none).
  std::vector<std::string> manifest_hashes;
  // Sends only this many chunks in all, waits until the host's progress
  // counts them, and leaves the upload unfinished (as an interrupted one).
  std::optional<std::uint64_t> stop_after_chunks;
  // Sends a cancel of the transfer right behind the plan, on its stream, and
  // ends once the host answers it.
  bool cancel_behind_plan = false;
  kova_rt::Duration limit = std::chrono::seconds(120);
};

struct ViewerUploadReport {
  std::vector<kova::v1::FilesResponse> responses;  // in arrival order
  // Where the host saved the files (TransferDone), in plan order.
  std::vector<std::string> saved_paths;
  std::uint64_t data_bytes = 0;      // file bytes sent on FILE_DATA streams
  std::uint64_t resumed_chunks = 0;  // chunks the host said it held (ResumeAnswer)
  bool stopped = false;              // left unfinished after stop_after_chunks
  // cancel_behind_plan: from sending the cancel to the host's answer.
  std::optional<kova_rt::Duration> cancel_answered_after;
  std::string failure;               // empty when the host saved every file (or stopped as asked)
};

// One upload: the plan on a files stream, the chunks the host does not hold
// yet on FILE_DATA streams (each with its BLAKE3 chunk hashes, which the host
// checks), then the responses until the host's TransferDone or an error.
boost::asio::awaitable<ViewerUploadReport> upload_files(std::shared_ptr<kova_net::Link> link, kova_rt::Clock& clock,
                                                        ViewerUpload upload);

struct ViewerBlob {
  kova::v1::BlobHeader header;
  std::vector<std::uint8_t> bytes;
};

// The next stream the host opens, read to its end as a BLOB stream.
boost::asio::awaitable<std::expected<ViewerBlob, std::string>> receive_blob(
    std::shared_ptr<kova_net::Link> link, kova_rt::Clock& clock, kova_rt::Duration limit = std::chrono::seconds(30));

}  // namespace kova_view
