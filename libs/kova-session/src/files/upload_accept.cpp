// Upload plan acceptance: the plan is checked, its folders made, files that
// an earlier attempt left complete or partial found through their chunk
// records, and the upload registered for its FILE_DATA streams.
#include <cstdio>
#include <utility>

#include "kova/v1/enums.kova.hpp"
#include "kova_session/feature_map.hpp"
#include "kova_session/files/files_task.hpp"

namespace kova_session::work {

namespace {

using kova::v1::FileErrorCode;
using transfer::error_response;

kova::v1::FilesRequest worker_op(kova::v1::FileOp op) {
  kova::v1::FilesRequest r;
  r.set_file_op(std::move(op));
  return r;
}

kova::v1::FileOp mkdir_op(std::string path) {
  kova::v1::FileOp op;
  op.set_mkdir(std::move(path));
  return op;
}

kova::v1::FileOp remove_op(std::string path) {
  kova::v1::FileOp op;
  op.set_remove(std::move(path));
  return op;
}

kova::v1::FilesRequest list_request(std::string path, bool hidden) {
  kova::v1::ListDir list;
  list.set_path(std::move(path));
  list.set_show_hidden(hidden);
  kova::v1::FilesRequest r;
  r.set_list(std::move(list));
  return r;
}

// Removes `path`; a file that is not there counts as removed. The failure's
// text otherwise.
boost::asio::awaitable<std::optional<std::string>> remove_stale(FileWorker& worker, std::string path) {
  auto answer = co_await worker.request(worker_op(remove_op(std::move(path))));
  if (!answer) {
    if (answer.error().kind() == HostError::Kind::NotFound) co_return std::nullopt;
    co_return answer.error().display();
  }
  if (answer->has_error() && answer->error().code() != FileErrorCode::FILE_ERROR_NOT_FOUND) {
    co_return answer->error().detail().empty() ? transfer::render_answer(*answer) : answer->error().detail();
  }
  co_return std::nullopt;
}

// The whole chunk record, when it is no longer than `limit`; none when it
// cannot be read or is longer (it then does not count).
boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_record(FileWorker& worker, std::string path,
                                                                             std::uint64_t limit) {
  auto source = co_await worker.open_read(std::move(path), 0);
  if (!source) co_return std::nullopt;
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await (*source)->read(buf);
    if (!n) co_return std::nullopt;
    if (*n == 0) break;
    if (out.size() + *n > limit) co_return std::nullopt;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

}  // namespace

std::string transfer_folder_name(std::uint64_t transfer) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(transfer));
  return text;
}

boost::asio::awaitable<void> accept_upload_plan(kova::v1::TransferPlan plan, transfer::WorkContext context,
                                                std::shared_ptr<FileWorker> worker,
                                                transfer::ResponseSender responses, std::uint64_t id,
                                                std::shared_ptr<PlanWait> wait) {
  auto answer = [&](kova::v1::FilesResponse r) {
    r.set_id(id);
    (void)responses.try_send(std::move(r));
  };
  const std::uint64_t transfer = plan.transfer();
  std::string root = plan.root();
  // 1-2. A clipboard upload goes to a fresh folder of the cache.
  const bool clipboard = root.size() >= 10 && root.starts_with(transfer::kClipRootPrefix);
  if (clipboard) {
    std::optional<std::string> home;
    const bool allowed = context.clipboard_allowed() && context.feature(kFeatureClipFiles);
    if (allowed) {
      auto listed = co_await worker->request(list_request({}, false));
      if (listed && listed->has_listing() && listed->listing().path().starts_with('/')) {
        home = listed->listing().path();
      }
    }
    if (!allowed || !home) {
      answer(error_response(id, transfer, 0, FileErrorCode::FILE_ERROR_DENIED, "clipboard files"));
      co_return;
    }
    const auto last = home->find_last_not_of('/');
    const std::string home_path = last == std::string::npos ? std::string{} : home->substr(0, last + 1);
    const std::string cache_root = home_path + std::string(kClipCacheFolder);
    const std::string own = transfer_folder_name(transfer);
    const std::string folder = cache_root + "/" + own;
    // Earlier clipboard uploads are cleared, except those still registered
    // (another files stream of the session may still be receiving one).
    std::set<std::string> spared{own};
    {
      std::lock_guard lock(context.registry->m);
      for (const auto& [t, e] : context.registry->uploads) {
        if (e.clipboard) spared.insert(transfer_folder_name(t));
      }
    }
    auto cached = co_await worker->request(list_request(cache_root, true));
    if (cached && cached->has_listing()) {
      for (const auto& entry : cached->listing().entries()) {
        if (spared.contains(entry.name())) continue;
        (void)co_await worker->request(worker_op(remove_op(cache_root + "/" + entry.name())));
      }
    }
    std::string prefix;
    std::size_t start = 0;
    while (start <= folder.size()) {
      auto end = folder.find('/', start);
      if (end == std::string::npos) end = folder.size();
      if (end > start) {
        prefix += "/" + folder.substr(start, end - start);
        if (prefix.size() > home->size()) (void)co_await worker->request(worker_op(mkdir_op(prefix)));
      }
      start = end + 1;
    }
    root = folder;
  }
  // 3-4. Paged plans and unsafe paths are refused.
  bool rejected = plan.more();
  for (const auto& f : plan.files()) rejected = rejected || !transfer::is_safe_relative_path(f.path());
  rejected = rejected || !transfer::is_safe_request_path(root);
  if (rejected) {
    answer(error_response(id, transfer, 0, FileErrorCode::FILE_ERROR_BAD_PATH, "plan rejected"));
    co_return;
  }
  // A destination another upload is writing is refused before anything of
  // it is touched: its partial file is that upload's. The same upload of
  // this viewer on another session gives way first.
  const std::size_t n = plan.files().size();
  std::shared_ptr<const transfer::DestinationClaim> claim;
  {
    std::vector<std::string> destinations;
    std::vector<std::uint32_t> indices;
    for (const auto& f : plan.files()) {
      if (f.dir()) continue;
      destinations.push_back(transfer::join_path(root, f.path()));
      indices.push_back(f.index());
    }
    std::function<void()> on_wait;
    if (wait) on_wait = [wait] { wait->waits.notify_one(); };
    auto claiming = transfer::claim_destinations({context.registry, transfer, context.viewer_key},
                                                 std::move(destinations), context.clock, std::move(on_wait));
    auto claimed = co_await std::move(claiming);
    if (!claimed) {
      answer(error_response(id, transfer, indices[claimed.error().position], FileErrorCode::FILE_ERROR_IO,
                            std::move(claimed.error().detail)));
      co_return;
    }
    claim = std::move(*claimed);
  }
  // 5-7. Each planned file.
  const std::uint64_t chunk = transfer::effective_chunk_size(plan.chunk_size());
  std::vector<std::set<std::uint32_t>> chunk_sets(n);
  std::vector<std::optional<std::string>> final_paths(n);
  std::vector<std::uint64_t> kept(n);  // what the records found keep
  std::set<std::uint32_t> completed;
  for (std::size_t p = 0; p < n; ++p) {
    const auto& f = plan.files()[p];
    const std::uint32_t i = f.index();
    const std::string target = transfer::join_path(root, f.path());
    if (f.dir()) {
      auto made = co_await worker->request(worker_op(mkdir_op(target)));
      if (!made) {
        answer(error_response(id, transfer, i, FileErrorCode::FILE_ERROR_IO, "create failed"));
        co_return;
      }
      final_paths[p] = target;
      completed.insert(i);
      continue;
    }
    const std::uint64_t count = transfer::chunk_count(f.size(), chunk);
    auto record = co_await read_record(*worker, target + std::string(transfer::kRecordSuffix),
                                       transfer::longest_chunk_record(count));
    std::optional<std::set<std::uint32_t>> held;
    if (auto parsed = record ? transfer::parse_chunk_record(*record, f.size(), f.modified_ms(), chunk) : std::nullopt) {
      auto content = co_await read_record(*worker, target + std::string(transfer::kContentSuffix),
                                          transfer::kContentFileSize);
      if (transfer::same_content(*parsed, transfer, f.manifest_hash(), context.viewer_key, content)) {
        held = std::move(parsed->chunks);
      }
    }
    if (!held) {
      // A stale partial file and record must go before anything new is
      // recorded: the next record header lands at offset 0 over the old one,
      // whose tail a later resume would trust.
      for (std::string_view suffix : {transfer::kPartialSuffix, transfer::kRecordSuffix, transfer::kContentSuffix}) {
        if (auto failed = co_await remove_stale(*worker, target + std::string(suffix))) {
          answer(error_response(id, transfer, i, FileErrorCode::FILE_ERROR_IO, "io: " + *failed));
          co_return;
        }
      }
      held.emplace();
    }
    chunk_sets[p] = *held;
    kept[p] = transfer::chunk_bytes(*held, f.size(), chunk);
    if (held->size() >= count) {
      if (f.size() == 0) {
        auto made = co_await transfer::write_at(*worker, target + std::string(transfer::kPartialSuffix), 0, {});
        if (!made) {
          answer(error_response(id, transfer, i, FileErrorCode::FILE_ERROR_IO, "create failed"));
          co_return;
        }
      }
      auto name = co_await transfer::choose_free_name(*worker, target);
      if (!name) {
        answer(error_response(id, transfer, i, FileErrorCode::FILE_ERROR_IO,
                              transfer::TransferError::io(name.error()).display()));
        co_return;
      }
      final_paths[p] = *name;
      completed.insert(i);
    } else if (!held->empty()) {
      kova::v1::ResumeAnswer resume;
      resume.set_transfer(transfer);
      resume.set_file(i);
      resume.set_have_chunks(std::vector<std::uint32_t>(held->begin(), held->end()));
      resume.set_first_chunk(0);
      resume.set_checked_chunks(static_cast<std::uint32_t>(held->size()));
      kova::v1::FilesResponse r;
      r.set_resume(std::move(resume));
      answer(std::move(r));
    }
  }
  // 8-10. Register, answer, and finish at once when nothing is left to come;
  // nothing of a plan that was dropped while it waited.
  if (wait && wait->dropped) co_return;
  {
    transfer::UploadEntry entry{.transfer = transfer,
                                .root = root,
                                .files = plan.files(),
                                .chunk_sets = std::move(chunk_sets),
                                .records = std::vector<transfer::UploadEntry::RecordState>(n),
                                .final_paths = std::move(final_paths),
                                .responses = responses,
                                .chunk_size = chunk,
                                .saved = completed,
                                .complete = completed,
                                .clipboard = clipboard,
                                .claim = std::move(claim)};
    entry.ledger->kept = std::move(kept);
    std::lock_guard lock(context.registry->m);
    context.registry->uploads.insert_or_assign(transfer, std::move(entry));
  }
  kova::v1::FilesResponse ok;
  ok.set_ok(true);
  answer(std::move(ok));
  co_await transfer::finish_upload(context, transfer);
}

}  // namespace kova_session::work
