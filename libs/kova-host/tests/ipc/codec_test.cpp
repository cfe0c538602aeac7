// The frame codec on a real socketpair: how frames are cut from what arrives,
// the size limits before and after admission, the ends of a stream, deadlines,
// partial writes and a closed peer.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kova_host/ipc/codec.hpp"
#include "kova_rt/clock.hpp"
#include "kova_test/rt.hpp"

namespace kova_host::ipc::codec {
namespace {

namespace msg = kova_wire::compact::ipc;
using kova_rt::testing::run;

Bytes header(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

Bytes frame(const Bytes& payload) {
  Bytes out = header(static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

void write_all(int fd, const Bytes& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<std::size_t>(n);
  }
}

Bytes read_all(int fd) {
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

class IpcCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket socket(rt->executor());
    socket.assign(boost::asio::local::stream_protocol(), fds[0]);
    link.emplace(std::move(socket), kMaxFrameBeforeAuth);
    peer = fds[1];
  }
  void TearDown() override {
    link.reset();
    if (peer >= 0) ::close(peer);
  }
  void close_peer() {
    ::close(peer);
    peer = -1;
  }

  // The next frame's payload, or the error's text.
  std::variant<Bytes, std::string> next() {
    return run(*rt, [](IpcFramed& l) -> boost::asio::awaitable<std::variant<Bytes, std::string>> {
      auto f = co_await l.read_frame();
      if (!f) co_return f.error().to_string();
      co_return Bytes(f->begin(), f->end());
    }(*link));
  }

  std::unique_ptr<kova_rt::Runtime> rt = kova_rt::testing::make_runtime(1);
  std::optional<IpcFramed> link;
  int peer = -1;
};

using Outcome = std::variant<Bytes, std::string>;

TEST_F(IpcCodec, CutsFramesAndTellsHowAStreamEnded) {
  struct Case {
    const char* name;
    Bytes sent;
    std::vector<Outcome> outcomes;
  };
  const Bytes ab{'a', 'b'};
  const std::vector<Case> cases = {
      {"two frames in one read", [&] {
         Bytes b = frame(ab);
         Bytes c = frame({'c'});
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       {ab, Bytes{'c'}, "peer closed"}},
      {"end after two header bytes", {0, 0}, {"io: bytes remaining on stream"}},
      {"end right after a header", header(5), {"peer closed"}},
      {"end inside a payload", [&] {
         Bytes b = header(5);
         b.push_back('x');
         return b;
       }(),
       {"io: bytes remaining on stream"}},
      {"an empty payload", header(0), {Bytes{}, "peer closed"}},
      {"nothing at all", {}, {"peer closed"}},
      {"oversize header before any payload", header(kMaxFrameBeforeAuth + 1), {"io: frame size too big"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    write_all(peer, c.sent);
    close_peer();
    for (const Outcome& expected : c.outcomes) EXPECT_EQ(next(), expected);
  }
}

TEST_F(IpcCodec, OversizeHeaderFailsWithoutWaitingForItsPayload) {
  // The peer stays open and sends no payload: the read must not wait for one.
  write_all(peer, header(kMaxFrameBeforeAuth + 1));
  EXPECT_EQ(next(), Outcome("io: frame size too big"));
  // A failed link yields nothing more.
  EXPECT_EQ(next(), Outcome("peer closed"));
}

TEST_F(IpcCodec, LimitsBeforeAndAfterAdmission) {
  // Exactly the limit before admission passes.
  Bytes big(kMaxFrameBeforeAuth, 0x5A);
  std::thread writer([&] { write_all(peer, frame(big)); });
  EXPECT_EQ(next(), Outcome(big));
  writer.join();

  // After admission the larger limit holds in both directions.
  link->set_max_frame_length(kMaxFrameAfterAuth);
  msg::VideoFrame f;
  Bytes data(kMaxFrameAfterAuth - 64);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);  // stored unpacked
  f.data = data;
  const std::size_t encoded = msg::encode_agent_message(f).size();
  data.resize(data.size() + (kMaxFrameAfterAuth - encoded));  // the encoding is now exactly the limit
  f.data = data;
  ASSERT_EQ(msg::encode_agent_message(f).size(), kMaxFrameAfterAuth);

  Bytes received;
  std::thread reader([&] { received = read_all(peer); });
  EXPECT_TRUE(run(*rt, write_agent_message(*link, f)));
  data.push_back(0);  // one byte over
  f.data = data;
  const auto refused = run(*rt, write_agent_message(*link, f));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "io: frame size too big");
  ::shutdown(link->socket().native_handle(), SHUT_WR);
  reader.join();
  ASSERT_EQ(received.size(), 4 + std::size_t{kMaxFrameAfterAuth});  // nothing of the refused frame was sent
  EXPECT_EQ(Bytes(received.begin(), received.begin() + 4), header(kMaxFrameAfterAuth));

  // ... and in the reading direction: the limit passes, one more fails.
  std::thread echo([&] { write_all(peer, received); });
  const auto echoed = run(*rt, read_agent_message(*link));
  echo.join();
  ASSERT_TRUE(echoed);
  EXPECT_EQ(std::get<msg::VideoFrame>(*echoed).data.size(), f.data.size() - 1);
  write_all(peer, header(kMaxFrameAfterAuth + 1));
  EXPECT_EQ(next(), Outcome("io: frame size too big"));
}

// A header alone reserves nothing: the buffer grows with the bytes that
// arrive, so a peer announcing the largest frame and going silent costs what
// it sent; the whole payload still comes out in one piece.
TEST(IpcReadState, PayloadRoomGrowsWithTheBytesReceived) {
  detail::ReadState state(kMaxFrameBeforeAuth);
  const auto feed = [&state](const std::uint8_t* bytes, std::size_t n) {
    while (n != 0) {
      auto room = state.spare();
      const std::size_t take = std::min(room.size(), n);
      std::copy(bytes, bytes + take, room.begin());
      state.filled(take);
      bytes += take;
      n -= take;
    }
  };
  Bytes payload(kMaxFrameBeforeAuth);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  const Bytes head = header(kMaxFrameBeforeAuth);
  feed(head.data(), head.size());
  feed(payload.data(), 10);
  const auto waiting = [&state] {
    auto r = state.cut();
    return r.has_value() && !r->has_value();
  };
  ASSERT_TRUE(waiting());
  EXPECT_LE(state.capacity(), kBufferSize);

  std::size_t sent = 10;
  for (const std::size_t step : {std::size_t{100'000}, std::size_t{300'000}}) {
    feed(payload.data() + sent, step);
    sent += step;
    ASSERT_TRUE(waiting());
    EXPECT_LE(state.capacity(), 2 * (sent + 4) + kBufferSize) << sent;
  }
  feed(payload.data() + sent, payload.size() - sent);
  auto cut = state.cut();
  ASSERT_TRUE(cut && *cut);
  EXPECT_TRUE(std::equal((*cut)->begin(), (*cut)->end(), payload.begin(), payload.end()));
}

// Payloads whose buffer is still held (as a decoded frame's data holds it)
// keep their bytes while later frames are read in pieces of every size; the
// ones let go of leave the buffer to be reused.
TEST(IpcReadState, HeldPayloadsKeepTheirBytes) {
  for (const std::size_t piece : {std::size_t{1}, std::size_t{700}, std::size_t{5000}, std::size_t{70'000}}) {
    detail::ReadState state(kMaxFrameBeforeAuth);
    Bytes stream;
    std::vector<Bytes> sent;
    for (std::size_t i = 0; i < 40; ++i) {
      // Sizes that grow, shrink and straddle the buffer's end.
      Bytes payload((i * 7919) % 30'000 + (i % 9 == 0 ? 60'000 : 1));
      for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<std::uint8_t>(i * 31 + j * 7);
      const Bytes framed = frame(payload);
      stream.insert(stream.end(), framed.begin(), framed.end());
      sent.push_back(std::move(payload));
    }
    struct Held {
      std::shared_ptr<const void> owner;
      std::span<const std::uint8_t> bytes;
    };
    std::vector<Held> held;
    std::size_t at = 0;
    while (held.size() < sent.size()) {
      state.release();
      auto cut = state.cut();
      ASSERT_TRUE(cut);
      if (*cut) {
        // Every other payload is held on to, the rest let go at once.
        held.push_back({held.size() % 2 == 0 ? state.owner() : nullptr, **cut});
        continue;
      }
      auto room = state.spare();
      const std::size_t n = std::min({room.size(), piece, stream.size() - at});
      ASSERT_GT(n, 0u);
      std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
      state.filled(n);
      at += n;
    }
    for (std::size_t i = 0; i < sent.size(); i += 2) {
      EXPECT_TRUE(std::equal(held[i].bytes.begin(), held[i].bytes.end(), sent[i].begin(), sent[i].end()))
          << "piece " << piece << " frame " << i;
    }
  }
}

// A frame's data read from a link is a slice of the link's buffer, not a copy.
TEST_F(IpcCodec, VideoFrameDataStaysInTheReadBuffer) {
  link->set_max_frame_length(kMaxFrameAfterAuth);
  std::vector<msg::VideoFrame> sent;
  Bytes stream;
  for (std::uint32_t i = 0; i < 6; ++i) {
    Bytes data(20'000 + 9'000 * i);
    for (std::size_t j = 0; j < data.size(); ++j) data[j] = static_cast<std::uint8_t>(i + j * 13);
    sent.push_back(msg::VideoFrame{1, 2, i, 0, std::nullopt, 4, 5, std::move(data)});
    const Bytes framed = frame(msg::encode_agent_message(sent.back()));
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  std::thread writer([&] { write_all(peer, stream); });
  std::vector<msg::VideoFrame> got;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto m = run(*rt, read_agent_message(*link));
    ASSERT_TRUE(m);
    got.push_back(std::get<msg::VideoFrame>(std::move(*m)));
    EXPECT_EQ(got.back().data.owner(), link->frame_owner()) << i;
  }
  writer.join();
  EXPECT_EQ(got, sent);
}

TEST_F(IpcCodec, LimitIsClampedToWhatALengthCanCarry) {
  link->set_max_frame_length(std::uint64_t{1} << 40);
  EXPECT_EQ(link->max_frame_length(), 0xFFFF'FFFFu);
}

TEST_F(IpcCodec, DecodeErrors) {
  Bytes trailing = msg::encode_agent_message(msg::LeaseEnded{3});
  trailing.push_back(0);
  write_all(peer, frame(trailing));
  write_all(peer, frame({}));
  for (int i = 0; i < 2; ++i) {
    const auto r = run(*rt, read_agent_message(*link));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "undecodable message");
  }
}

TEST_F(IpcCodec, DeadlineElapsesWhenNothingArrives) {
  kova_rt::ManualClock clock;
  const auto deadline = clock.now() + std::chrono::seconds(5);
  auto pending = std::async(std::launch::async, [&] {
    return run(*rt, read_agent_message_before(*link, deadline, clock));
  });
  ASSERT_TRUE(clock.wait_for_pending(1));
  clock.advance(std::chrono::seconds(5));
  const auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "deadline has elapsed");

  // A frame that is there in time is read.
  write_all(peer, frame(msg::encode_agent_message(msg::ConsoleLost{})));
  const auto in_time = run(*rt, read_agent_message_before(*link, clock.now() + std::chrono::seconds(5), clock));
  ASSERT_TRUE(in_time);
  EXPECT_TRUE(std::holds_alternative<msg::ConsoleLost>(*in_time));
}

TEST_F(IpcCodec, AFrameThatCameBetweenReadsIsReadAtOnce) {
  // The first read takes all there was, so the next one starts by waiting:
  // a frame already queued by then must end that wait at once.
  write_all(peer, frame({'a'}));
  EXPECT_EQ(next(), Outcome(Bytes{'a'}));
  write_all(peer, frame({'b'}));
  auto pending = std::async(std::launch::async, [&] { return next(); });
  const bool in_time = pending.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!in_time) close_peer();  // ends the read so the test can finish
  EXPECT_TRUE(in_time);
  EXPECT_EQ(pending.get(), Outcome(Bytes{'b'}));
}

TEST_F(IpcCodec, PartialWritesContinueUntilTheFrameIsOut) {
  int small = 4096;
  ASSERT_EQ(::setsockopt(link->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  Bytes data(3 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  const msg::VideoFrame f{1, 2, 3, msg::kFrameKey, std::nullopt, 4, 5, data};
  link->set_max_frame_length(kMaxFrameAfterAuth);
  Bytes received;
  std::thread reader([&] { received = read_all(peer); });
  // Several frames in a row, each returned only once all of it is written.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(*rt, write_agent_message(*link, f)));
  ::shutdown(link->socket().native_handle(), SHUT_WR);
  reader.join();
  const Bytes one = frame(msg::encode_agent_message(f));
  ASSERT_EQ(received.size(), 3 * one.size());
  EXPECT_TRUE(std::equal(one.begin(), one.end(), received.begin() + 2 * one.size()));
}

TEST_F(IpcCodec, WritingToAClosedPeerFails) {
  close_peer();
  const auto r = run(*rt, write_service_message(*link, msg::ServiceMessage(msg::Exit{})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CodecError::Kind::Io);
  EXPECT_TRUE(r.error().io_code() == std::errc::broken_pipe) << r.error().to_string();
}

TEST_F(IpcCodec, SplitHalvesKeepBufferedBytesAndShutDownTheSendingSide) {
  Bytes two = frame(msg::encode_agent_message(msg::InputDropped{1}));
  Bytes second = frame(msg::encode_agent_message(msg::InputDropped{2}));
  two.insert(two.end(), second.begin(), second.end());
  write_all(peer, two);
  ASSERT_TRUE(run(*rt, read_agent_message(*link)));  // the second frame is now buffered
  link->set_max_frame_length(kMaxFrameAfterAuth);
  auto [reader, writer] = std::move(*link).split();
  link.reset();

  const auto buffered = run(*rt, read_agent_message(reader));
  ASSERT_TRUE(buffered);
  EXPECT_EQ(std::get<msg::InputDropped>(*buffered).count, 2u);

  ASSERT_TRUE(run(*rt, write_service_message(writer, msg::ServiceMessage(msg::UsageQuery{}))));
  { auto dropped = std::move(writer); }
  EXPECT_EQ(read_all(peer), frame({0x15}));  // the frame, then end of input

  // The receiving direction stays open.
  write_all(peer, frame(msg::encode_agent_message(msg::ConsoleRegained{})));
  EXPECT_TRUE(run(*rt, read_agent_message(reader)));
}

}  // namespace
}  // namespace kova_host::ipc::codec
