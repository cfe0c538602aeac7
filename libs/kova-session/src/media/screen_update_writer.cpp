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

void count_bytes(const ScreenUpdateWriterInputs& in, std::uint64_t n) {
  if (in.sent_bytes) in.sent_bytes->fetch_add(n, std::memory_order_relaxed);
}

// One update on a stream of its own: the StreamOpen with its header, the
// payloads, the finish.
boost::asio::awaitable<void> write_update(ScreenUpdateWriterInputs& in, TileTransaction& t) {
  kova::v1::StreamOpen open;
  open.set_kind(kova::v1::StreamKind::STREAM_KIND_SCREEN_UPDATE);
  open.set_screen_update(std::move(t.header));
  const std::uint64_t header_bytes = open.encoded_size(kova_wire::Profile::Preserving);
  if (!in.link) co_return;
  auto stream = co_await run_av_stream_writer(*in.link, open, kScreenUpdateStreamPriority);
  if (!stream) co_return;
  count_bytes(in, header_bytes);
  for (const auto& tile : t.tiles) {
    if (!tile) continue;
    if (!co_await write_all(**stream, *tile)) co_return;
    count_bytes(in, tile->size());
  }
  (void)co_await (*stream)->finish();
}

}  // namespace

boost::asio::awaitable<void> screen_update_writer(ScreenUpdateWriterInputs in) {
  // Runs of heavy updates suggest video, with the adaptive display mode only.
  std::optional<HeavyUpdateDetector> heavy;
  if (in.adaptive) heavy.emplace(*in.adaptive, in.pixels);
  const auto now = [&in] { return in.clock ? in.clock->now() : kova_rt::Instant{}; };
  for (;;) {
    // 1. The next transaction; a closed queue ends the stream.
    auto item = co_await in.updates.recv();
    if (!item) break;
    TileTransaction& t = *item;
    // 2. The reset goes first, on the control stream.
    if (t.reset) {
      if (t.reset->has_size()) {
        if (heavy) heavy->set_pixels(std::uint64_t{t.reset->size().width()} * t.reset->size().height());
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
    if (heavy) heavy->before_write(update_weight(t.header, t.tiles), now());
    co_await write_update(in, t);
    if (heavy && heavy->after_write(now()) && in.posts.mode_suggestion) {
      (void)in.posts.mode_suggestion(in.display, in.stream, true);
    }
  }
  std::optional<HostError> reason = in.cell ? in.cell->end_reason() : std::nullopt;
  if (in.posts.stream_ended) (void)in.posts.stream_ended(in.display, in.stream, std::move(reason));
}

}  // namespace kova_session
