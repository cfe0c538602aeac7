// Tunnels: where the policy lets them lead, what the viewer is answered,
// and the bytes both ways over real loopback TCP; the terminal pumps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kova/v1/terminal.kova.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_session/streams/terminal_pumps.hpp"
#include "kova_session/streams/tunnel.hpp"
#include "kova_test/fake_session_link.hpp"
#include "kova_test/fake_streams.hpp"
#include "kova_test/rt.hpp"

namespace kova_session {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

TEST(TunnelPolicy, WhoMayGoWhere) {
  const auto loopback = TunnelPolicy::loopback_only();
  // A port of 0 in a list entry stands for every valid port: build.local takes 1 and 65,535 below.
  // It does not let a request for port 0 through.
  const auto list = TunnelPolicy::list({{"db.internal", 5432}, {"build.local", 0}});
  const auto any = TunnelPolicy::any();
  struct Row {
    const TunnelPolicy* policy;
    const char* host;
    // Wider than a port number, so that 65,536 reaches the policy as it is; in 16 bits it would
    // wrap to 0.
    std::uint32_t port;
    bool allowed;
  };
  const std::vector<Row> rows = {
      {&loopback, "localhost", 22, true},
      {&loopback, "127.0.0.1", 65'535, true},
      {&loopback, "::1", 1, true},
      {&loopback, "[::1]", 8080, true},
      {&loopback, "LOCALHOST", 22, false},
      {&loopback, "localhost.", 22, false},
      {&loopback, "127.0.0.2", 22, false},
      {&loopback, "example.com", 22, false},
      {&loopback, "localhost", 0, false},
      {&loopback, "localhost", 65'536, false},
      {&any, "example.com", 443, true},
      {&any, "localhost", 0, false},
      {&any, "localhost", 65'536, false},
      {&list, "db.internal", 5432, true},
      {&list, "db.internal", 5433, false},
      {&list, "build.local", 1, true},
      {&list, "build.local", 65'535, true},
      {&list, "build.local", 0, false},
      {&list, "build.local.", 22, false},
      {&list, "localhost", 22, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.policy->allows(r.host, r.port), r.allowed) << r.host << ":" << r.port;
  }
}

// The TunnelResult the viewer got, and what followed it.
struct Answer {
  std::optional<kova::v1::TunnelResult> result;
  Bytes after;
};
Answer answer_of(const Bytes& written) {
  StreamFrameReader reader(kMaxTunnelResult);
  reader.append(written);
  Answer a;
  auto f = reader.next_frame();
  if (!f || !*f) return a;
  a.result = *kova::v1::TunnelResult::decode(
      std::string_view(reinterpret_cast<const char*>((*f)->data()), (*f)->size()), kova_wire::Profile::Strict);
  // What the reader still buffers after the first frame is tunnel data, which has no delimiter.
  // With 107 bytes written and a 7-byte result frame, 100 are buffered and `after` gets the last
  // 100 bytes.
  a.after.assign(written.end() - static_cast<std::ptrdiff_t>(reader.buffered()), written.end());
  return a;
}

struct ViewerStream {
  std::shared_ptr<kova_test::ScriptedRecv> recv;
  std::shared_ptr<kova_test::FakeControlSend> send = std::make_shared<kova_test::FakeControlSend>();
};

// Stream halves the test can look at after the tunnel dropped them.
struct HeldRecv final : ControlRecv {
  // The tunnel owns and destroys the halves it is given. The wrapper passes each call on and holds
  // only a share of the fake, so the fake and its record outlive the tunnel.
  std::shared_ptr<kova_test::ScriptedRecv> r;
  boost::asio::awaitable<std::expected<std::size_t, LinkFailure>> read(std::span<std::uint8_t> into) override {
    co_return co_await r->read(into);
  }
  void stop(std::uint32_t code) override { r->stop(code); }
};
struct HeldSend final : ControlSend {
  std::shared_ptr<kova_test::FakeControlSend> s;
  boost::asio::awaitable<std::expected<std::size_t, LinkFailure>> write(std::span<const std::uint8_t> b) override {
    co_return co_await s->write(b);
  }
  boost::asio::awaitable<std::expected<void, LinkFailure>> flush() override { co_return co_await s->flush(); }
  boost::asio::awaitable<std::expected<void, LinkFailure>> finish() override { co_return co_await s->finish(); }
  void reset(std::uint32_t code) override { s->reset(code); }
};

LinkBiStream halves(ViewerStream& v) {
  auto r = std::make_unique<HeldRecv>();
  r->r = v.recv;
  auto s = std::make_unique<HeldSend>();
  s->s = v.send;
  return LinkBiStream{std::move(s), std::move(r)};
}

kova::v1::TunnelConnect destination(std::string host, std::uint32_t port) {
  kova::v1::TunnelConnect c;
  c.set_host(std::move(host));
  c.set_port(port);
  return c;
}

// A connector that must not be asked.
struct NoConnector final : TunnelConnector {
  int asked = 0;
  boost::asio::awaitable<std::expected<TunnelConnection, HostError>> connect(const kova::v1::TunnelConnect&) override {
    ++asked;
    co_return std::unexpected(HostError(HostError::Kind::NotImplemented));
  }
};

TEST(TunnelStream, RefusalsAreAnsweredAndTheStreamFinished) {
  struct Row {
    const char* name;
    kova::v1::TunnelConnect to;
    bool connector;
    const char* error;
  };
  // The first two rows have a connector but a forbidden destination. The last has a permitted
  // destination, so the missing connector is the one thing left to refuse it.
  const std::vector<Row> rows = {
      {"not allowed", destination("127.0.0.2", 22), true, "tunnel.destination_not_allowed"},
      {"port 0", destination("localhost", 0), true, "tunnel.destination_not_allowed"},
      {"no connector", destination("localhost", 22), false, "tunnel.unavailable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kova_rt::TestRuntime rt;
    // Three bytes are ready to read, so a `pos` of 0 at the end means the tunnel never read from
    // the viewer.
    ViewerStream v{std::make_shared<kova_test::ScriptedRecv>(Bytes{1, 2, 3})};
    auto connector = std::make_shared<NoConnector>();
    rt.block_on(run_tunnel_stream(row.to, TunnelPolicy::loopback_only(),
                                  row.connector ? connector : nullptr, halves(v)));
    EXPECT_EQ(connector->asked, 0);
    const Answer a = answer_of(v.send->written);
    ASSERT_TRUE(a.result);
    EXPECT_FALSE(a.result->ok());
    EXPECT_EQ(a.result->error(), row.error);
    EXPECT_TRUE(a.after.empty());
    EXPECT_TRUE(v.send->finished);
    EXPECT_EQ(v.recv->pos, 0u);  // the viewer's bytes go nowhere
  }
}

// An oversized answer (a connection error text past 1 KiB) is not sent at
// all; the stream is dropped unfinished.
TEST(TunnelStream, AnswerAboveOneKibibyteIsNotWritten) {
  struct LongError final : TunnelConnector {
    boost::asio::awaitable<std::expected<TunnelConnection, HostError>> connect(const kova::v1::TunnelConnect&) override {
      // The text alone, 1,100 bytes, is above 1,024, so the answer is too long whatever its other
      // fields add.
      co_return std::unexpected(HostError(HostError::Kind::Message, std::string(1'100, 'e')));
    }
  };
  kova_rt::TestRuntime rt;
  ViewerStream v{std::make_shared<kova_test::ScriptedRecv>()};
  rt.block_on(run_tunnel_stream(destination("localhost", 22), TunnelPolicy::loopback_only(),
                                std::make_shared<LongError>(), halves(v)));
  EXPECT_TRUE(v.send->written.empty());
  EXPECT_FALSE(v.send->finished);
}

// A free loopback port nobody listens on.
std::uint16_t closed_port(asio::io_context& ctx) {
  // Port 0 makes the system choose a free port. The acceptor closes on return, and a connection to
  // that port is then refused.
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

TEST(TunnelStream, RefusedConnectionGivesTheHostErrorText) {
  auto rt = kova_rt::testing::make_runtime(1);
  const std::uint16_t port = closed_port(rt->executor().context());
  ViewerStream v{std::make_shared<kova_test::ScriptedRecv>()};
  kova_rt::testing::run(*rt, run_tunnel_stream(destination("localhost", port), TunnelPolicy::loopback_only(),
                                               make_tcp_tunnel_connector(), halves(v)));
  const Answer a = answer_of(v.send->written);
  ASSERT_TRUE(a.result);
  EXPECT_FALSE(a.result->ok());
  // The destination passes the loopback policy, so this is the system's message for ECONNREFUSED
  // and not one of the tunnel.* codes.
  EXPECT_EQ(a.result->error(), "Connection refused");
  EXPECT_TRUE(v.send->finished);
}

// A service that echoes until the tunnel's end of input, then says `bye`.
asio::awaitable<void> echo_then_bye(tcp::acceptor& acceptor, std::string bye) {
  // `acceptor` is a reference kept across suspensions, so the caller must join this coroutine
  // before destroying it. as_tuple turns errors into values, so a failed accept ends the coroutine
  // without an exception.
  auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::vector<std::uint8_t> buf(4'096);
  for (;;) {
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // The end of input arrives as an error too (eof), and it is the normal way out of the loop to
    // the farewell.
    if (rec) break;
    auto [wec, m] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
  (void)co_await asio::async_write(socket, asio::buffer(bye), asio::as_tuple(asio::use_awaitable));
  // Closing the sending side tells the tunnel that nothing follows `bye`.
  socket.shutdown(tcp::socket::shutdown_send);
}

TEST(TunnelStream, BothDirectionsHalfCloseAndTheServiceAnswersAfterTheViewerEnded) {
  auto rt = kova_rt::testing::make_runtime(2);
  struct Case {
    const char* host;
    asio::ip::address listen;
  };
  std::vector<Case> cases = {{"localhost", asio::ip::address_v4::loopback()},
                             {"127.0.0.1", asio::ip::address_v4::loopback()}};
  {
    // "[::1]" only where this machine has IPv6 loopback.
    boost::system::error_code ec;
    tcp::acceptor probe(rt->executor().context());
    probe.open(tcp::v6(), ec);
    // Bind is tried only after a successful open, and one error code carries through both, so the
    // third case is added only if an IPv6 loopback address can really be bound.
    if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    if (!ec) cases.push_back({"[::1]", asio::ip::address_v6::loopback()});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The acceptor listens as soon as it is constructed, so the tunnel can connect even if the
    // service coroutine has not reached its accept yet.
    tcp::acceptor acceptor(rt->executor().context(), tcp::endpoint(c.listen, 0));
    const auto port = acceptor.local_endpoint().port();
    auto service = kova_rt::spawn(rt->executor(), echo_then_bye(acceptor, "bye"), "echo");
    Bytes sent(100'000);
    // Neighbouring bytes differ and the pattern repeats after 256: index 37 gives 259, stored as
    // 3. A lost or doubled byte shifts everything after it.
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
    ViewerStream v{std::make_shared<kova_test::ScriptedRecv>(sent)};
    // Uneven reads, down to one byte, keep the viewer's chunks from lining up with the echo's
    // 4,096-byte buffer.
    v.recv->read_sizes = {5'000, 16'384, 1};
    kova_rt::testing::run(*rt, run_tunnel_stream(destination(c.host, port), TunnelPolicy::loopback_only(),
                                                 make_tcp_tunnel_connector(), halves(v)));
    // The handle is a parameter, not a capture: a coroutine keeps its parameters in its own frame,
    // while captures stay in the lambda object, a temporary here. The join must come before this
    // iteration ends and destroys `acceptor`.
    kova_rt::testing::run(*rt, [](kova_rt::JoinHandle<void> h) -> asio::awaitable<void> {
      (void)co_await h.join();
    }(std::move(service)));
    const Answer a = answer_of(v.send->written);
    ASSERT_TRUE(a.result);
    EXPECT_TRUE(a.result->ok());
    EXPECT_TRUE(a.result->error().empty());
    // The service sends `bye` only after the end of the tunnel's input. Its arrival behind the
    // 100,000 echoed bytes, 100,003 in all, shows that the viewer's end was passed on while the
    // way back stayed open.
    Bytes expected = sent;
    expected.insert(expected.end(), {'b', 'y', 'e'});
    EXPECT_EQ(a.after, expected);
    EXPECT_TRUE(v.send->finished);
  }
}

// ---- terminal pumps ----------------------------------------------------------

TEST(TerminalPumps, TwoViewersNeverMixTheirChunks) {
  kova_rt::TestRuntime rt;
  // A terminal that takes one chunk at a time, so the pumps queue on its lock.
  auto [tx, rx] = kova_rt::mpsc::channel<TerminalChunk>(1);
  auto input = std::make_shared<TerminalInput>(std::move(tx));
  auto viewer = [](char c) {
    // Each viewer sends 49,152 bytes of one letter, three chunks of 16,384, so a chunk names its
    // sender by its first byte.
    auto r = std::make_unique<kova_test::ScriptedRecv>(Bytes(3 * 16'384, static_cast<std::uint8_t>(c)));
    return r;
  };
  auto a = rt.spawn(run_terminal_input_pump(viewer('a'), input));
  auto b = rt.spawn(run_terminal_input_pump(viewer('b'), input));
  std::vector<TerminalChunk> got;
  // Two viewers with three chunks each make six. The queue has one slot, so the pumps must run
  // again after each chunk taken to refill it; a missing chunk fails the assertion instead of
  // looping forever.
  while (got.size() < 6) {
    rt.run_until_idle();
    auto chunk = rx.try_recv();
    ASSERT_TRUE(chunk);
    got.push_back(std::move(*chunk));
  }
  rt.run_until_idle();
  EXPECT_TRUE(a.is_finished());
  EXPECT_TRUE(b.is_finished());
  std::size_t from_a = 0;
  for (const auto& chunk : got) {
    ASSERT_EQ(chunk.size(), 16'384u);
    EXPECT_TRUE(std::all_of(chunk.begin(), chunk.end(), [&](std::uint8_t x) { return x == chunk[0]; }));
    if (chunk[0] == 'a') ++from_a;
  }
  // Six chunks in all, so b has three too. The order between the viewers is left open.
  EXPECT_EQ(from_a, 3u);
  EXPECT_FALSE(input->lock.is_locked());
}

TEST(TerminalPumps, ClosedOutputQueueIsDrainedBeforeTheFinish) {
  kova_rt::TestRuntime rt;
  auto send = std::make_shared<kova_test::FakeControlSend>();
  auto half = std::make_unique<HeldSend>();
  half->s = send;
  auto [tx, rx] = kova_rt::mpsc::channel<TerminalChunk>(8);
  (void)tx.try_send(TerminalChunk{'o', 'n', 'e'});
  (void)tx.try_send(TerminalChunk{'t', 'w', 'o'});
  {
    // This takes over the only sender and destroys it at the end of the block; the two chunks
    // already queued can still be received.
    auto closing = std::move(tx);  // the detach closes the queue with chunks in it
  }
  rt.block_on(run_terminal_output_pump(std::move(half), Bytes{'r', 'e', 'p', 'l', 'a', 'y', '|'}, std::move(rx)));
  EXPECT_EQ(std::string(send->written.begin(), send->written.end()), "replay|onetwo");
  EXPECT_EQ(send->flushes, 2u);  // after each chunk, not after the replay
  EXPECT_TRUE(send->finished);
}

}  // namespace
}  // namespace kova_session
