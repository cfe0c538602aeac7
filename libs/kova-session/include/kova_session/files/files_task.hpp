// A files stream of a viewer session: the task that reads its requests one
// at a time and the writer that frames every answer onto its send half.
// Listings and file operations go to the file worker; an upload plan is
// accepted here before its data arrives on FILE_DATA streams; downloads, and
// plans that wait for another session's upload to give way, run as tasks of
// their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/notify.hpp"
#include "kova_session/files/transfer.hpp"
#include "kova_session/link/session_link.hpp"

namespace kova_session::codec {

// Writes each queued response as one frame, flushing after each, and
// finishes the stream once every sender is gone; a response encoding to more
// than `limit` bytes, or a failed write, finishes it early.
boost::asio::awaitable<void> run_response_writer(std::unique_ptr<ControlSend> send,
                                                 transfer::ResponseReceiver responses, std::uint64_t limit);

}  // namespace kova_session::codec

namespace kova_session::work {

inline constexpr std::size_t kFilesReadChunk = 16'384;
inline constexpr std::size_t kFilesFrameLimit = 1'048'576;
// Chunk proofs a files stream holds for later downloads, over all transfers.
inline constexpr std::size_t kMaxPendingProofs = 4'096;

// Serves one files stream until it ends or fails.
boost::asio::awaitable<void> run_files_task(transfer::WorkContext context, std::unique_ptr<ControlRecv> recv,
                                            std::unique_ptr<ControlSend> send);

// The paths of the host clipboard's file offer when `listing_ref` names it
// and the clipboard permission is set; none otherwise.
std::optional<std::vector<std::string>> resolve_clip_files(const transfer::WorkContext& context,
                                                           std::string_view listing_ref);

// The top level of a download plan as listing entries; a folder's size is
// the sum of everything below it.
std::vector<kova::v1::DirEntry> plan_to_listing_entries(const kova::v1::TransferPlan& plan);

// A plan that waits for the same upload on another session to give way
// waits on its own, not in its files stream's turn. The files task hears of
// the wait here, and drops a plan that a cancel or a newer plan of its
// transfer overtook while it waited: it then registers nothing.
struct PlanWait {
  kova_rt::Notify waits;  // notified as the plan begins to wait
  std::atomic<bool> dropped{false};
};

// Checks an upload plan, prepares its files (folders, resumed chunks, empty
// files) and registers it; every answer carries `id`. `wait` (none: the
// plan is not told apart) hears of a wait for a takeover.
boost::asio::awaitable<void> accept_upload_plan(kova::v1::TransferPlan plan, transfer::WorkContext context,
                                                std::shared_ptr<FileWorker> worker,
                                                transfer::ResponseSender responses, std::uint64_t id,
                                                std::shared_ptr<PlanWait> wait = nullptr);

// The clipboard upload cache under the console user's home.
inline constexpr std::string_view kClipCacheFolder = "/Library/Caches/Orvane Kova/Clipboard";
// A transfer id as the 16 lowercase hexadecimal digits of its cache folder.
std::string transfer_folder_name(std::uint64_t transfer);

}  // namespace kova_session::work
