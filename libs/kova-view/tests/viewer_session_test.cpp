// The viewer against a scripted host over real loopback QUIC: the host's
// side is written here from the messages as they are defined (no code of
// our host), so the viewer's wire is checked by a peer of its own: the end of
// a stay when the host ends the session, a resume after the host's goodbye,
// the routing of the host's streams, a clipboard offer's blobs and a
// terminal's exchange.
#include <gtest/gtest.h>

#include "kova/v1/clipboard.kova.hpp"
#include "kova/v1/stream_open.kova.hpp"
#include "kova_rt/task.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/control/control_frames.hpp"
#include "kova_view/viewer.hpp"
#include "kova_view/viewer_actions.hpp"
#include "kova_view/viewer_files.hpp"
#include "kova_wire/wire.hpp"
#include "link/quic_pair.hpp"

namespace {

namespace asio = boost::asio;
using kova::v1::HostMessage;
using kova::v1::ViewerMessage;
using kova_session::test::QuicPair;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

std::string framed(const kova_wire::Message& m) {
  const std::string body = m.encode(kova_wire::Profile::Preserving);
  std::string out(10, '\0');
  auto* end = kova_wire::put_varint(reinterpret_cast<std::uint8_t*>(out.data()), body.size());
  out.resize(static_cast<std::size_t>(end - reinterpret_cast<std::uint8_t*>(out.data())));
  return out + body;
}

asio::awaitable<bool> write_all(kova_net::LinkSend& s, std::string_view bytes) {
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  while (!rest.empty()) {
    auto n = co_await s.write(rest);
    if (!n || *n == 0) co_return false;
    rest = rest.subspan(*n);
  }
  co_return true;
}

// Reads length-prefixed messages of type M from a stream.
template <class M>
struct FrameIn {
  std::unique_ptr<kova_net::LinkRecv> recv;
  kova_session::StreamFrameReader reader{1 << 20};

  asio::awaitable<std::optional<M>> next() {
    std::array<std::uint8_t, 16384> buf{};
    for (;;) {
      auto f = reader.next_frame();
      if (!f) co_return std::nullopt;
      if (*f) {
        auto m = M::decode(std::string_view(reinterpret_cast<const char*>((*f)->data()), (*f)->size()),
                           kova_wire::Profile::Preserving);
        if (!m) co_return std::nullopt;
        co_return std::move(*m);
      }
      auto n = co_await recv->read(buf);
      if (!n || *n == 0) co_return std::nullopt;
      reader.append(std::span(buf.data(), *n));
    }
  }
};

// The header of a typed stream, read byte by byte up to its end so that
// what follows stays in the stream.
asio::awaitable<std::optional<kova::v1::StreamOpen>> read_header(kova_net::LinkRecv& recv) {
  std::uint64_t length = 0;
  for (int shift = 0;; shift += 7) {
    std::uint8_t b = 0;
    auto n = co_await recv.read(std::span(&b, 1));
    if (!n || *n == 0 || shift > 28) co_return std::nullopt;
    length |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  std::string body(length, '\0');
  for (std::size_t got = 0; got < body.size();) {
    auto n = co_await recv.read(std::span(reinterpret_cast<std::uint8_t*>(body.data()) + got, body.size() - got));
    if (!n || *n == 0) co_return std::nullopt;
    got += *n;
  }
  auto open = kova::v1::StreamOpen::decode(body, kova_wire::Profile::Strict);
  if (!open) co_return std::nullopt;
  co_return std::move(*open);
}

// Everything left on a stream, up to its end.
asio::awaitable<Bytes> read_to_end(kova_net::LinkRecv& recv) {
  Bytes out;
  std::array<std::uint8_t, 16384> buf{};
  for (;;) {
    auto n = co_await recv.read(buf);
    if (!n || *n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// The host's end of one control stream.
struct HostControl {
  std::unique_ptr<kova_net::LinkSend> send;
  FrameIn<ViewerMessage> in;

  asio::awaitable<bool> write(const HostMessage& m) {
    const std::string bytes = framed(m);
    co_return co_await write_all(*send, bytes);
  }
  asio::awaitable<std::optional<ViewerMessage>> read() { co_return co_await in.next(); }
  // The next message with `pick` set, skipping others.
  asio::awaitable<std::optional<ViewerMessage>> read_until(bool (ViewerMessage::*pick)() const) {
    for (;;) {
      auto m = co_await read();
      if (!m || ((*m).*pick)()) co_return m;
    }
  }
};

kova::v1::FeatureVersion feature(kova::v1::Feature f) {
  kova::v1::FeatureVersion v;
  v.set_feature(f);
  v.set_version(1);
  return v;
}

// The host's side up to SessionReady for a viewer that comes with a resume
// token (so no authentication runs); the ViewerHello it read.
asio::awaitable<std::optional<std::pair<HostControl, kova::v1::ViewerHello>>> admit(kova_net::Link& link,
                                                                                   std::string ready_token) {
  auto bi = co_await link.accept_bi();
  if (!bi) co_return std::nullopt;
  HostControl c{std::move(bi->first), {std::move(bi->second)}};
  auto hello = co_await c.read();
  if (!hello || !hello->has_hello()) co_return std::nullopt;
  HostMessage h;
  for (const auto f : {kova::v1::Feature::FEATURE_VIDEO, kova::v1::Feature::FEATURE_CLIP_TEXT,
                       kova::v1::Feature::FEATURE_CLIP_IMAGE, kova::v1::Feature::FEATURE_TERMINAL,
                       kova::v1::Feature::FEATURE_CHAT, kova::v1::Feature::FEATURE_SESSION_RESUME})
    h.mutable_hello()->add_features(feature(f));
  h.mutable_hello()->set_session_id(std::string(16, 's'));
  HostMessage ok;
  ok.mutable_auth()->mutable_result()->set_ok(true);
  HostMessage ready;
  auto* r = ready.mutable_ready();
  r->mutable_permissions()->set_view(true);
  r->mutable_permissions()->set_clipboard(true);
  r->mutable_permissions()->set_terminal(true);
  r->mutable_permissions()->set_files(true);
  r->set_resume_token(std::move(ready_token));
  r->set_resume_window_s(60);
  r->mutable_layout()->set_generation(1);
  kova::v1::DisplayInfo display;
  display.set_id(1);
  r->mutable_layout()->add_displays(std::move(display));
  for (const auto* m : {&h, &ok, &ready})
    if (!co_await c.write(*m)) co_return std::nullopt;
  co_return std::pair(std::move(c), std::move(hello->hello()));
}

HostMessage goodbye(kova::v1::CloseReason reason, std::string code, bool retry) {
  HostMessage m;
  m.mutable_goodbye()->set_reason(reason);
  m.mutable_goodbye()->mutable_text()->set_code(std::move(code));
  m.mutable_goodbye()->set_retry(retry);
  return m;
}

kova_view::ViewerOptions options() {
  kova_view::ViewerOptions o;
  // Comes back to a session of the script: no authentication.
  o.resume_token = "from before";
  o.patience = 10s;
  for (const auto f : {kova::v1::Feature::FEATURE_CLIP_TEXT, kova::v1::Feature::FEATURE_CLIP_IMAGE,
                       kova::v1::Feature::FEATURE_TERMINAL, kova::v1::Feature::FEATURE_SESSION_RESUME})
    o.features.push_back(feature(f));
  return o;
}

struct Run {
  kova_view::ViewerReport report;
  std::chrono::steady_clock::duration took{};
  bool host_done = false;
};

// The viewer with `o` against `host` (the script of the host's end).
Run run(QuicPair& pair, kova_view::ViewerOptions o,
        std::function<asio::awaitable<void>(std::shared_ptr<kova_net::Link>)> host) {
  auto ends = pair.connect(kova_net::RouteKind::DirectLan);
  EXPECT_TRUE(ends.host && ends.viewer);
  if (!ends.host || !ends.viewer) return {};
  // Both ends live on the pair's strand; the host's script runs there too.
  return pair.rt->block_on(pair.strand, [](QuicPair* p, QuicPair::Ends ends, kova_view::ViewerOptions o,
                                           std::function<asio::awaitable<void>(std::shared_ptr<kova_net::Link>)> host)
                                            -> asio::awaitable<Run> {
    auto script = kova_rt::spawn(p->strand, host(ends.host), "scripted-host");
    const auto start = std::chrono::steady_clock::now();
    Run out;
    auto viewing = kova_view::run_viewer(ends.viewer, p->rt->clock(), std::move(o));
    out.report = co_await std::move(viewing);
    out.took = std::chrono::steady_clock::now() - start;
    auto joined = co_await script.join_for(p->rt->clock(), 10s);
    out.host_done = joined.has_value();
    if (!out.host_done) (void)co_await script.shutdown();
    const std::uint8_t none = 0;
    ends.viewer->close(0, std::span(&none, 0));
    ends.host->close(0, std::span(&none, 0));
    co_return out;
  }(&pair, ends, std::move(o), std::move(host)));
}

bool has_result(const kova_view::ViewerReport& r, const std::string& key, const std::string& value) {
  return std::find(r.results.begin(), r.results.end(), std::pair(key, value)) != r.results.end();
}

// The host ends the session while the viewer stays for a minute: by a
// goodbye (whose reason and text the viewer prints), by ending its control
// stream without one, or by closing the connection with a code and a reason
// (which the viewer prints). Either way the stay ends at once.
TEST(ViewerSession, TheHostEndingTheSessionEndsTheStayAtOnce) {
  QuicPair pair;
  enum class End { Goodbye, StreamEnd, Close };
  for (const End end : {End::Goodbye, End::StreamEnd, End::Close}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto o = options();
    o.stay = 60s;
    const auto r = run(pair, std::move(o), [end, &pair](std::shared_ptr<kova_net::Link> link) -> asio::awaitable<void> {
      auto admitted = co_await admit(*link, "t1");
      if (!admitted) co_return;
      auto& c = admitted->first;
      if (end == End::Goodbye) {
        const auto bye = goodbye(kova::v1::CloseReason::CLOSE_REASON_HOST_SHUTDOWN, "host.stopping", false);
        (void)co_await c.write(bye);
      }
      (void)c.send->finish();
      if (end == End::Close) {
        // Once what was written has arrived: a close drops what is in flight.
        co_await kova_rt::sleep_for(pair.rt->clock(), 300ms);
        const std::string why = "no console user";
        link->close(3, std::span(reinterpret_cast<const std::uint8_t*>(why.data()), why.size()));
        co_return;
      }
      // Holds the link until the viewer lets it go.
      (void)co_await c.read_until(&ViewerMessage::has_goodbye);
    });
    EXPECT_FALSE(r.report.ok());
    EXPECT_LT(r.took, 20s);
    EXPECT_TRUE(r.host_done);
    switch (end) {
      case End::Goodbye:
        EXPECT_EQ(r.report.failure, "the host ended the session (CLOSE_REASON_HOST_SHUTDOWN)");
        EXPECT_TRUE(has_result(r.report, "goodbye", "CLOSE_REASON_HOST_SHUTDOWN"));
        EXPECT_TRUE(has_result(r.report, "goodbye_text", "host.stopping"));
        break;
      case End::StreamEnd:
        EXPECT_EQ(r.report.failure, "the host closed the control stream");
        break;
      case End::Close:
        EXPECT_EQ(r.report.failure, "the host closed the connection (code 3): no console user");
        break;
    }
  }
}

// A host that does not take the resume token offers its methods in the
// hello and waits for an authentication, or prompts for one: the viewer says
// at once that the token was not taken and what the host asks for, rather
// than waiting out its patience for a SessionReady that never comes.
TEST(ViewerSession, AResumeTokenTheHostDoesNotTakeIsReportedAtOnce) {
  QuicPair pair;
  for (const bool prompt : {false, true}) {
    auto o = options();
    o.patience = 60s;
    const auto r = run(pair, std::move(o), [prompt](std::shared_ptr<kova_net::Link> link) -> asio::awaitable<void> {
      auto bi = co_await link->accept_bi();
      if (!bi) co_return;
      HostControl c{std::move(bi->first), {std::move(bi->second)}};
      if (!co_await c.read()) co_return;
      HostMessage h;
      h.mutable_hello()->add_features(feature(kova::v1::Feature::FEATURE_SESSION_RESUME));
      h.mutable_hello()->set_session_id(std::string(16, 's'));
      h.mutable_hello()->add_auth_methods(kova::v1::AuthMethod::AUTH_METHOD_PASSWORD);
      h.mutable_hello()->add_auth_methods(kova::v1::AuthMethod::AUTH_METHOD_ONE_TIME_CODE);
      if (!co_await c.write(h)) co_return;
      if (prompt) {
        HostMessage again;
        again.mutable_auth()->mutable_os_login();
        if (!co_await c.write(again)) co_return;
      }
      // Waits for an authentication as such a host does, until the viewer goes.
      (void)co_await c.read_until(&ViewerMessage::has_goodbye);
    });
    EXPECT_FALSE(r.report.ok()) << prompt;
    EXPECT_LT(r.took, 20s) << prompt;
    EXPECT_NE(r.report.failure.find("the host did not take the resume token"), std::string::npos) << r.report.failure;
    EXPECT_NE(r.report.failure.find("AUTH_METHOD_PASSWORD, AUTH_METHOD_ONE_TIME_CODE"), std::string::npos)
        << r.report.failure;
  }
}

// With resume asked for, a goodbye during the stay brings the viewer back on
// a new connection with the resume token the host last gave; the stay goes
// on there and ends with the viewer's own goodbye.
TEST(ViewerSession, AGoodbyeDuringTheStayIsResumedWithTheLastToken) {
  QuicPair pair;
  auto [links_tx, links_rx] = kova_rt::mpsc::unbounded_channel<std::shared_ptr<kova_net::Link>>();
  std::string token_back;
  bool ended_by_viewer = false;
  auto o = options();
  o.stay = 3s;
  o.resume_on_goodbye = true;
  o.connect = [&pair, tx = links_tx]() mutable -> asio::awaitable<std::expected<std::shared_ptr<kova_net::Link>, std::string>> {
    auto accepting = pair.rt->spawn(pair.host->accept(), "accept");
    const auto transport = kova_net::build_quic_transport_config(1200, false);
    auto config = *kova_net::quic::new_client_config(
        kova_net::tls::client_config(*pair.viewer_id,
                                     kova_net::tls::PinnedIdentity::KovaId{"host", {pair.host_id->key_digest()}}),
        transport);
    auto client = pair.viewer->connect(config, pair.host_sock->local(), {}, pair.strand);
    if (!client) co_return std::unexpected(std::string("no client"));
    auto in = co_await accepting.join();
    if (!in || !*in) co_return std::unexpected(std::string("nothing accepted"));
    auto server = (*in)->accept(nullptr, pair.strand);
    if (!server || !(co_await (*server)->established()) || !(co_await (*client)->established())) {
      co_return std::unexpected(std::string("no handshake"));
    }
    auto host_end = kova_net::QuicLink::create(*server, pair.host_sock, std::nullopt,
                                               kova_net::RouteKind::DirectLan);
    (void)tx.try_send(host_end);
    std::shared_ptr<kova_net::Link> viewer_end = kova_net::QuicLink::create(*client, pair.viewer_sock, std::nullopt, kova_net::RouteKind::DirectLan);
    co_return viewer_end;
  };
  const auto r = run(pair, std::move(o), [&](std::shared_ptr<kova_net::Link> link) -> asio::awaitable<void> {
    auto first = co_await admit(*link, "resume-1");
    if (!first) co_return;
    co_await kova_rt::sleep_for(pair.rt->clock(), 300ms);
    const auto idle = goodbye(kova::v1::CloseReason::CLOSE_REASON_IDLE, "host.idle", true);
    (void)co_await first->first.write(idle);
    auto second_link = co_await links_rx.recv();
    if (!second_link) co_return;
    auto second = co_await admit(**second_link, "resume-2");
    if (!second) co_return;
    token_back = second->second.resume_token();
    auto bye = co_await second->first.read_until(&ViewerMessage::has_goodbye);
    ended_by_viewer = bye.has_value();
    const auto normal = goodbye(kova::v1::CloseReason::CLOSE_REASON_NORMAL, "", false);
    (void)co_await second->first.write(normal);
    (void)second->first.send->finish();
  });
  EXPECT_TRUE(r.report.ok()) << r.report.failure;
  EXPECT_EQ(r.report.resumed, 1u);
  EXPECT_TRUE(has_result(r.report, "goodbye", "CLOSE_REASON_IDLE"));
  EXPECT_TRUE(has_result(r.report, "resumed", "1"));
  EXPECT_EQ(token_back, "resume-1");
  EXPECT_TRUE(ended_by_viewer);
}

// The streams the host opens are accepted whatever their order: a cursor
// stream that never ends holds nothing up, a blob is kept for the request it
// answers, file data goes to the downloads, and a blob longer than its
// header says is not handed over.
TEST(ViewerSession, HostStreamsAreRoutedByKind) {
  QuicPair pair;
  Bytes blob(3000);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
  std::optional<kova_view::HostStream> got_blob;
  std::optional<kova_view::HostStream> got_run;
  bool long_blob_kept = true;
  std::uint64_t drained = 0;
  auto o = options();
  o.actions.push_back([&](kova_view::ViewerSession& s) -> asio::awaitable<std::string> {
    auto b = co_await s.streams().blob(7, s.clock(), 10s);
    if (b) got_blob = std::move(*b);
    auto f = co_await s.streams().file_data().recv();
    if (f && *f) got_run = std::move(**f);
    long_blob_kept = (co_await s.streams().blob(8, s.clock(), 500ms)).has_value();
    drained = s.streams().drained();
    co_return std::string();
  });
  const auto r = run(pair, std::move(o), [&](std::shared_ptr<kova_net::Link> link) -> asio::awaitable<void> {
    auto admitted = co_await admit(*link, "t1");
    if (!admitted) co_return;
    // (Arguments are named: g++ 12 destroys temporaries inside a co_await
    // expression twice.)
    auto open = [&](const kova::v1::StreamOpen& header, const std::string& body,
                    bool finish) -> asio::awaitable<std::unique_ptr<kova_net::LinkSend>> {
      auto s = co_await link->open_uni(0);
      if (!s) co_return nullptr;
      const std::string bytes = framed(header) + body;
      (void)co_await write_all(**s, bytes);
      if (finish) (void)(*s)->finish();
      co_return std::move(*s);
    };
    kova::v1::StreamOpen cursor;
    cursor.set_kind(kova::v1::StreamKind::STREAM_KIND_CURSOR);
    const std::string cursor_bytes(100, 'c');
    auto cursor_stream = co_await open(cursor, cursor_bytes, false);
    kova::v1::StreamOpen data;
    data.set_kind(kova::v1::StreamKind::STREAM_KIND_FILE_DATA);
    data.mutable_file_data()->set_transfer(5);
    data.mutable_file_data()->set_length(4);
    const std::string run_bytes = "abcd";
    (void)co_await open(data, run_bytes, true);
    kova::v1::StreamOpen too_long;
    too_long.set_kind(kova::v1::StreamKind::STREAM_KIND_BLOB);
    too_long.mutable_blob()->set_request_id(8);
    too_long.mutable_blob()->set_size(4);
    const std::string ten = "0123456789";
    (void)co_await open(too_long, ten, true);
    kova::v1::StreamOpen b;
    b.set_kind(kova::v1::StreamKind::STREAM_KIND_BLOB);
    b.mutable_blob()->set_request_id(7);
    b.mutable_blob()->set_mime("image/png");
    b.mutable_blob()->set_size(blob.size());
    const std::string blob_bytes(blob.begin(), blob.end());
    (void)co_await open(b, blob_bytes, true);
    (void)co_await admitted->first.read_until(&ViewerMessage::has_goodbye);
  });
  EXPECT_TRUE(r.report.ok()) << r.report.failure;
  ASSERT_TRUE(got_blob);
  EXPECT_EQ(got_blob->header.blob().mime(), "image/png");
  EXPECT_EQ(got_blob->bytes, blob);
  ASSERT_TRUE(got_run);
  EXPECT_EQ(got_run->header.file_data().transfer(), 5u);
  EXPECT_EQ(got_run->bytes, (Bytes{'a', 'b', 'c', 'd'}));
  EXPECT_FALSE(long_blob_kept);
  EXPECT_EQ(drained, 1u);
}

// A clipboard offer carries small formats inline and announces larger ones;
// the format the host asks for comes on a BLOB stream whose header names the
// request, with exactly the announced bytes. A format larger than the host
// takes is refused before anything is offered.
TEST(ViewerSession, ClipboardOfferSendsWhatTheHostAsksForAsABlob) {
  QuicPair pair;
  const Bytes small = {'h', 'i'};
  Bytes image(20'000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 1);
  std::optional<kova::v1::ClipOffer> offer;
  std::optional<kova::v1::StreamOpen> header;
  Bytes sent;
  auto o = options();
  o.actions.push_back(kova_view::clip_offer_action({{"text/plain", small}, {"image/png", image}}));
  const auto r = run(pair, std::move(o), [&](std::shared_ptr<kova_net::Link> link) -> asio::awaitable<void> {
    auto admitted = co_await admit(*link, "t1");
    if (!admitted) co_return;
    auto& c = admitted->first;
    auto m = co_await c.read_until(&ViewerMessage::has_clip_offer);
    if (!m) co_return;
    offer = m->clip_offer();
    HostMessage ask;
    ask.mutable_clip_request()->set_id(99);
    ask.mutable_clip_request()->set_offer(offer->id());
    ask.mutable_clip_request()->set_mime("image/png");
    (void)co_await c.write(ask);
    auto uni = co_await link->accept_uni();
    if (!uni) co_return;
    header = co_await read_header(**uni);
    sent = co_await read_to_end(**uni);
    (void)co_await c.read_until(&ViewerMessage::has_goodbye);
  });
  EXPECT_TRUE(r.report.ok()) << r.report.failure;
  ASSERT_TRUE(offer);
  ASSERT_EQ(offer->formats().size(), 2u);
  EXPECT_EQ(offer->formats()[0].mime(), "text/plain");
  EXPECT_EQ(offer->formats()[0].size(), 2u);
  EXPECT_EQ(offer->formats()[0].inline_(), "hi");
  EXPECT_EQ(offer->formats()[1].size(), 20'000u);
  EXPECT_TRUE(offer->formats()[1].inline_().empty());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->kind(), kova::v1::StreamKind::STREAM_KIND_BLOB);
  EXPECT_EQ(header->blob().request_id(), 99u);
  EXPECT_EQ(header->blob().mime(), "image/png");
  EXPECT_EQ(header->blob().size(), 20'000u);
  EXPECT_EQ(sent, image);
  EXPECT_TRUE(has_result(r.report, "clip_sent", "image/png 20000"));

  auto too_big = options();
  too_big.actions.push_back(kova_view::clip_offer_action({{"image/png", Bytes(8'388'609)}}));
  bool offered = false;
  const auto refused = run(pair, std::move(too_big), [&](std::shared_ptr<kova_net::Link> link) -> asio::awaitable<void> {
    auto admitted = co_await admit(*link, "t1");
    if (!admitted) co_return;
    auto m = co_await admitted->first.read();
    for (; m && !m->has_goodbye(); m = co_await admitted->first.read()) offered = offered || m->has_clip_offer();
  });
  EXPECT_FALSE(refused.report.ok());
  EXPECT_NE(refused.report.failure.find("larger than the host takes"), std::string::npos) << refused.report.failure;
  EXPECT_FALSE(offered);
}

// A terminal: the open with its size and plain environment, the terminal
// stream named by its id carrying the command and "exit", the output lines
// and the exit status from the host's events; a terminal the host cannot
// open fails with the host's text.
TEST(ViewerSession, TerminalOpensRunsTheCommandAndReportsTheStatus) {
  QuicPair pair;
  for (const bool opens : {true, false}) {
    std::optional<kova::v1::TerminalCommand> command;
    std::optional<kova::v1::StreamOpen> attach;
    std::string typed;
    auto o = options();
    o.actions.push_back(kova_view::terminal_action("echo hi"));
    const auto r = run(pair, std::move(o), [&, opens](std::shared_ptr<kova_net::Link> link) -> asio::awaitable<void> {
      auto admitted = co_await admit(*link, "t1");
      if (!admitted) co_return;
      auto& c = admitted->first;
      auto m = co_await c.read_until(&ViewerMessage::has_terminal);
      if (!m) co_return;
      command = m->terminal();
      HostMessage answer;
      answer.mutable_terminal()->set_terminal(command->terminal());
      if (!opens) {
        answer.mutable_terminal()->set_open_failed("terminal.unavailable");
        (void)co_await c.write(answer);
        (void)co_await c.read_until(&ViewerMessage::has_goodbye);
        co_return;
      }
      answer.mutable_terminal()->mutable_opened()->set_service_id(std::string(16, 'k'));
      (void)co_await c.write(answer);
      auto bi = co_await link->accept_bi();
      if (!bi) co_return;
      attach = co_await read_header(*bi->second);
      // The input as typed: what follows the header on the stream.
      std::array<std::uint8_t, 256> buf{};
      while (typed.find("exit\n") == std::string::npos) {
        auto n = co_await bi->second->read(buf);
        if (!n || *n == 0) break;
        typed.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      const std::string output = "hi\r\nbye\r\n";
      (void)co_await write_all(*bi->first, output);
      (void)bi->first->finish();
      HostMessage exited;
      exited.mutable_terminal()->set_terminal(command->terminal());
      exited.mutable_terminal()->set_exited(0);
      (void)co_await c.write(exited);
      (void)co_await c.read_until(&ViewerMessage::has_goodbye);
    });
    ASSERT_TRUE(command) << opens;
    EXPECT_TRUE(command->has_open());
    EXPECT_EQ(command->open().size().rows(), 24u);
    EXPECT_EQ(command->open().size().cols(), 80u);
    EXPECT_EQ(command->open().env().at("TERM"), "dumb");
    if (!opens) {
      EXPECT_FALSE(r.report.ok());
      EXPECT_TRUE(has_result(r.report, "terminal_error", "terminal.unavailable"));
      continue;
    }
    EXPECT_TRUE(r.report.ok()) << r.report.failure;
    ASSERT_TRUE(attach);
    EXPECT_EQ(attach->kind(), kova::v1::StreamKind::STREAM_KIND_TERMINAL);
    EXPECT_EQ(attach->terminal().terminal(), command->terminal());
    EXPECT_EQ(typed, "echo hi\nexit\n");
    EXPECT_TRUE(has_result(r.report, "output", "hi"));
    EXPECT_TRUE(has_result(r.report, "output", "bye"));
    EXPECT_TRUE(has_result(r.report, "exit", "0"));
  }
}

}  // namespace
