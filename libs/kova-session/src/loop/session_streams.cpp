// The typed streams the viewer opens (clipboard blobs, files, terminals,
// tunnels): each kind is let through only while the session's permissions
// and features allow it, and the ones that can run long end themselves when
// that permission is taken away.
#include <utility>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/terminal.kova.hpp"
#include "kova_rt/log.hpp"
#include "kova_rt/select.hpp"
#include "kova_session/loop/session.hpp"

namespace kova_session {

namespace {

constexpr kova_rt::log::Logger kSessionStreamsLog("kova_host::net::session");
// Chunks of terminal output queued for one viewer stream; a full queue
// stalls the terminal's pump rather than growing.
constexpr std::size_t kTerminalStreamQueue = 64;
// The largest clipboard blob the session reads.
constexpr std::uint64_t kMaxClipBlob = 67'108'864;

// A blob stream's reads, counted into its offer's progress.
class CountedRecv final : public ControlRecv {
 public:
  CountedRecv(std::unique_ptr<ControlRecv> inner, std::shared_ptr<std::atomic<std::uint64_t>> received,
              std::shared_ptr<const void> token)
      : inner_(std::move(inner)), received_(std::move(received)), token_(std::move(token)) {}
  boost::asio::awaitable<std::expected<std::size_t, LinkFailure>> read(std::span<std::uint8_t> into) override {
    auto n = co_await inner_->read(into);
    if (n) received_->fetch_add(*n, std::memory_order_relaxed);
    co_return n;
  }
  void stop(std::uint32_t code) override { inner_->stop(code); }

 private:
  std::unique_ptr<ControlRecv> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> received_;
  std::shared_ptr<const void> token_;  // the request's claim, while this stream lives
};

bool can_tunnel(const Permissions& p) { return p.tunnel; }
bool can_files(const Permissions& p) { return p.files; }
bool can_terminal(const Permissions& p) { return p.terminal; }

void spawn_guarded(Session& s, boost::asio::awaitable<void> work, bool (*permitted)(const Permissions&),
                   std::string name) {
  s.spawn_task(while_permitted(std::move(work), s.permission_cell()->subscribe(), permitted), std::move(name));
}

}  // namespace

void handle_stream_opened(Session& s, inbox::StreamOpened e) {
  kova_rt::assert_on(s.strand);
  const Permissions& p = s.permissions();
  const kova::v1::StreamOpen& h = e.header;
  using Kind = kova::v1::StreamKind;
  using Detail = kova::v1::StreamOpen::DetailCase;
  if (!s.ports.tasks) return;
  SessionTasks& tasks = *s.ports.tasks;
  LinkBiStream stream{std::move(e.send), std::move(e.recv)};
  switch (h.kind()) {
    case Kind::STREAM_KIND_BLOB: {
      if (h.detail_case() != Detail::kBlob || !p.clipboard || !s.feature(kFeatureClipText)) break;
      // Only the bytes of a format the host asked for, of the size the
      // offer announced; the type is the request's own.
      // One stream per request; it ends with its offer (replaced, complete
      // or stalled), and its bytes count as the offer's progress.
      if (h.blob().size() > kMaxClipBlob) break;
      auto claim = s.clipboard.claim_blob(h.blob().request_id(), h.blob().size());
      if (!claim) break;
      auto recv = std::make_unique<CountedRecv>(std::move(stream.recv), std::move(claim->received),
                                                std::move(claim->token));
      auto work = tasks.blob_receive(claim->pending.request, claim->pending.mime, claim->pending.size,
                                     std::move(recv), s.sources.inbox_tx);
      s.spawn_task(while_holds<std::uint64_t>(std::move(work), std::move(claim->live),
                                              [offer = claim->offer](const std::uint64_t& live) { return live == offer; }),
                   "clip-blob-in");
      return;
    }
    case Kind::STREAM_KIND_FILES:
      // The files task answers each request itself, a refusal included: a
      // viewer without the files permission hears "permission" for every
      // request rather than a stream that ends unanswered.
      if (!s.feature(kFeatureFiles) || !stream.send) break;
      s.spawn_task(tasks.file_stream(h, std::move(stream), s.sources.inbox_tx), "file-stream");
      return;
    case Kind::STREAM_KIND_FILE_DATA:
      if (!p.files || !s.feature(kFeatureFiles) || h.detail_case() != Detail::kFileData) break;
      spawn_guarded(s, tasks.file_stream(h, std::move(stream), s.sources.inbox_tx), can_files, "file-stream");
      return;
    case Kind::STREAM_KIND_TUNNEL:
      if (h.detail_case() != Detail::kTunnel || !stream.send || !p.tunnel || !s.feature(kFeatureTunnel)) break;
      spawn_guarded(s, tasks.tunnel_stream(h.tunnel(), std::move(stream)), can_tunnel, "tunnel");
      return;
    case Kind::STREAM_KIND_TERMINAL: {
      if (h.detail_case() != Detail::kTerminal || !stream.send || !p.terminal || !s.feature(kFeatureTerminal) ||
          !s.terminals) {
        break;
      }
      const std::uint32_t id = h.terminal().terminal();
      auto [tx, rx] = kova_rt::mpsc::channel<TerminalChunk>(kTerminalStreamQueue);
      auto attach = s.terminals->registry()->attach_output(s.terminals->key(), id, std::move(tx));
      if (!attach) break;
      spawn_guarded(s, tasks.terminal_stream(id, std::move(*attach), std::move(rx), std::move(stream)),
                    can_terminal, "terminal-stream");
      return;
    }
    default: break;
  }
  // Dropping both halves closes the stream; the viewer sees it refused.
  kSessionStreamsLog.debug("viewer stream refused", kova_rt::log::kv("kind", static_cast<int>(h.kind())));
}

}  // namespace kova_session
