// The files stream's request task: one request at a time, in arrival order.
#include <unordered_map>
#include <utility>

#include "kova/v1/enums.kova.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_session/files/download.hpp"
#include "kova_session/files/files_task.hpp"

namespace kova_session::work {

namespace {

using kova::v1::FileErrorCode;
using transfer::error_response;
using Op = kova::v1::FilesRequest::OpCase;

// The lowest payload field of a FilesRequest (1 is the id).
constexpr std::uint32_t kFilesRequestFirstArm = 2;

// A listing or file operation passed to the worker; its answer goes back
// under the request's id, unchanged.
boost::asio::awaitable<void> forward_to_worker(FileWorker& worker, kova::v1::FilesRequest request,
                                               transfer::ResponseSender& out) {
  const std::uint64_t id = request.id();
  auto answer = co_await worker.request(std::move(request));
  if (!answer) {
    (void)out.try_send(error_response(id, 0, 0, FileErrorCode::FILE_ERROR_IO, answer.error().display()));
    co_return;
  }
  answer->set_id(id);
  (void)out.try_send(std::move(*answer));
}

bool file_op_paths_safe(const kova::v1::FileOp& op) {
  switch (op.op_case()) {
    case kova::v1::FileOp::OpCase::kMkdir: return transfer::is_safe_request_path(op.mkdir());
    case kova::v1::FileOp::OpCase::kRemove: return transfer::is_safe_request_path(op.remove());
    case kova::v1::FileOp::OpCase::kRename:
      return transfer::is_safe_request_path(op.rename().from()) && transfer::is_safe_request_path(op.rename().to());
    case kova::v1::FileOp::OpCase::kNotSet: break;
  }
  return false;
}

// A plan waiting, on its own, for the same upload on another session to
// give way.
struct WaitingPlan {
  kova_rt::JoinHandle<void> task;
  std::shared_ptr<PlanWait> wait;
};

struct FilesTask {
  transfer::WorkContext context;
  std::shared_ptr<FileWorker> worker;
  transfer::ResponseSender out;
  std::unordered_map<std::uint64_t, std::vector<kova::v1::ChunkProof>> proofs;
  std::size_t proof_count = 0;
  // The downloads it started. They outlive a files stream that the viewer
  // ends, but not the task's abort (the session's end): then they go too.
  std::shared_ptr<std::vector<kova_rt::JoinHandle<void>>> downloads =
      std::make_shared<std::vector<kova_rt::JoinHandle<void>>>();
  // By transfer. The task waits for them at its end, and aborts them with
  // its own abort.
  std::shared_ptr<std::unordered_map<std::uint64_t, WaitingPlan>> waiting =
      std::make_shared<std::unordered_map<std::uint64_t, WaitingPlan>>();

  void answer(kova::v1::FilesResponse r) { (void)out.try_send(std::move(r)); }

  boost::asio::awaitable<void> dispatch(kova::v1::FilesRequest request);
  boost::asio::awaitable<void> upload(std::uint64_t id, kova::v1::TransferPlan plan);
  boost::asio::awaitable<void> clip_listing(std::uint64_t id, const kova::v1::ListDir& list);
  // A plan of `transfer` still waiting is overtaken (by a cancel or a newer
  // plan): it registers nothing.
  void drop_waiting(std::uint64_t transfer);
};

void FilesTask::drop_waiting(std::uint64_t transfer) {
  std::erase_if(*waiting, [](const auto& w) { return w.second.task.is_finished(); });
  auto it = waiting->find(transfer);
  if (it == waiting->end()) return;
  it->second.wait->dropped = true;
  it->second.task.abort();
  waiting->erase(it);
}

// Accepted in the stream's turn, as every request, unless the plan must wait
// for the same upload on another session to give way (up to the takeover's
// patience): then it waits on its own, and the stream's next requests (a
// listing, a cancel, other plans) are served meanwhile.
boost::asio::awaitable<void> FilesTask::upload(std::uint64_t id, kova::v1::TransferPlan plan) {
  const std::uint64_t transfer = plan.transfer();
  drop_waiting(transfer);
  auto wait = std::make_shared<PlanWait>();
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  auto accepting =
      kova_rt::spawn(ex, accept_upload_plan(std::move(plan), context, worker, out, id, wait), "upload-plan");
  struct AbortOnExit {
    kova_rt::JoinHandle<void>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_on_exit{accepting};
  auto r = co_await kova_rt::select(accepting.on_join(), wait->waits.on_notified());
  if (r.index() == 1) waiting->insert_or_assign(transfer, WaitingPlan{std::move(accepting), std::move(wait)});
}

boost::asio::awaitable<void> FilesTask::dispatch(kova::v1::FilesRequest request) {
  const std::uint64_t id = request.id();
  if (!context.files_allowed()) {
    answer(error_response(id, 0, 0, FileErrorCode::FILE_ERROR_DENIED, "permission"));
    co_return;
  }
  switch (request.op_case()) {
    case Op::kNotSet: co_return;
    case Op::kList:
      if (!transfer::is_safe_request_path(request.list().path())) {
        answer(error_response(id, 0, 0, FileErrorCode::FILE_ERROR_BAD_PATH, {}));
        co_return;
      }
      co_await forward_to_worker(*worker, std::move(request), out);
      co_return;
    case Op::kFileOp:
      if (!file_op_paths_safe(request.file_op())) {
        answer(error_response(id, 0, 0, FileErrorCode::FILE_ERROR_BAD_PATH, {}));
        co_return;
      }
      co_await forward_to_worker(*worker, std::move(request), out);
      co_return;
    case Op::kUpload: co_await upload(id, std::move(*request.mutable_upload())); co_return;
    case Op::kDownload: {
      kova::v1::DownloadRequest download = std::move(*request.mutable_download());
      if (download.paths_size() == 1 && download.paths()[0].size() >= 10 &&
          download.paths()[0].starts_with(transfer::kClipRootPrefix)) {
        auto paths = resolve_clip_files(context, std::string_view(download.paths()[0]).substr(10));
        if (!paths) {
          answer(error_response(id, download.transfer(), 0, FileErrorCode::FILE_ERROR_NOT_FOUND, "clipboard changed"));
          co_return;
        }
        download.set_paths(std::move(*paths));
      }
      std::vector<kova::v1::ChunkProof> held;
      if (auto it = proofs.find(download.transfer()); it != proofs.end()) {
        held = std::move(it->second);
        proof_count -= held.size();
        proofs.erase(it);
      }
      std::erase_if(*downloads, [](const kova_rt::JoinHandle<void>& d) { return d.is_finished(); });
      downloads->push_back(kova_rt::spawn(
          co_await boost::asio::this_coro::executor,
          download::run_download(context, std::move(download), std::move(held), worker, out, id), "download"));
      co_return;
    }
    case Op::kCancel: {
      drop_waiting(request.cancel());
      {
        std::lock_guard lock(context.registry->m);
        context.registry->uploads.erase(request.cancel());
      }
      answer(error_response(id, request.cancel(), 0, FileErrorCode::FILE_ERROR_CANCELLED, {}));
      co_return;
    }
    case Op::kResumeCheck:
      if (proof_count >= kMaxPendingProofs) co_return;
      proofs[request.resume_check().transfer()].push_back(std::move(*request.mutable_resume_check()));
      ++proof_count;
      co_return;
    case Op::kClipListing: co_await clip_listing(id, request.clip_listing()); co_return;
  }
}

boost::asio::awaitable<void> FilesTask::clip_listing(std::uint64_t id, const kova::v1::ListDir& list) {
  auto changed = [&] { answer(error_response(id, 0, 0, FileErrorCode::FILE_ERROR_NOT_FOUND, "clipboard changed")); };
  auto paths = resolve_clip_files(context, list.path());
  if (!paths) {
    changed();
    co_return;
  }
  kova::v1::DownloadRequest download;
  download.set_paths(std::move(*paths));
  kova::v1::FilesRequest plan_request;
  plan_request.set_download(std::move(download));
  auto plan = co_await worker->request(std::move(plan_request));
  if (!plan || !plan->has_plan()) {
    changed();
    co_return;
  }
  kova::v1::DirListing listing;
  listing.set_path(list.path());
  listing.set_entries(plan_to_listing_entries(plan->plan()));
  kova::v1::FilesResponse r;
  r.set_id(id);
  r.set_listing(std::move(listing));
  answer(std::move(r));
}

}  // namespace

std::optional<std::vector<std::string>> resolve_clip_files(const transfer::WorkContext& context,
                                                           std::string_view listing_ref) {
  if (!context.clipboard_allowed() || !context.clip_offer) return std::nullopt;
  std::lock_guard lock(context.clip_offer->m);
  const auto& offer = context.clip_offer->offer;
  if (!offer || offer->listing_ref != listing_ref) return std::nullopt;
  return offer->paths;
}

std::vector<kova::v1::DirEntry> plan_to_listing_entries(const kova::v1::TransferPlan& plan) {
  std::vector<kova::v1::DirEntry> out;
  for (const auto& f : plan.files()) {
    if (f.path().find('/') != std::string::npos) continue;
    kova::v1::DirEntry e;
    e.set_name(f.path());
    e.set_dir(f.dir());
    std::uint64_t size = f.size();
    if (f.dir()) {
      size = 0;
      const std::string below = f.path() + "/";
      for (const auto& g : plan.files()) {
        if (g.path().starts_with(below)) size += g.size();
      }
    }
    e.set_size(size);
    e.set_modified_ms(f.modified_ms());
    out.push_back(std::move(e));
  }
  return out;
}

boost::asio::awaitable<void> run_files_task(transfer::WorkContext context, std::unique_ptr<ControlRecv> recv,
                                            std::unique_ptr<ControlSend> send) {
  auto [tx, rx] = kova_rt::mpsc::unbounded_channel<kova::v1::FilesResponse>();
  kova_rt::spawn(co_await boost::asio::this_coro::executor,
                 codec::run_response_writer(std::move(send), std::move(rx), kFilesFrameLimit), "files-writer")
      .detach();
  if (!context.worker) co_return;
  FilesTask task{context, context.worker, std::move(tx), {}, 0};
  // Left by an abort (not a return): the downloads and the waiting plans are
  // aborted with it.
  struct AbortDownloads {
    std::shared_ptr<std::vector<kova_rt::JoinHandle<void>>> downloads;
    std::shared_ptr<std::unordered_map<std::uint64_t, WaitingPlan>> waiting;
    bool ended = false;
    ~AbortDownloads() {
      for (auto& [transfer, plan] : *waiting) plan.task.abort();
      if (ended) return;
      for (auto& d : *downloads) d.abort();
    }
  } abort_downloads{task.downloads, task.waiting};
  // The plans still waiting end before the task does: their answers go out
  // on this stream.
  auto end_waiting = [&]() -> boost::asio::awaitable<void> {
    for (auto& [transfer, plan] : *task.waiting) (void)co_await plan.task.join();
    abort_downloads.ended = true;
  };
  StreamFrameReader reader(kFilesFrameLimit);
  std::vector<std::uint8_t> scratch(kFilesReadChunk);
  for (;;) {
    auto frame = reader.next_frame();
    if (!frame) {  // oversized, malformed length, or failed before
      co_await end_waiting();
      co_return;
    }
    if (*frame) {
      const auto bytes = **frame;
      std::optional<kova::v1::FilesRequest> request;
      if (check_envelope(bytes, kFilesRequestFirstArm)) {
        auto decoded = kova::v1::FilesRequest::decode(kova_wire::as_chars(bytes), kova_wire::Profile::Strict);
        if (decoded) request = std::move(*decoded);
      }
      if (!request) {
        reader.set_failed();
        recv->stop(1);
        co_await end_waiting();
        co_return;
      }
      co_await task.dispatch(std::move(*request));
      continue;
    }
    auto n = co_await recv->read(scratch);
    if (!n || *n == 0) {  // a read error, the end, or the end inside a frame
      co_await end_waiting();
      co_return;
    }
    reader.append(std::span<const std::uint8_t>(scratch).first(*n));
  }
}

}  // namespace kova_session::work
