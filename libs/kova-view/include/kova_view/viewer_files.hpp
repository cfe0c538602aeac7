// The viewer's side of the files service: requests on a files stream,
// downloads whose FILE_DATA streams are checked chunk by chunk and written
// into a local folder, and the BLOB streams of clipboard data and
// screenshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova/v1/files.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "kova_net/link.hpp"
#include "kova_rt/clock.hpp"
#include "kova_rt/expected.hpp"

namespace kova_view {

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

struct ViewerBlob {
  kova::v1::BlobHeader header;
  std::vector<std::uint8_t> bytes;
};

// The next stream the host opens, read to its end as a BLOB stream.
boost::asio::awaitable<std::expected<ViewerBlob, std::string>> receive_blob(
    std::shared_ptr<kova_net::Link> link, kova_rt::Clock& clock, kova_rt::Duration limit = std::chrono::seconds(30));

}  // namespace kova_view
