// The header of a viewer's stream: what read_stream_open accepts and refuses,
// what the header task does with the stream either way, and that it leaves
// the stream's own bytes unread.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/v1/common.kova.hpp"
#include "kova/v1/enums.kova.hpp"
#include "kova/v1/terminal.kova.hpp"
#include "kova_rt/mpsc.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/streams/stream_framing.hpp"
#include "kova_session/streams/stream_open.hpp"
#include "kova_test/fake_session_link.hpp"
#include "kova_test/fake_streams.hpp"

namespace kova_session {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes prefixed(std::uint64_t length, Bytes body = {}) {
  std::string p;
  put_varint(p, length);
  Bytes out(p.begin(), p.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes framed(const kova::v1::StreamOpen& h) {
  const std::string body = h.encode(kova_wire::Profile::Preserving);
  return prefixed(body.size(), Bytes(body.begin(), body.end()));
}

// A StreamOpen whose encoding is exactly `size` bytes.
kova::v1::StreamOpen open_of_size(std::size_t size) {
  kova::v1::StreamOpen h;
  h.set_kind(kova::v1::StreamKind::STREAM_KIND_EXTENSION);
  std::size_t payload = size;
  for (;;) {
    h.mutable_extension()->set_payload(std::string(payload, 'x'));
    const std::size_t n = h.encoded_size(kova_wire::Profile::Preserving);
    if (n == size) return h;
    payload = n > size ? payload - (n - size) : payload + (size - n);
  }
}

// Halves that stay readable by the test after the header task dropped them.
struct SharedRecv final : ControlRecv {
  std::shared_ptr<kova_test::ScriptedRecv> r;
  boost::asio::awaitable<std::expected<std::size_t, LinkFailure>> read(std::span<std::uint8_t> into) override {
    co_return co_await r->read(into);
  }
  void stop(std::uint32_t code) override { r->stop(code); }
};
struct SharedSend final : ControlSend {
  std::shared_ptr<kova_test::FakeControlSend> s;
  boost::asio::awaitable<std::expected<std::size_t, LinkFailure>> write(std::span<const std::uint8_t> b) override {
    co_return co_await s->write(b);
  }
  boost::asio::awaitable<std::expected<void, LinkFailure>> flush() override { co_return co_await s->flush(); }
  boost::asio::awaitable<std::expected<void, LinkFailure>> finish() override { co_return co_await s->finish(); }
  void reset(std::uint32_t code) override { s->reset(code); }
};

struct HeaderRun {
  std::optional<kova::v1::StreamOpen> header;  // handed to the session
  std::shared_ptr<kova_test::ScriptedRecv> recv;
  std::shared_ptr<kova_test::FakeControlSend> send;
};

// Runs the header task of a stream over `bytes` (two-way unless told).
HeaderRun run_header(Bytes bytes, bool both_ways = true) {
  kova_rt::TestRuntime rt;
  HeaderRun out;
  out.recv = std::make_shared<kova_test::ScriptedRecv>(std::move(bytes));
  out.send = std::make_shared<kova_test::FakeControlSend>();
  auto recv = std::make_unique<SharedRecv>();
  recv->r = out.recv;
  std::unique_ptr<ControlSend> send;
  if (both_ways) {
    auto s = std::make_unique<SharedSend>();
    s->s = out.send;
    send = std::move(s);
  }
  OpenedStreamPost post = [&out](OpenedStream o) {
    out.header = std::move(o.header);
    return true;
  };
  if (both_ways) {
    rt.block_on(run_stream_header_task(std::move(recv), std::move(send), post, rt.clock()));
  } else {
    rt.block_on(run_uni_stream_header_task(std::move(recv), post, rt.clock()));
  }
  return out;
}

std::expected<kova::v1::StreamOpen, ErrorKind> read_open(kova_test::ScriptedRecv& recv) {
  kova_rt::TestRuntime rt;
  return rt.block_on(read_stream_open(recv));
}

TEST(ReadStreamOpen, RefusedHeadersAndTheirTexts) {
  kova::v1::StreamOpen two_arms;
  two_arms.set_kind(kova::v1::StreamKind::STREAM_KIND_TUNNEL);
  two_arms.mutable_tunnel()->set_port(22);
  std::string two = two_arms.encode(kova_wire::Profile::Preserving);
  kova::v1::StreamOpen terminal;
  terminal.mutable_terminal()->set_terminal(1);
  two += terminal.encode(kova_wire::Profile::Preserving);
  // TunnelConnect.host (field 1 of field 13) holding a byte that is not UTF-8.
  const Bytes bad_host = {0x6a, 0x03, 0x0a, 0x01, 0xff};
  struct Row {
    const char* name;
    Bytes bytes;
    std::optional<LinkFailure> error_at_end;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"nothing at all", {}, std::nullopt, "stream ended before its header"},
      {"a prefix cut short", {0x80, 0x80}, std::nullopt, "stream ended before its header"},
      {"a read that fails in the prefix", {0x80}, LinkFailure::StreamReset, "stream ended before its header"},
      {"five continuation bytes", {0x80, 0x80, 0x80, 0x80, 0x80}, std::nullopt, "malformed varint"},
      {"65,537 announced", {0x81, 0x80, 0x04}, std::nullopt, "frame of 65537 bytes exceeds 65536"},
      {"ten announced, nine sent", prefixed(10, Bytes(9, 0x08)), std::nullopt, "stream ended inside a frame"},
      {"a read that fails in the frame", prefixed(4, {0x08}), LinkFailure::StreamReset,
       "stream ended inside a frame"},
      {"tunnel and terminal", prefixed(two.size(), Bytes(two.begin(), two.end())), std::nullopt,
       "more than one payload arm in one envelope"},
      {"field 0", prefixed(2, {0x00, 0x00}), std::nullopt, "malformed protobuf framing: field 0"},
      {"wire type 7", prefixed(2, {0x0f, 0x00}), std::nullopt, "malformed protobuf framing: wire type"},
      {"a host that is not UTF-8", prefixed(bad_host.size(), bad_host), std::nullopt,
       "failed to decode Protobuf message: TunnelConnect.host: StreamOpen.detail: invalid string value: data is not "
       "UTF-8 encoded"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    kova_test::ScriptedRecv recv(row.bytes);
    recv.error_at_end = row.error_at_end;
    auto r = read_open(recv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().variant(), ErrorKind::Variant::Protocol);
    EXPECT_EQ(r.error().text(), row.text);

    // The header task closes the stream with code 1 both ways, and hands
    // nothing to the session.
    auto run = run_header(row.bytes);
    EXPECT_FALSE(run.header);
    EXPECT_EQ(run.recv->stopped, 1u);
    EXPECT_EQ(run.send->reset_code, 1u);
    auto one_way = run_header(row.bytes, false);
    EXPECT_FALSE(one_way.header);
    EXPECT_EQ(one_way.recv->stopped, 1u);
  }
}

TEST(ReadStreamOpen, AcceptedHeadersLeaveTheStreamsBytesUnread) {
  kova::v1::StreamOpen tunnel;
  tunnel.set_kind(kova::v1::StreamKind::STREAM_KIND_TUNNEL);
  tunnel.mutable_tunnel()->set_host("localhost");
  tunnel.mutable_tunnel()->set_port(22);
  const Bytes rest = {'S', 'S', 'H', '-', '2'};
  struct Row {
    const char* name;
    kova::v1::StreamOpen header;
  };
  const std::vector<Row> rows = {
      {"empty header", kova::v1::StreamOpen{}},
      {"tunnel", tunnel},
      {"65,536 bytes", open_of_size(65'536)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes bytes = framed(row.header);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    for (bool both_ways : {true, false}) {
      auto run = run_header(bytes, both_ways);
      ASSERT_TRUE(run.header);
      EXPECT_EQ(*run.header, row.header);
      EXPECT_EQ(run.recv->unread(), rest);
      EXPECT_FALSE(run.recv->stopped);
      EXPECT_FALSE(run.send->reset_code);
    }
  }
  // A prefix of 0x80 0x80 0x04 is 65,536: accepted.
  EXPECT_EQ(framed(open_of_size(65'536))[2], 0x04);
  EXPECT_EQ(framed(kova::v1::StreamOpen{}), Bytes{0x00});
}

// A session that is ending takes no stream: the task drops it without a code.
TEST(ReadStreamOpen, ClosedSessionDropsTheStream) {
  kova_rt::TestRuntime rt;
  auto recv = std::make_shared<kova_test::ScriptedRecv>(Bytes{0x00});
  auto half = std::make_unique<SharedRecv>();
  half->r = recv;
  int offered = 0;
  rt.block_on(run_uni_stream_header_task(
      std::move(half),
      [&](OpenedStream) {
        ++offered;
        return false;
      },
      rt.clock()));
  EXPECT_EQ(offered, 1);
  EXPECT_FALSE(recv->stopped);
}

// A receive half the test feeds chunk by chunk; it stays open until the
// test drops its sender.
struct FedRecv final : ControlRecv {
  explicit FedRecv(kova_rt::mpsc::Receiver<Bytes> r, std::optional<std::uint32_t>* s) : rx(std::move(r)), stopped(s) {}
  kova_rt::mpsc::Receiver<Bytes> rx;
  Bytes pending;
  std::optional<std::uint32_t>* stopped;
  boost::asio::awaitable<std::expected<std::size_t, LinkFailure>> read(std::span<std::uint8_t> into) override {
    while (pending.empty()) {
      auto chunk = co_await rx.recv();
      if (!chunk) co_return std::size_t{0};
      pending = std::move(*chunk);
    }
    const std::size_t n = std::min(into.size(), pending.size());
    std::copy_n(pending.begin(), n, into.begin());
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  void stop(std::uint32_t code) override {
    if (!*stopped) *stopped = code;
  }
};

// A viewer that opens a stream and never completes its header holds the
// header task only for the time limit; a header that completes within it
// is taken as usual.
TEST(StreamHeaderTask, AHeaderLateBeyondTheLimitFailsTheStream) {
  kova::v1::StreamOpen tunnel;
  tunnel.set_kind(kova::v1::StreamKind::STREAM_KIND_TUNNEL);
  tunnel.mutable_tunnel()->set_host("localhost");
  const Bytes whole = framed(tunnel);
  struct Row {
    const char* name;
    std::optional<kova_rt::Duration> rest_after;  // none: never
    bool both_ways;
  };
  const Row rows[] = {
      {"the rest just within the limit", kStreamHeaderWait - std::chrono::milliseconds(1), true},
      {"the rest never comes", std::nullopt, true},
      {"one way, the rest never comes", std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    kova_rt::TestRuntime rt;
    auto [tx, rx] = kova_rt::mpsc::unbounded_channel<Bytes>();
    std::optional<std::uint32_t> stopped;
    auto send = std::make_shared<kova_test::FakeControlSend>();
    std::unique_ptr<ControlSend> send_half;
    if (row.both_ways) {
      auto h = std::make_unique<SharedSend>();
      h->s = send;
      send_half = std::move(h);
    }
    std::optional<kova::v1::StreamOpen> posted;
    OpenedStreamPost post = [&posted](OpenedStream o) {
      posted = std::move(o.header);
      return true;
    };
    (void)tx.try_send(Bytes(whole.begin(), whole.begin() + 1));
    auto task = rt.spawn(
        run_stream_header_task(std::make_unique<FedRecv>(std::move(rx), &stopped), std::move(send_half), post,
                               rt.clock()),
        "header");
    rt.run_until_idle();
    if (row.rest_after) {
      rt.advance(*row.rest_after);
      (void)tx.try_send(Bytes(whole.begin() + 1, whole.end()));
      rt.run_until_idle();
      ASSERT_TRUE(task.is_finished());
      ASSERT_TRUE(posted);
      EXPECT_EQ(*posted, tunnel);
      EXPECT_FALSE(stopped);
      EXPECT_FALSE(send->reset_code);
      continue;
    }
    rt.advance(kStreamHeaderWait - std::chrono::milliseconds(1));
    EXPECT_FALSE(task.is_finished());
    EXPECT_FALSE(stopped);
    rt.advance(std::chrono::milliseconds(1));
    rt.run_until_idle();
    EXPECT_TRUE(task.is_finished());
    EXPECT_FALSE(posted);
    EXPECT_EQ(stopped, kBadStreamHeaderCode);
    if (row.both_ways) {
      EXPECT_EQ(send->reset_code, kBadStreamHeaderCode);
    }
  }
}

}  // namespace
}  // namespace kova_session
