#include "kova_session/media/screen_update_writer.hpp"

#include <algorithm>
#include <span>

#include "kova/v1/enums.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "kova_session/streams/stream_framing.hpp"
#include "kova_session/streams/stream_writer.hpp"

namespace kova_session {

namespace {

bool paced(const std::shared_ptr<TransferPacer>& pacer) {
  return pacer && pacer->rate() != TransferPacer::kUnlimited;
}

void count_bytes(const ScreenUpdateWriterInputs& in, std::uint64_t n) {
  if (in.sent_bytes) in.sent_bytes->fetch_add(n, std::memory_order_relaxed);
}

// Writes `payload` whole, or in paced pieces while the pacer limits.
boost::asio::awaitable<bool> write_payload(ScreenUpdateWriterInputs& in, ControlSend& stream,
                                           std::span<const std::uint8_t> payload) {
  if (!paced(in.pacer)) {
    auto written = co_await write_all(stream, payload);
    co_return written.has_value();
  }
  while (!payload.empty()) {
    const auto piece = payload.first(std::min(payload.size(), kScreenChunk));
    co_await transfer_pacer_wait(*in.pacer, piece.size());
    auto written = co_await write_all(stream, piece);
    if (!written) co_return false;
    payload = payload.subspan(piece.size());
  }
  co_return true;
}

// One update on a stream of its own: the StreamOpen with its header, the
// payloads, the finish.
boost::asio::awaitable<void> write_update(ScreenUpdateWriterInputs& in, TileTransaction& t) {
  kova::v1::StreamOpen open;
  open.set_kind(kova::v1::StreamKind::STREAM_KIND_SCREEN_UPDATE);
  open.set_screen_update(std::move(t.header));
  const std::uint64_t header_bytes = open.encoded_size(kova_wire::Profile::Preserving);
  if (paced(in.pacer)) co_await transfer_pacer_wait(*in.pacer, header_bytes);
  if (!in.link) co_return;
  auto stream = co_await run_av_stream_writer(*in.link, open, kScreenUpdateStreamPriority);
  if (!stream) co_return;
  count_bytes(in, header_bytes);
  for (const auto& tile : t.tiles) {
    if (!tile) continue;
    const bool written = co_await write_payload(in, **stream, *tile);
    if (!written) co_return;
    count_bytes(in, tile->size());
  }
  (void)co_await (*stream)->finish();
}

}  // namespace

boost::asio::awaitable<void> screen_update_writer(ScreenUpdateWriterInputs in) {
  HeavyUpdateDetector heavy(in.adaptive, in.pixels);
  const auto now = [&in] { return in.clock ? in.clock->now() : kova_rt::Instant{}; };
  for (;;) {
    // 1. The next transaction; a closed queue ends the stream.
    auto item = co_await in.updates.recv();
    if (!item) break;
    TileTransaction& t = *item;
    // 2. The reset goes first, on the control stream.
    if (t.reset) {
      if (t.reset->has_size()) {
        heavy.set_pixels(std::uint64_t{t.reset->size().width()} * t.reset->size().height());
      }
      kova::v1::HostMessage m;
      m.set_screen_reset(std::move(*t.reset));
      queue_host_message(in.outbound, std::move(m));
    }
    // 3. A transaction with no update.
    if (t.header.update() == 0) continue;
    // 4. A replacing stream waits, once, until the session lets it draw.
    if (in.go_ahead) {
      in.go_ahead = false;
      auto [reply, answer] = kova_rt::oneshot::channel<bool>();
      const bool asked = in.posts.go_ahead && in.posts.go_ahead(in.display, in.stream, std::move(reply));
      if (asked) (void)co_await answer.recv();  // an answer or a dropped reply alike
    }
    // 5-7. Classify, write, perhaps suggest video.
    heavy.classify(t.header, t.tiles, now());
    co_await write_update(in, t);
    if (heavy.suggest_video(now()) && in.posts.mode_suggestion) {
      (void)in.posts.mode_suggestion(in.display, in.stream, true);
    }
  }
  std::optional<HostError> reason = in.cell ? in.cell->end_reason() : std::nullopt;
  if (in.posts.stream_ended) (void)in.posts.stream_ended(in.display, in.stream, std::move(reason));
}

}  // namespace kova_session
