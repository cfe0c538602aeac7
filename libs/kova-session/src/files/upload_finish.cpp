// The end of an upload: a complete partial file takes the first free name,
// and once every planned entry is saved the viewer learns the final paths.
#include <utility>

#include "kova/v1/enums.kova.hpp"
#include "kova_rt/task.hpp"
#include "kova_session/files/transfer.hpp"

namespace kova_session::transfer {

namespace {

// Candidate k (2..99) of `destination`: "stem (k).ext", or "name (k)".
std::string numbered_candidate(const std::string& destination, int k) {
  // The folder is split off first, so a dot in a folder name is not taken for an extension:
  // "/a.b/notes" with k 2 gives "/a.b/notes (2)".
  const auto slash = destination.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string{} : destination.substr(0, slash);
  const std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
  const auto dot = name.rfind('.');
  std::string renamed;
  // The last dot splits the name, so "archive.tar.gz" with k 2 becomes "archive.tar (2).gz". A
  // leading dot starts no extension: ".profile" becomes ".profile (2)".
  if (dot != std::string::npos && dot != 0) {
    renamed = name.substr(0, dot) + " (" + std::to_string(k) + ")." + name.substr(dot + 1);
  } else {
    renamed = name + " (" + std::to_string(k) + ")";
  }
  return slash == std::string::npos ? renamed : dir + "/" + renamed;
}

kova::v1::FilesRequest file_op_request(kova::v1::FileOp op) {
  kova::v1::FilesRequest r;
  r.set_file_op(std::move(op));
  return r;
}

}  // namespace

// Tries the rename itself on each candidate instead of first asking whether the name is free, and
// moves on when told that it exists. The first try is the plain destination, then numbers 2 to 99.
// Returns the path the file ended up with.
boost::asio::awaitable<std::expected<std::string, FileIoError>> choose_free_name(FileWorker& worker,
                                                                                std::string destination) {
  const std::string partial = destination + std::string(kPartialSuffix);
  for (int k = 1; k < 100; ++k) {
    std::string candidate = k == 1 ? destination : numbered_candidate(destination, k);
    kova::v1::Rename rename;
    rename.set_from(partial);
    rename.set_to(candidate);
    kova::v1::FileOp op;
    op.set_rename(std::move(rename));
    auto answer = co_await worker.request(file_op_request(std::move(op)));
    if (!answer) {
      // A taken name can be reported in two ways, as a worker error whose text contains "exists"
      // or as an answer with FILE_ERROR_EXISTS; both lead to the next candidate.
      if (answer.error().kind() == HostError::Kind::Message && answer.error().detail().find("exists") != std::string::npos) {
        continue;
      }
      co_return std::unexpected(FileIoError::worker(answer.error()));
    }
    if (answer->has_error() && answer->error().code() == kova::v1::FileErrorCode::FILE_ERROR_EXISTS) continue;
    if (!answer->has_ok() || !answer->ok()) co_return std::unexpected(FileIoError::rename(render_answer(*answer)));
    // The records go only after the rename succeeded, since a partial file still needs them to
    // resume. They are named after the planned destination, whichever candidate won. A failed
    // removal does not fail the upload.
    for (std::string_view suffix : {kRecordSuffix, kContentSuffix}) {
      kova::v1::FileOp remove;
      remove.set_remove(destination + std::string(suffix));
      (void)co_await worker.request(file_op_request(std::move(remove)));
    }
    co_return candidate;
  }
  co_return std::unexpected(FileIoError::no_free_name());
}

// Does nothing while entries are still unsaved or when the upload is not registered, so
// accept_upload_plan can call it right after registering.
boost::asio::awaitable<void> finish_upload(const WorkContext& context, std::uint64_t transfer) {
  std::optional<std::vector<std::string>> urls;
  {
    std::lock_guard lock(context.registry->m);
    auto it = context.registry->uploads.find(transfer);
    if (it == context.registry->uploads.end()) co_return;
    UploadEntry& e = it->second;
    // Folders count too: acceptance puts their indices in the saved set. An empty plan passes at
    // once, 0 against 0.
    if (e.saved.size() != e.files.size()) co_return;
    kova::v1::TransferDone done;
    done.set_transfer(transfer);
    std::uint32_t files = 0;
    std::uint64_t bytes = 0;
    for (std::size_t p = 0; p < e.files.size(); ++p) {
      if (p < e.final_paths.size() && e.final_paths[p]) done.add_saved_paths(*e.final_paths[p]);
      if (!e.files[p].dir()) ++files;
      bytes += e.files[p].size();
    }
    if (context.activity) {
      ActivitySender activity = *context.activity;
      (void)activity.try_send(activity::FileTransfer{true, files, bytes, {}});
    }
    if (e.clipboard) {
      urls.emplace();
      for (std::size_t p = 0; p < e.files.size() && p < e.final_paths.size(); ++p) {
        // Only top-level entries are listed: for "docs" and "docs/a.txt" the clipboard gets just
        // "docs", which already holds the file.
        if (e.files[p].path().find('/') != std::string::npos || !e.final_paths[p]) continue;
        urls->push_back("file://" + *e.final_paths[p]);
      }
    }
    kova::v1::FilesResponse r;
    r.set_done(std::move(done));
    (void)e.responses.try_send(std::move(r));
    // Erased under the same lock as the check above, so a second call finds no entry and sends no
    // second TransferDone. `e` is invalid from here on.
    context.registry->uploads.erase(it);
  }
  if (!urls) co_return;
  // Nothing is published once the session's desktop is gone.
  auto publish = context.host.use<void>([&](Desktop& d) { return publish_uri_list(std::move(*urls), d); });
  // Detached, so the upload's end does not wait for the clipboard write; the URLs were moved into
  // that coroutine.
  if (publish) kova_rt::spawn(co_await boost::asio::this_coro::executor, std::move(*publish), "clip-uri-list").detach();
}

boost::asio::awaitable<void> publish_uri_list(std::vector<std::string> urls, Desktop& host) {
  std::string text;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // The separator goes between entries, with none after the last.
    if (i) text += "\r\n";
    text += urls[i];
  }
  ClipboardEntry item{"text/uri-list", std::make_shared<const std::vector<std::uint8_t>>(text.begin(), text.end())};
  std::vector<ClipboardEntry> items;
  items.push_back(std::move(item));
  (void)co_await host.write_clipboard(std::move(items));
}

}  // namespace kova_session::transfer
