// A download of the viewer: the worker plans it, the viewer's chunk proofs
// are checked, and every missing run of chunks goes out on a FILE_DATA
// stream of its own, hashed first and then sent, paced with the session's
// other bulk transfers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_session/files/transfer.hpp"

namespace kova_session::download {

// The most chunks one run (one FILE_DATA stream) carries: its bytes stay
// within one frame's 256 MiB, and its header, 34 bytes per hash, within the
// 64 KiB StreamOpen limit.
std::uint64_t run_limit(std::uint64_t chunk);

boost::asio::awaitable<void> run_download(transfer::WorkContext context, kova::v1::DownloadRequest request,
                                          std::vector<kova::v1::ChunkProof> proofs,
                                          std::shared_ptr<FileWorker> worker, transfer::ResponseSender responses,
                                          std::uint64_t id);

}  // namespace kova_session::download
