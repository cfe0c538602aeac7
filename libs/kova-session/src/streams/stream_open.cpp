#include "kova_session/streams/stream_open.hpp"

#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "kova_rt/select.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_wire/message.hpp"
#include "kova_wire/wire.hpp"

namespace kova_session {

namespace {

// The lowest payload field of StreamOpen: 10 (blob) up to 999.
constexpr std::uint32_t kStreamOpenFirstArm = 10;

std::unexpected<ErrorKind> bad_header(std::string_view text) { return std::unexpected(ErrorKind::protocol(text)); }

}  // namespace

boost::asio::awaitable<std::expected<kova::v1::StreamOpen, ErrorKind>> read_stream_open(ControlRecv& recv) {
  // 1. The prefix, one byte per read: nothing past the header leaves the
  // stream.
  std::uint8_t prefix[kMaxPrefixBytes] = {};
  std::size_t have = 0;
  std::uint64_t length = 0;
  for (;;) {
    auto n = co_await recv.read(std::span(prefix + have, 1));
    if (!n || *n == 0) co_return bad_header("stream ended before its header");
    ++have;
    const auto lp = kova_wire::read_length_prefix(prefix, have, kMaxPrefixBytes);
    if (lp.status == kova_wire::LengthPrefix::Status::Ok) {
      length = lp.length;
      break;
    }
    // Five bytes and the fifth still announces another.
    if (have == kMaxPrefixBytes) co_return bad_header("malformed varint");
  }
  // 2. The limit, on the prefix alone.
  if (length > kMaxStreamOpen) {
    co_return bad_header("frame of " + std::to_string(length) + " bytes exceeds " + std::to_string(kMaxStreamOpen));
  }
  // 3. Exactly the frame.
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(length));
  for (std::size_t got = 0; got < frame.size();) {
    auto n = co_await recv.read(std::span(frame).subspan(got));
    if (!n || *n == 0) co_return bad_header("stream ended inside a frame");
    got += *n;
  }
  // 4. At most one detail arm, well-formed fields, before any decoding.
  if (auto scan = check_envelope(frame, kStreamOpenFirstArm); !scan) co_return bad_header(scan.error().message());
  // 5. The header itself.
  auto header = kova::v1::StreamOpen::decode(kova_wire::as_chars(std::span<const std::uint8_t>(frame)),
                                             kova_wire::Profile::Strict);
  if (!header) co_return bad_header(protobuf_decode_text(header.error()));
  co_return std::move(*header);
}

boost::asio::awaitable<void> run_stream_header_task(std::unique_ptr<ControlRecv> recv,
                                                    std::unique_ptr<ControlSend> send, OpenedStreamPost post,
                                                    kova_rt::Clock& clock, kova_rt::Duration limit) {
  // The read is a task of its own so that the time limit can end it. It
  // shares the receive half: whichever of the two ends last lets it go, so
  // an abort of either never leaves the other reading a freed stream.
  struct Reading {
    std::unique_ptr<ControlRecv> recv;
  };
  auto shared = std::make_shared<Reading>(Reading{std::move(recv)});
  auto reading = kova_rt::spawn(
      co_await boost::asio::this_coro::executor,
      [](std::shared_ptr<Reading> r) -> boost::asio::awaitable<std::expected<kova::v1::StreamOpen, ErrorKind>> {
        co_return co_await read_stream_open(*r->recv);
      }(shared),
      "stream-header");
  struct AbortOnExit {
    kova_rt::JoinHandle<std::expected<kova::v1::StreamOpen, ErrorKind>>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_on_exit{reading};
  auto raced = co_await kova_rt::select(reading.on_join(), kova_rt::on_timeout(clock, limit));
  std::optional<std::expected<kova::v1::StreamOpen, ErrorKind>> header;
  if (raced.index() == 0) {
    if (auto& joined = std::get<0>(raced)) header = std::move(*joined);
  } else if (auto late = co_await reading.shutdown()) {
    header = std::move(*late);  // it ended just before the abort
  }
  if (!header || !*header) {
    // Refused, or too slow: the viewer learns only that the stream was
    // refused; the text stays here.
    shared->recv->stop(kBadStreamHeaderCode);
    if (send) send->reset(kBadStreamHeaderCode);
    co_return;
  }
  if (post) (void)post(OpenedStream{std::move(**header), std::move(shared->recv), std::move(send)});
}

boost::asio::awaitable<void> run_uni_stream_header_task(std::unique_ptr<ControlRecv> recv, OpenedStreamPost post,
                                                        kova_rt::Clock& clock, kova_rt::Duration limit) {
  co_await run_stream_header_task(std::move(recv), nullptr, std::move(post), clock, limit);
}

}  // namespace kova_session
