// The handshake end to end on loopback over real QUIC: our endpoints and
// links, the session handshake and the session's main loop on the host, the
// test viewer on the other side.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>

#include "fakes/fake_credential_store.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/quic/quic_link.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/timer.hpp"
#include "kova_session/handshake/handshake.hpp"
#include "kova_flow/datagram.hpp"
#include "kova_flow/flow_sender.hpp"
#include "kova_session/link/quic_viewer_link.hpp"
#include "kova_session/handshake/session_start.hpp"
#include "kova_session/media/display_streams.hpp"
#include "kova_test/fake_host.hpp"
#include "kova_view/viewer.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/secret_store.hpp"
#include "kova_trust/opaque/opaque_protocol.hpp"

namespace kova_session {
namespace {

using kova::v1::AuthFailure;
using kova_view::ViewerAuth;
using kova_view::ViewerOptions;
using kova_view::ViewerReport;
using Awaitable = boost::asio::awaitable<void>;
using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<kova_trust::DeviceIdentity> new_identity() {
  kova_trust::MemorySecretStore store;
  return *kova_trust::load_identity_key(store);
}

class FakeApprover final : public ViewerApprover {
 public:
  std::optional<GrantSnapshot> grant;
  // False: nobody is at the Mac with an app to answer.
  bool someone_there = true;
  ApprovalAnswer answer{ApprovalAnswer::Kind::Denied, {}, false};
  std::atomic<int> requests{0};
  // Set: the person at the Mac never answers.
  kova_rt::Clock* silent_on = nullptr;

  bool console_check(std::span<const std::uint8_t, 4>) const override { return true; }
  std::optional<GrantSnapshot> find_grant(std::span<const std::uint8_t>) override { return grant; }
  kova_trust::grants::GrantStore* grant_store() override { return nullptr; }
  bool anyone_to_ask() const override { return someone_there; }
  boost::asio::awaitable<ApprovalAnswer> request(ViewerApprovalRequest) override {
    ++requests;
    if (silent_on) co_await kova_rt::sleep_for(*silent_on, std::chrono::hours(1));
    co_return answer;
  }
};

struct Outcome {
  ViewerReport viewer;
  std::optional<ErrorKind> host_error;  // of the handshake
  std::uint32_t close_code = 0xffff'ffff;  // as the viewer saw the link close
  std::string close_reason;
};

// What the session ends with when the viewer says goodbye.
constexpr std::string_view kViewerGoodbye = "closed by peer: viewer said goodbye";

struct NoMetrics final : MetricsSink {
  void counter(std::string_view) override {}
  void gauge(std::string_view, double) override {}
};

struct LoopbackHost {
  std::unique_ptr<kova_rt::Runtime> rt = *kova_rt::Runtime::create();
  std::shared_ptr<kova_trust::DeviceIdentity> host_id = new_identity();
  std::shared_ptr<kova_trust::DeviceIdentity> viewer_id = new_identity();
  std::shared_ptr<kova_net::PathSocket> host_sock = socket();
  std::shared_ptr<kova_net::PathSocket> viewer_sock = socket();
  std::shared_ptr<kova_net::quic::Endpoint> host, viewer;
  std::shared_ptr<testing::FakeCredentialStore> creds = std::make_shared<testing::FakeCredentialStore>(
      kova_trust::crypto::account_context(host_id->spki()));
  std::shared_ptr<FakeApprover> approver = std::make_shared<FakeApprover>();
  std::shared_ptr<kova_test::FakeHostContext> context = std::make_shared<kova_test::FakeHostContext>();
  std::shared_ptr<kova_trust::Lockout> lockout = std::make_shared<kova_trust::Lockout>();
  std::shared_ptr<SessionTable> table = std::make_shared<SessionTable>();
  std::shared_ptr<KeptRegistry> kept = std::make_shared<KeptRegistry>(kova_trust::system_random_source());
  std::shared_ptr<KovaSessionTable> kova =
      KovaSessionTable::create(kept, rt->clock(), std::chrono::hours(1), kova_trust::system_random_source());
  // Built again by `build_services`, so a test can give it a fresh lockout.
  std::optional<HandshakeServices> services;
  std::uint32_t console_uid = 501;
  std::vector<AuthMethod> methods{AuthMethod::AUTH_METHOD_PASSWORD, AuthMethod::AUTH_METHOD_DEVICE_GRANT,
                                  AuthMethod::AUTH_METHOD_APPROVAL};
  // Media the session sends once it runs: so many datagrams, queued at start.
  std::size_t media_datagrams = 0;
  // The session runs the real flow sender instead.
  bool real_flow = false;
  // Each session's flow, in the order the sessions started; a flow
  // numbers its datagrams when `numbered` (the first gets `first_media`
  // datagrams to send, the others `media_datagrams`).
  bool numbered = false;
  std::optional<std::size_t> first_media;
  std::mutex flows_m;
  std::vector<std::shared_ptr<kova_test::FakeMediaFlow>> flows;
  // A command of the daemon's the session gets this long after it starts.
  std::optional<std::pair<kova_rt::Duration, SessionCommand>> command_after;
  std::shared_ptr<kova_test::FakeDesktop> desktop = std::make_shared<kova_test::FakeDesktop>();
  MainLoop main_loop;

  std::shared_ptr<kova_net::PathSocket> socket() {
    const auto any = kova_net::SocketAddr::v4(127, 0, 0, 1, 0);
    auto io = kova_net::bind_socket(std::span(&any, 1), &rt->executor().context());
    return kova_net::PathSocket::create(std::move(*io), &rt->clock());
  }

  LoopbackHost() {
    const auto transport = kova_net::build_quic_transport_config(1200, false);
    auto server_config = *kova_net::quic::new_endpoint_config(kova_net::tls::server_config(*host_id), transport);
    host = kova_net::quic::Endpoint::start(rt->executor().context(), rt->clock(), host_sock,
                                           *kova_net::quic::new_endpoint_settings(), server_config);
    viewer = kova_net::quic::Endpoint::start(rt->executor().context(), rt->clock(), viewer_sock,
                                             *kova_net::quic::new_endpoint_settings(), server_config);
    context->services = desktop;
    build_services();
    auto parts = [this](const HandshakeResult&) {
      // No displays: the Mac shows none to these sessions.
      SessionParts parts(std::make_shared<kova_test::FakeDisplayService>(), std::make_shared<SessionDisplayStreams>(),
                         context->subscribe(), [context = context] { return context->resources(); });
      if (real_flow) {
        parts.flow = std::make_shared<kova_flow::FlowSender>(1'200, rt->clock().now());
        return parts;
      }
      auto flow = std::make_shared<kova_test::FakeMediaFlow>();
      std::lock_guard lock(flows_m);
      const std::size_t media = flows.empty() && first_media ? *first_media : media_datagrams;
      for (std::size_t i = 0; i < media; ++i) flow->queued.push_back(std::vector<std::uint8_t>(64, 1));
      if (numbered) flow->counter = std::make_shared<std::atomic<std::uint64_t>>(0);
      flows.push_back(flow);
      parts.flow = flow;
      return parts;
    };
    auto start = std::make_shared<SessionStartServices>(rt->clock(), table, kova, kept, std::make_shared<NoMetrics>(),
                                                        parts);
    main_loop = session_main_loop_for(start);
  }
  ~LoopbackHost() {
    const std::uint8_t none = 0;
    host->close(0, std::span(&none, 0));
    viewer->close(0, std::span(&none, 0));
    rt->block_on([](LoopbackHost* p) -> Awaitable {
      co_await kova_rt::sleep_for(p->rt->clock(), std::chrono::milliseconds(20));
      co_await p->host->shutdown();
      co_await p->viewer->shutdown();
    }(this));
  }

  void build_services() {
    services.emplace(context, approver, AuthServices{creds, lockout, std::make_shared<kova_trust::TrustedDevices>(), nullptr},
                     table, kova, kept, rt->clock(), [](std::string_view) {},
                     [](std::uint32_t) { return SessionHostFacts{}; }, [] { return kova::v1::DisplayLayout{}; },
                     std::make_shared<ViewerSlots>([] { return 16u; }));
    // The test viewer keeps its link open until the host closes it.
    services->times.linger = std::chrono::milliseconds(200);
  }

  void set_password(std::string_view secret, kova_trust::KeyStretch stretch = kova_trust::identity_stretch) {
    creds->password = *kova_trust::opaque_server_core(
        Bytes(secret.begin(), secret.end()), kova_trust::crypto::account_context(host_id->spki()),
        kova_trust::system_random_source(), stretch);
  }

  // The strand the calling coroutine runs on (each side runs on its
  // connection's, as the daemon and the viewer do).
  static boost::asio::awaitable<kova_rt::Strand> own_strand() {
    auto ex = co_await boost::asio::this_coro::executor;
    co_return *ex.target<kova_rt::Strand>();
  }

  // The host's side of one connection; runs on a strand of its own.
  boost::asio::awaitable<std::optional<ErrorKind>> serve_one() {
    auto in = co_await host->accept();
    if (!in) co_return ErrorKind::internal("no connection");
    const kova_rt::Strand strand = co_await own_strand();
    auto driver = in->accept(nullptr, strand);
    if (!driver || !(co_await (*driver)->established())) co_return ErrorKind::internal("not established");
    auto net = kova_net::QuicLink::create(*driver, host_sock, std::nullopt,
                                          kova_net::RouteKind::DirectLan);
    net->set_local_key(Bytes(host_id->spki().begin(), host_id->spki().end()));
    auto link = viewer_link_over(net);
    SessionParams params;
    params.link = link;
    params.host_features = host_feature_list(false, false);
    params.auth_methods = methods;
    params.console_uid = console_uid;
    params.account_binding = {0, 0, 1, 245};
    auto [commands_tx, commands_rx] = kova_rt::mpsc::unbounded_channel<SessionCommand>();
    params.control = std::move(commands_rx);
    if (command_after) {
      kova_rt::spawn(
          strand,
          [](SessionCommandSender tx, kova_rt::Clock& clock, kova_rt::Duration after, SessionCommand c) -> Awaitable {
            co_await kova_rt::sleep_for(clock, after);
            (void)tx.try_send(std::move(c));
          }(commands_tx, rt->clock(), command_after->first, command_after->second),
          "command")
          .detach();
    }
    auto r = co_await session_handshake(std::move(params), link, *services, main_loop);
    if (!r) co_return r.error();
    co_return std::nullopt;
  }

  // A new link of the viewer's to the host, on the calling strand.
  boost::asio::awaitable<std::shared_ptr<kova_net::QuicLink>> dial(std::shared_ptr<kova_trust::DeviceIdentity> id) {
    const auto transport = kova_net::build_quic_transport_config(1200, false);
    auto config = *kova_net::quic::new_client_config(
        kova_net::tls::client_config(*id, kova_net::tls::PinnedIdentity::KovaId{"host", {host_id->key_digest()}}),
        transport);
    const kova_rt::Strand strand = co_await own_strand();
    auto driver = viewer->connect(config, host_sock->local(), {}, strand);
    if (!driver || !(co_await (*driver)->established())) co_return nullptr;
    co_return kova_net::QuicLink::create(*driver, viewer_sock, std::nullopt, kova_net::RouteKind::DirectLan);
  }

  // The viewer's side: dial, run the test viewer, wait for the link to close.
  // Runs on a strand of its own.
  boost::asio::awaitable<Outcome> view_one(ViewerOptions o, std::shared_ptr<kova_trust::DeviceIdentity> id = nullptr) {
    if (!id) id = viewer_id;
    Outcome out;
    const kova_rt::Strand strand = co_await own_strand();
    auto link = co_await dial(id);
    if (!link) {
      out.viewer.failure = "cannot connect";
      co_return out;
    }
    if (!o.connect) {
      o.connect = [this, id]() -> boost::asio::awaitable<std::expected<std::shared_ptr<kova_net::Link>, std::string>> {
        auto again = co_await dial(id);
        if (!again) co_return std::unexpected(std::string("cannot connect"));
        co_return std::shared_ptr<kova_net::Link>(std::move(again));
      };
    }
    auto events = link->subscribe();
    o.viewer_key.assign(id->spki().begin(), id->spki().end());
    out.viewer = co_await kova_view::run_viewer(link, rt->clock(), std::move(o));
    auto closed = kova_rt::spawn(
        strand,
        [](kova_rt::broadcast::Receiver<kova_net::LinkEvent> rx) -> boost::asio::awaitable<kova_net::LinkEvent::Closed> {
          for (;;) {
            auto e = co_await rx.recv();
            if (!e) co_return kova_net::LinkEvent::Closed{{}, 0xdead, false};
            if (auto* c = std::get_if<kova_net::LinkEvent::Closed>(&e->value)) co_return *c;
          }
        }(std::move(events)),
        "closed");
    auto r = co_await kova_rt::select(closed.on_join(), kova_rt::on_timeout(rt->clock(), std::chrono::seconds(5)));
    if (r.index() == 0 && std::get<0>(r)) {
      out.close_code = std::get<0>(r)->code;
      out.close_reason.assign(std::get<0>(r)->reason.begin(), std::get<0>(r)->reason.end());
    }
    if (r.index() == 1) (void)co_await closed.shutdown();
    co_return out;
  }

  // One viewer over `links` connections of its own (a resume opens a
  // second); the host error is the first one any connection ended with.
  Outcome session(ViewerOptions o, std::shared_ptr<kova_trust::DeviceIdentity> id = nullptr, int links = 1) {
    return rt->block_on([](LoopbackHost* p, ViewerOptions o, std::shared_ptr<kova_trust::DeviceIdentity> id,
                           int links) -> boost::asio::awaitable<Outcome> {
      std::vector<kova_rt::JoinHandle<std::optional<ErrorKind>>> host_sides;
      for (int i = 0; i < links; ++i) host_sides.push_back(kova_rt::spawn(p->rt->make_strand(), p->serve_one(), "host"));
      auto viewer_side = kova_rt::spawn(p->rt->make_strand(), p->view_one(std::move(o), std::move(id)), "viewer");
      auto viewed = co_await viewer_side.join();
      Outcome out = viewed ? std::move(*viewed) : Outcome{};
      for (auto& host_side : host_sides) {
        auto host_error = co_await host_side.join();
        if (host_error && *host_error && !out.host_error) out.host_error = *host_error;
      }
      co_return out;
    }(this, std::move(o), std::move(id), links));
  }
};

ViewerOptions password(std::string secret, kova_trust::KeyStretch stretch = kova_trust::identity_stretch) {
  ViewerOptions o;
  o.auth = ViewerAuth::Password;
  o.secret = std::move(secret);
  o.stretch = std::move(stretch);
  return o;
}

TEST(HandshakeOverQuic, PasswordWithTotpThenTheSessionUntilGoodbye) {
  LoopbackHost h;
  h.set_password("correct horse", kova_trust::argon2id_stretch);
  h.creds->totp_code = "246810";
  h.media_datagrams = 5;
  ViewerOptions o = password("correct horse", kova_trust::argon2id_stretch);
  o.totp = "246810";
  o.stay = std::chrono::milliseconds(300);
  Outcome out = h.session(o);
  ASSERT_TRUE(out.viewer.ok()) << out.viewer.failure;
  ASSERT_TRUE(out.viewer.hello && out.viewer.ready);
  EXPECT_TRUE(out.viewer.got_ke2);
  EXPECT_TRUE(out.viewer.result->ok());
  EXPECT_TRUE(out.viewer.ready->permissions().view());
  EXPECT_EQ(out.viewer.ready->resume_token().size(), 32u);
  // The session's main loop sent its media while the viewer stayed.
  EXPECT_EQ(out.viewer.datagrams, 5u);
  // The viewer's goodbye ends it: close reason 0 "viewer.goodbye", close
  // code 0, and no Goodbye back to a viewer that has left.
  EXPECT_FALSE(out.viewer.goodbye);
  ASSERT_TRUE(out.host_error);
  EXPECT_EQ(out.host_error->message(), kViewerGoodbye);
  EXPECT_EQ(out.close_code, 0u);
  EXPECT_EQ(out.close_reason, "viewer.goodbye");
}

TEST(HandshakeOverQuic, GrantAndApprovalAdmitOrRefuse) {
  struct Case {
    const char* name;
    ViewerAuth auth;
    std::optional<ApprovalAnswer::Kind> answer;
    bool admitted;
    AuthFailure failure;
  };
  const Case cases[] = {
      {"grant", ViewerAuth::Grant, std::nullopt, true, AuthFailure::AUTH_FAILURE_NONE},
      {"approval accepted", ViewerAuth::Approval, ApprovalAnswer::Kind::Accepted, true, AuthFailure::AUTH_FAILURE_NONE},
      {"approval refused", ViewerAuth::Approval, ApprovalAnswer::Kind::Denied, false, AuthFailure::AUTH_FAILURE_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHost h;
    h.approver->grant = GrantSnapshot{Permissions{.view = true, .control = true}, std::nullopt};
    if (c.answer) h.approver->answer = ApprovalAnswer{*c.answer, Permissions{.view = true}, false};
    ViewerOptions o;
    o.auth = c.auth;
    Outcome out = h.session(o);
    EXPECT_EQ(out.viewer.ok(), c.admitted) << out.viewer.failure;
    ASSERT_TRUE(out.viewer.result);
    EXPECT_EQ(out.viewer.result->failure(), c.failure);
    ASSERT_TRUE(out.host_error);
    if (c.admitted) {
      EXPECT_EQ(out.host_error->message(), kViewerGoodbye);
    } else {
      EXPECT_EQ(out.host_error->message(), "authentication failed: denied");
      ASSERT_TRUE(out.viewer.goodbye);
      EXPECT_EQ(out.viewer.goodbye->reason(), kova::v1::CloseReason::CLOSE_REASON_AUTH_FAILED);
    }
  }
}

TEST(HandshakeOverQuic, WrongPasswordsAreCountedAndLockOut) {
  LoopbackHost h;
  h.set_password("correct horse");
  Outcome first = h.session(password("wrong"));
  EXPECT_FALSE(first.viewer.ok());
  EXPECT_TRUE(first.viewer.got_ke2);
  ASSERT_TRUE(first.viewer.result);
  EXPECT_EQ(first.viewer.result->failure(), AuthFailure::AUTH_FAILURE_WRONG_SECRET);

  // Ten at once with the same key: no more KE2s than the lockout allows.
  std::atomic<int> ke2{0};
  std::atomic<int> locked{0};
  h.rt->block_on([](LoopbackHost* p, std::atomic<int>* ke2, std::atomic<int>* locked) -> Awaitable {
    std::vector<kova_rt::JoinHandle<Outcome>> viewers;
    std::vector<kova_rt::JoinHandle<std::optional<ErrorKind>>> hosts;
    for (int i = 0; i < 10; ++i) hosts.push_back(kova_rt::spawn(p->rt->make_strand(), p->serve_one(), "host"));
    for (int i = 0; i < 10; ++i) {
      viewers.push_back(kova_rt::spawn(p->rt->make_strand(), p->view_one(password("wrong")), "viewer"));
    }
    for (auto& v : viewers) {
      auto out = co_await v.join();
      if (!out) continue;
      if (out->viewer.got_ke2) ++*ke2;
      if (out->viewer.result && out->viewer.result->failure() == AuthFailure::AUTH_FAILURE_LOCKED_OUT) ++*locked;
    }
    for (auto& hj : hosts) (void)co_await hj.join();
  }(&h, &ke2, &locked));
  EXPECT_LE(ke2.load(), static_cast<int>(kova_trust::Lockout::kKeyFailureLimit) - 1);
  EXPECT_GE(locked.load(), 1);

  // Locked now: another wrong guess, and even the right password, are
  // refused before any KE2.
  for (const char* secret : {"wrong again", "correct horse"}) {
    SCOPED_TRACE(secret);
    Outcome late = h.session(password(secret));
    EXPECT_FALSE(late.viewer.got_ke2);
    ASSERT_TRUE(late.viewer.result);
    EXPECT_EQ(late.viewer.result->failure(), AuthFailure::AUTH_FAILURE_LOCKED_OUT);
    EXPECT_NE(late.viewer.result->retry_after_s(), 0u);
  }
}

// A viewer refused with a wrong password leaves with a Goodbye of its own
// during authentication; the host ends the login as its own refusal,
// answers with its Goodbye and closes the link at once, which must never
// overtake the Goodbye on the stream.
TEST(HandshakeOverQuic, ViewerLeavingDuringAuthenticationAlwaysGetsTheGoodbye) {
  LoopbackHost h;
  h.set_password("correct horse");
  for (int run = 0; run < 21; ++run) {
    SCOPED_TRACE(run);
    // A fresh lockout each time: every run is a first wrong guess.
    h.lockout = std::make_shared<kova_trust::Lockout>();
    h.build_services();
    Outcome out = h.session(password("wrong"));
    ASSERT_TRUE(out.viewer.result);
    EXPECT_EQ(out.viewer.result->failure(), AuthFailure::AUTH_FAILURE_WRONG_SECRET);
    ASSERT_TRUE(out.host_error);
    EXPECT_EQ(out.host_error->message(), "authentication failed: wrong password");
    ASSERT_TRUE(out.viewer.goodbye) << out.viewer.failure;
    EXPECT_EQ(out.viewer.goodbye->reason(), kova::v1::CloseReason::CLOSE_REASON_AUTH_FAILED);
    EXPECT_FALSE(out.viewer.goodbye->retry());
  }
}

TEST(HandshakeOverQuic, ResumeOnlyBySameKeyAndConsoleUser) {
  struct Case {
    const char* name;
    bool other_key;
    bool other_user;
    bool resumed;
  };
  const Case cases[] = {
      {"same key and user", false, false, true},
      {"another key", true, false, false},
      {"another console user", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHost h;
    h.approver->answer = ApprovalAnswer{ApprovalAnswer::Kind::Accepted, Permissions{.view = true}, false};
    ViewerOptions first;
    first.auth = ViewerAuth::Approval;
    first.come_back = true;  // the session stays resumable
    Outcome one = h.session(first);
    ASSERT_TRUE(one.viewer.ok()) << one.viewer.failure;
    const std::string token = one.viewer.ready->resume_token();
    ASSERT_EQ(token.size(), 32u);
    ASSERT_EQ(h.table->size(), 1u);

    if (c.other_user) h.console_uid = 502;
    // A refused resume falls back to authentication, which this viewer
    // does not attempt: let the host give up soon.
    h.services->times.auth_step = std::chrono::milliseconds(300);
    ViewerOptions again;
    again.resume_token = token;
    const int asked_before = h.approver->requests.load();
    Outcome two = h.session(again, c.other_key ? new_identity() : nullptr);
    EXPECT_EQ(two.viewer.ok(), c.resumed) << two.viewer.failure;
    if (!c.resumed) {
      ASSERT_TRUE(two.host_error);
      EXPECT_EQ(two.host_error->message(), "timed out: authentication step");
    }
    EXPECT_EQ(h.approver->requests.load(), asked_before);  // never a prompt for the person
    // A key mismatch leaves the entry for its owner; a used or refused token is gone.
    EXPECT_EQ(h.table->size(), c.other_key ? 1u : 0u);
  }
}

// A viewer whose link is lost on the way comes back while the host still
// runs its old session: the resumed session numbers its datagrams on from
// where the old one stood when it took over, and the old one numbers no
// further datagram, so no number reaches the viewer twice or out of order.
// The old session then ends as replaced: the link left behind hears its
// goodbye, and nothing after it.
TEST(HandshakeOverQuic, ResumeOverALiveSessionNumbersOnFromIt) {
  LoopbackHost h;
  h.approver->answer = ApprovalAnswer{ApprovalAnswer::Kind::Accepted, Permissions{.view = true}, false};
  h.numbered = true;
  h.first_media = 200'000;  // more than it can send before the viewer is back
  h.media_datagrams = 3;
  ViewerOptions o;
  o.auth = ViewerAuth::Approval;
  o.actions.push_back([](kova_view::ViewerSession& s) -> boost::asio::awaitable<std::string> {
    co_await kova_rt::sleep_for(s.clock(), std::chrono::milliseconds(200));  // the old session sends meanwhile
    co_return std::string();
  });
  o.actions.push_back(kova_view::resume_action(true));
  o.actions.push_back(kova_view::left_behind_action(std::chrono::seconds(2)));
  o.stay = std::chrono::milliseconds(300);
  Outcome out = h.session(o, nullptr, 2);
  ASSERT_TRUE(out.viewer.ok()) << out.viewer.failure;
  EXPECT_EQ(out.viewer.resumed, 1u);
  const auto said = [&](std::string_view key) {
    for (const auto& [k, v] : out.viewer.results) {
      if (k == key) return v;
    }
    return std::string("(not said)");
  };
  EXPECT_EQ(said("lost_goodbye"), "CLOSE_REASON_REPLACED");
  EXPECT_EQ(said("lost_answers"), "0");
  EXPECT_EQ(said("lost_stream"), "ended");
  EXPECT_EQ(out.viewer.datagrams, 3u);  // the resumed session's media
  ASSERT_EQ(h.flows.size(), 2u);
  const std::uint64_t old_next = h.flows[0]->counter->load();
  EXPECT_GT(old_next, 0u);
  EXPECT_GT(h.flows[0]->queued.size(), 0u) << "the old session sent all its media";
  // The resumed session's three datagrams came right after the old one's last.
  EXPECT_EQ(h.flows[1]->counter->load(), old_next + 3);
}

// The daemon stopping while a viewer logs in ends the login at once with the
// stop's goodbye, whatever the login waits for: a viewer that has gone
// silent, or the person at the Mac.
TEST(HandshakeOverQuic, HostStopEndsALoginAtOnce) {
  struct Case {
    const char* name;
    ViewerAuth auth;
    bool restarting;
    kova::v1::CloseReason reason;
    const char* error;
  };
  const Case cases[] = {
      {"silent viewer, shutdown", ViewerAuth::Silent, false, kova::v1::CloseReason::CLOSE_REASON_HOST_SHUTDOWN,
       "refused by policy: the host is shutting down"},
      {"approval, restart", ViewerAuth::Approval, true, kova::v1::CloseReason::CLOSE_REASON_HOST_RESTARTING,
       "refused by policy: the host is restarting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHost h;
    h.approver->silent_on = &h.rt->clock();
    h.command_after.emplace(std::chrono::milliseconds(200), CommandHostStop{c.restarting});
    ViewerOptions o;
    o.auth = c.auth;
    o.patience = std::chrono::seconds(5);
    Outcome out = h.session(o);
    ASSERT_TRUE(out.host_error);
    EXPECT_EQ(out.host_error->message(), c.error);
    ASSERT_TRUE(out.viewer.goodbye) << out.viewer.failure;
    EXPECT_EQ(out.viewer.goodbye->reason(), c.reason);
    EXPECT_EQ(out.viewer.goodbye->retry(), c.restarting);
  }
}

TEST(HandshakeOverQuic, SilentViewerIsClosedAfterTheHelloWait) {
  LoopbackHost h;
  h.services->times.hello = std::chrono::milliseconds(300);
  ViewerOptions o;
  o.auth = ViewerAuth::Silent;
  o.send_hello = false;
  o.patience = std::chrono::seconds(3);
  Outcome out = h.session(o);
  ASSERT_TRUE(out.host_error);
  EXPECT_EQ(out.host_error->message(), "timed out: ViewerHello");
  EXPECT_EQ(out.close_code, 0u);
}

// What the viewer saw of the session's datagrams and notices.
struct InputSeen {
  std::vector<Bytes> datagrams;
  std::size_t unsupported = 0;
  std::string failure;
};

Bytes input_datagram(std::initializer_list<std::uint32_t> seqs) {
  kova::v1::InputBatch b;
  b.set_input_epoch(1);
  b.set_sent_us(500);
  for (std::uint32_t seq : seqs) {
    kova::v1::InputEvent e;
    e.set_seq(seq);
    kova::v1::TextInput t;
    t.set_text("x");
    e.set_text(std::move(t));
    b.add_events(std::move(e));
  }
  const std::string body = b.encode(kova_wire::Profile::Strict);
  Bytes d{1, 0, 0, 0};
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

boost::asio::awaitable<void> collect_datagrams(std::shared_ptr<kova_net::Link> link, InputSeen* seen) {
  for (;;) {
    auto d = co_await link->read_datagram();
    if (!d) co_return;
    seen->datagrams.emplace_back(d->begin(), d->end());
  }
}

bool acked_through(const InputSeen& seen, std::uint32_t seq) {
  for (const auto& d : seen.datagrams) {
    auto p = kova_flow::parse_datagram(d);
    if (p && std::holds_alternative<kova_flow::InputAck>(*p) && std::get<kova_flow::InputAck>(*p).last_seq == seq) {
      return true;
    }
  }
  return false;
}

bool ponged(const InputSeen& seen) {
  for (const auto& d : seen.datagrams) {
    if (!d.empty() && d[0] == 10) return true;
  }
  return false;
}

// Input with one batch lost (its event comes again in the next) and one
// pair reordered, a ping, and an unknown kind asking to be answered, twice.
boost::asio::awaitable<std::string> input_script(std::shared_ptr<kova_net::Link> link, kova_view::ViewerControl& control,
                                                 kova_rt::Clock* clock, InputSeen* seen) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto reader = kova_rt::spawn(ex, collect_datagrams(link, seen), "viewer-datagrams");
  for (Bytes d : {input_datagram({1, 2}), input_datagram({3, 4}), input_datagram({6}), input_datagram({5}),
                  kova_flow::build_ping(77, 1234), Bytes{200, 0x80, 0, 0}, Bytes{201, 0x80, 0, 0}}) {
    if (!link->send_datagram(kova_net::LinkBytes(d.begin(), d.end()))) co_return "datagram refused";
    co_await kova_rt::sleep_for(*clock, std::chrono::milliseconds(5));
  }
  const auto deadline = clock->now() + std::chrono::seconds(10);
  while (clock->now() < deadline && !(acked_through(*seen, 6) && ponged(*seen))) {
    co_await kova_rt::sleep_for(*clock, std::chrono::milliseconds(5));
  }
  // Notices on the control stream until a quiet spell.
  for (;;) {
    auto m = co_await control.next(std::chrono::milliseconds(400));
    if (!m) break;
    if (m->has_unsupported_feature()) ++seen->unsupported;
  }
  (void)co_await reader.shutdown();
  co_return std::string{};
}

TEST(SessionOverQuicEndToEnd, InputPingAndUnknownKinds) {
  LoopbackHost h;
  h.real_flow = true;
  h.approver->answer = ApprovalAnswer{ApprovalAnswer::Kind::Accepted, Permissions{.view = true, .control = true}, false};
  InputSeen seen;
  ViewerOptions o;
  o.auth = ViewerAuth::Approval;
  o.script = [clock = &h.rt->clock(), seen = &seen](std::shared_ptr<kova_net::Link> link,
                                                   kova_view::ViewerControl& control) {
    return input_script(std::move(link), control, clock, seen);
  };
  Outcome out = h.session(o);
  ASSERT_TRUE(out.viewer.ok()) << out.viewer.failure;
  EXPECT_EQ(out.viewer.ready->input_epoch(), 1u);

  // The agent got every event once, in order.
  std::vector<std::uint32_t> seqs;
  for (const auto& b : h.desktop->input_batches) {
    EXPECT_EQ(b.epoch, 1u);
    for (const auto& e : b.events) seqs.push_back(e.seq());
  }
  EXPECT_EQ(seqs, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));

  // One pong echoing the ping, acknowledgements up to 6, one notice, and no
  // sequence number twice.
  std::size_t pongs = 0;
  std::set<std::uint16_t> sequences;
  for (const auto& d : seen.datagrams) {
    auto p = kova_flow::parse_datagram(d);
    ASSERT_TRUE(p);
    if (auto* pong = std::get_if<kova_flow::Pong>(&*p)) {
      ++pongs;
      EXPECT_EQ(pong->ping_id, 77u);
      EXPECT_EQ(pong->ping_sent_us, 1234u);
      EXPECT_EQ(pong->received_us, pong->replied_us);
    }
    const std::uint16_t seq = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
    EXPECT_TRUE(sequences.insert(seq).second) << "sequence " << seq << " twice";
  }
  EXPECT_EQ(pongs, 1u);
  EXPECT_TRUE(acked_through(seen, 6));
  EXPECT_EQ(seen.unsupported, 1u);
}

}  // namespace
}  // namespace kova_session
