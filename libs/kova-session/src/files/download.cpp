// Downloads of the viewer.
#include <algorithm>
#include <utility>

#include "kova_session/files/download.hpp"

namespace kova_session::download {

std::uint64_t run_limit(std::uint64_t chunk) { return std::max<std::uint64_t>(1, transfer::kMaxFrameData / chunk); }

boost::asio::awaitable<void> run_download(transfer::WorkContext, kova::v1::DownloadRequest,
                                          std::vector<kova::v1::ChunkProof>, std::shared_ptr<FileWorker>,
                                          transfer::ResponseSender, std::uint64_t) {
  co_return;
}

}  // namespace kova_session::download
