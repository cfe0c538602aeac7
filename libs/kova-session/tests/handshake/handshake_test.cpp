// The session handshake over an in-memory viewer link on a manual clock: its
// waits, its refusals with the Goodbye and close code each one gives, the
// approval wait, resume, and the real main loop behind it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fakes/fake_credential_store.hpp"
#include "kova_flow/datagram.hpp"
#include "kova/v1/chat.kova.hpp"
#include "kova/v1/host_message.kova.hpp"
#include "kova/v1/viewer_message.kova.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_session/handshake/handshake.hpp"
#include "kova_session/handshake/session_start.hpp"
#include "kova_test/fake_host.hpp"
#include "kova_test/fake_viewer_link.hpp"
#include "kova_trust/crypto/digests.hpp"
#include "fakes/test_values.hpp"

namespace kova_session {
namespace {

using testing::all_permissions;

using namespace std::chrono_literals;
using kova::v1::AuthFailure;
using kova::v1::CloseReason;
using kova::v1::HostMessage;
using kova::v1::ViewerMessage;
using kova_test::ViewerEnd;

// Answers approval requests when the test says so; until then they wait.
class Approver final : public ViewerApprover {
 public:
  // Empty unless a test sets it, so `find_grant` reports no stored grant and an approval has to go
  // through `request`.
  std::optional<GrantSnapshot> grant;
  // False: nobody is at the Mac with an app to answer.
  bool someone_there = true;
  // Raised before the wait for an answer starts, so a test can read it while the prompt is still
  // open. Zero shows that the handshake never got as far as asking.
  int requests = 0;
  std::array<std::uint8_t, 16> session{};  // of the last request

  bool console_check(std::span<const std::uint8_t, 4>) const override { return true; }
  std::optional<GrantSnapshot> find_grant(std::span<const std::uint8_t>) override { return grant; }
  kova_trust::grants::GrantStore* grant_store() override { return nullptr; }
  bool anyone_to_ask() const override { return someone_there; }
  // Records the request, then suspends on a channel whose sending end stays in `pending_` for
  // `answer` to use. Each call makes a fresh channel, and a second call would replace the sender
  // of the first.
  boost::asio::awaitable<ApprovalAnswer> request(ViewerApprovalRequest r) override {
    ++requests;
    session = r.session;
    auto [tx, rx] = kova_rt::mpsc::unbounded_channel<ApprovalAnswer>();
    pending_.emplace(std::move(tx));
    auto a = co_await rx.recv();
    // An empty receive means the sender went away without an answer, which is reported as nobody
    // being there and not as a denial.
    co_return a ? *a : ApprovalAnswer{ApprovalAnswer::Kind::NoOneThere, {}, false};
  }
  // An answer given before `request` has run finds no sender and is dropped, so a test must first
  // bring the handshake to its approval wait. The waiting coroutine only carries on when the
  // runtime is run again afterwards.
  void answer(ApprovalAnswer a) {
    if (pending_) (void)pending_->try_send(std::move(a));
  }

 private:
  std::optional<kova_rt::mpsc::Sender<ApprovalAnswer>> pending_;
};

// What the stand-in main loop saw of the admitted session.
struct LoopSeen {
  // Set only by `stand_in_loop`. A fixture whose main loop was replaced by `RealLoop` leaves it
  // false even after an admission.
  bool ran = false;
  bool resumed = false;
  Permissions granted;
  std::vector<std::uint32_t> displays;
};

// Stands in for the main loop: runs until the viewer's Goodbye or the end of
// its stream.
boost::asio::awaitable<SessionEnd> stand_in_loop(HandshakeResult& r, std::shared_ptr<LoopSeen> seen) {
  // Everything is copied out of the result before the first wait, so a test can check it as soon
  // as the runtime is idle, with the session still running.
  seen->ran = true;
  seen->resumed = r.resumed;
  seen->granted = r.granted;
  seen->displays = r.displays;
  for (;;) {
    auto m = co_await r.control.recv();
    // There are two ways to have no message: the stream gave nothing more, or the read itself
    // failed. Both count as the viewer having gone and make the session's outcome an error.
    if (!m || !*m) {
      SessionEnd end;
      end.error = ErrorKind::peer_closed("control stream ended");
      co_return end;
    }
    if ((*m)->has_goodbye()) {
      SessionEnd end;
      // No error is set, so the handshake task returns success, unlike the real main loop, which
      // reports a viewer's goodbye as an error. The text ends up as the link's close reason.
      end.text = "viewer.goodbye";
      co_return end;
    }
    // Stands in for the daemon's stop.
    if ((*m)->has_chat()) {
      // Chat is free to play this part because the handshake does not admit it as a step: before
      // authentication it is refused, and during the approval wait it is ignored.
      SessionEnd end;
      end.reason = kova::v1::CloseReason::CLOSE_REASON_HOST_SHUTDOWN;
      end.text = "host.shutdown";
      co_return end;
    }
  }
}

// The purpose is a plain int so that a case can send values outside the accepted range, such as 0
// and 6. Exactly one feature is offered, which the duplicate-feature case relies on when it adds
// the first one again.
ViewerMessage hello(int purpose = 1) {
  ViewerMessage m;
  auto* h = m.mutable_hello();
  h->set_app_version("0.1.0");
  h->set_purpose(static_cast<kova::v1::SessionPurpose>(purpose));
  h->set_display_name("Ada's laptop");
  kova::v1::FeatureVersion resume;
  resume.set_feature(static_cast<kova::v1::Feature>(34));
  resume.set_version(1);
  h->add_features(resume);
  return m;
}

ViewerMessage method(AuthMethod chosen) {
  ViewerMessage m;
  m.mutable_auth()->set_method(chosen);
  return m;
}

ViewerMessage approval() { return method(AuthMethod::AUTH_METHOD_APPROVAL); }

ViewerMessage chat() {
  ViewerMessage m;
  m.mutable_chat()->set_text("hi");
  return m;
}

ViewerMessage link_limits() {
  ViewerMessage m;
  // Calling the mutable accessor is what selects the message kind; its fields are left unset,
  // since the tests only care that such a message arrives.
  m.mutable_link_limits();
  return m;
}

// With `retry` true the viewer asks to come back, and the real main loop then leaves a resume
// entry in the table; with false it leaves none.
ViewerMessage goodbye(bool retry = false) {
  ViewerMessage m;
  m.mutable_goodbye()->set_reason(CloseReason::CLOSE_REASON_NORMAL);
  m.mutable_goodbye()->set_retry(retry);
  return m;
}

// Returns the first Goodbye, as a copy that outlives the message list.
std::optional<kova::v1::Goodbye> goodbye_in(const std::vector<HostMessage>& ms) {
  for (const auto& m : ms) {
    if (m.has_goodbye()) return m.goodbye();
  }
  return std::nullopt;
}

std::optional<kova::v1::AuthResult> result_in(const std::vector<HostMessage>& ms) {
  // The last result wins, so a refused method followed by an accepted one reads as accepted.
  // Prompts and other authentication messages without a result are passed over.
  std::optional<kova::v1::AuthResult> r;
  for (const auto& m : ms) {
    if (m.has_auth() && m.auth().has_result()) r = m.auth().result();
  }
  return r;
}

// The resume token of the SessionReady among `ms`; zeros without one.
ResumeToken ready_token(const std::vector<HostMessage>& ms) {
  ResumeToken token{};
  for (const auto& m : ms) {
    // Copies as many bytes as a `ResumeToken` holds, so the message must carry at least that many.
    if (m.has_ready()) std::copy_n(m.ready().resume_token().begin(), token.size(), token.begin());
  }
  return token;
}

bool has(const std::vector<HostMessage>& ms, HostMessage::MsgCase c) {
  return std::any_of(ms.begin(), ms.end(), [&](const HostMessage& m) { return m.msg_case() == c; });
}


// One viewer's handshake with its own link, approver, runtime and clock. Fixtures advance
// independently: running one leaves the others where they were. To make several act as viewers of
// the same host, a test gives them the same `table` or `slots` before they start.
struct HandshakeFixture {
  // Declared first because `kova` below is built on its clock, and so that it is destroyed last,
  // after the parts and the task that use it.
  kova_rt::TestRuntime rt;
  std::shared_ptr<kova_test::FakeViewerLink> link = std::make_shared<kova_test::FakeViewerLink>();
  std::shared_ptr<Approver> approver = std::make_shared<Approver>();
  std::shared_ptr<kova_test::FakeHostContext> context = std::make_shared<kova_test::FakeHostContext>();
  std::shared_ptr<kova_test::FakeDesktop> host = std::make_shared<kova_test::FakeDesktop>();
  std::shared_ptr<SessionTable> table = std::make_shared<SessionTable>();
  std::shared_ptr<KeptRegistry> kept = std::make_shared<KeptRegistry>(kova_trust::system_random_source());
  std::shared_ptr<KovaSessionTable> kova =
      KovaSessionTable::create(kept, rt.clock(), std::chrono::hours(1), kova_trust::system_random_source());
  std::vector<std::string> counted;
  std::shared_ptr<LoopSeen> seen = std::make_shared<LoopSeen>();
  // Room for 16 viewers keeps the limit out of the way of a test with a single session. Tests of
  // the limit put their own slots here.
  std::shared_ptr<ViewerSlots> slots = std::make_shared<ViewerSlots>([] { return 16u; });
  std::function<SessionHostFacts(std::uint32_t)> host_facts = [](std::uint32_t) { return SessionHostFacts{}; };
  std::function<kova::v1::DisplayLayout()> display_layout = [] { return kova::v1::DisplayLayout{}; };
  // Built of the fixture's parts when the handshake starts.
  std::optional<HandshakeServices> services;
  // Holds its own reference to the record that `seen` points at, so `seen` has to be declared
  // above it. Replacing `seen` later would leave the loop writing to the old record.
  MainLoop main_loop = [seen = seen](HandshakeResult& r) { return stand_in_loop(r, seen); };
  // Null by default, so the session has no source of path candidates unless a test supplies one.
  std::shared_ptr<PathUpgrade> path_upgrade;
  kova_rt::JoinHandle<SessionOutcome> task;
  kova_rt::Instant started{};

  // Gives the context a console user's services. A test that sets them back to null gets the "no
  // console user" refusal.
  HandshakeFixture() { context->services = host; }

  // Hands the fixture's parts to the services and spawns the handshake. A test that swaps a part
  // (table, slots, facts, main loop) must do so before this call.
  void start() {
    services.emplace(
        context, approver,
        AuthServices{std::make_shared<testing::FakeCredentialStore>(kova_trust::crypto::account_context(link->host_key)),
                     std::make_shared<kova_trust::Lockout>(), std::make_shared<kova_trust::TrustedDevices>(), nullptr},
        table, kova, kept, rt.clock(), [this](std::string_view c) { counted.emplace_back(c); }, host_facts,
        display_layout, slots);
    SessionParams params;
    params.link = link;
    params.host_features = host_feature_list(false, false);
    // One-time code is left out on purpose of this list: choosing it is how the tests get a method
    // refused as not admitted by the access mode.
    params.auth_methods = {AuthMethod::AUTH_METHOD_DEVICE_GRANT, AuthMethod::AUTH_METHOD_PASSWORD,
                           AuthMethod::AUTH_METHOD_APPROVAL};
    // A recognisable fill, compared later with the session id that the approval request names.
    params.session_id.fill(0x5E);
    // Must agree with the uid in `file_resumable` and in the tests' calls to `take`, because a
    // resume entry belongs to one console user.
    params.console_uid = 501;
    params.account_binding = {0, 0, 1, 245};
    params.path_upgrade = path_upgrade;
    // Read before the task is spawned, so `elapsed` covers the whole handshake, including any
    // linger at its end.
    started = rt.clock().now();
    task = rt.spawn(session_handshake(std::move(params), link, *services, main_loop), "handshake");
    // Lets the handshake reach its first wait, so that its time limit counts from `started` and
    // not from whenever the test next runs the runtime.
    rt.run_until_idle();
  }
  // Opens the control stream from the viewer's side and lets the host accept it. No message has
  // been sent yet, so the handshake is left waiting for the hello.
  ViewerEnd open() {
    ViewerEnd v = link->open_control();
    rt.run_until_idle();
    return v;
  }
  // Opens the stream, says hello and asks for approval.
  ViewerEnd awaiting_approval() {
    // Starts the handshake itself, so the caller must not have done so. Both messages are queued
    // without waiting for the host's reply. Despite the name, the handshake may already have
    // refused the viewer by the time this returns, for instance when the host is full or nobody
    // can be asked.
    start();
    ViewerEnd v = open();
    v.send(hello());
    v.send(approval());
    rt.run_until_idle();
    return v;
  }
  // Runs the session to its end and returns its outcome. The manual clock moves on as needed while
  // this blocks, so waits that are still open, such as the linger after a Goodbye, pass without a
  // call to `advance`.
  SessionOutcome finish() {
    auto r = rt.block_on(task.join());
    // The outer result belongs to the task, the inner one to the session. A task that did not
    // complete gets an error message of its own, so it cannot pass for one of the refusals a test
    // expects.
    if (!r) return std::unexpected(ErrorKind::internal("handshake task failed"));
    return *r;
  }
  // Time on the fixture's manual clock, not real time: it grows only through `advance` or while
  // `finish` waits something out.
  kova_rt::Duration elapsed() { return rt.clock().now() - started; }
};

// What a refused viewer and the link should show. Cases fill it by position, and leaving out
// `text` and `why` does not skip their check: the Goodbye is then expected to have an empty code
// and an empty fallback.
struct Refusal {
  std::string error;                    // display form; also the link's close reason
  std::optional<CloseReason> goodbye;  // none: no Goodbye at all
  // The close code given to the link. In these tests 0 goes with a peer that left, a failed link
  // or a hello or authentication step that timed out, 1 with a protocol error, 2 with failed
  // authentication, 3 with a policy refusal and 5 with an internal error. An approval that times
  // out counts as failed authentication, so it gives 2.
  std::uint32_t code = 0;
  std::string text = {};  // the Goodbye's text code, with the reason as its fallback
  std::string why = {};
};

// Finishes the session and checks its error, its close code and its Goodbye. It consumes the
// fixture's task, so a test calls it once per fixture and makes any check on the unfinished
// handshake first. Pass a null `v` when no control stream was opened; the Goodbye is then not
// looked at.
void expect_refused(HandshakeFixture& f, ViewerEnd* v, const Refusal& want) {
  auto r = f.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), want.error);
  // The link must be closed exactly once, however many steps of the ending could each have closed
  // it.
  ASSERT_EQ(f.link->closes.size(), 1u);
  EXPECT_EQ(f.link->closes[0].code, want.code);
  if (v) {
    const auto got = goodbye_in(v->received());
    // Also checks that no Goodbye came when none is wanted, and makes it valid to dereference
    // `want.goodbye` below.
    ASSERT_EQ(got.has_value(), want.goodbye.has_value());
    if (got) {
      EXPECT_EQ(got->reason(), *want.goodbye);
      EXPECT_EQ(got->text().code(), want.text);
      EXPECT_EQ(got->text().fallback(), want.why);
      // A refused viewer is told not to try again by itself.
      EXPECT_FALSE(got->retry());
    }
  }
  EXPECT_FALSE(f.seen->ran);
}

// Each case acts on a control stream that is open but has carried nothing yet, so the first
// message, or its absence, decides the outcome. Errors of the viewer's own making give a protocol
// Goodbye with code 1; a stream that ends or fails gives a normal one with code 0.
TEST(Handshake, RefusesABadStartWithItsGoodbyeAndCloseCode) {
  const auto protocol = CloseReason::CLOSE_REASON_PROTOCOL_ERROR;
  const auto normal = CloseReason::CLOSE_REASON_NORMAL;
  struct Case {
    const char* name;
    std::function<void(ViewerEnd&, kova_test::FakeViewerLink&)> act;
    Refusal want;
  };
  // Purposes 0 and 6 lie just outside the range the handshake accepts; `PurposeFiveIsAnswered`
  // holds the upper edge from the inside.
  const Case cases[] = {
      {"auth before hello", [](ViewerEnd& v, auto&) { v.send(approval()); },
       {"protocol: first control message is not ViewerHello", protocol, 1}},
      {"empty envelope first", [](ViewerEnd& v, auto&) { v.send(ViewerMessage{}); },
       {"protocol: first control message is not ViewerHello", protocol, 1}},
      {"purpose 0", [](ViewerEnd& v, auto&) { v.send(hello(0)); },
       {"protocol: ViewerHello without a purpose", protocol, 1}},
      {"purpose 6", [](ViewerEnd& v, auto&) { v.send(hello(6)); },
       {"protocol: ViewerHello without a purpose", protocol, 1}},
      {"129 features",
       [](ViewerEnd& v, auto&) {
         ViewerMessage m = hello();
         std::vector<kova::v1::FeatureVersion> list(129);
         // The ids run from 1 to 129 without a repeat, so the count, one above the limit of 128,
         // is the only thing wrong. A repeated id would risk the duplicate refusal instead.
         for (int i = 0; i < 129; ++i) {
           list[static_cast<std::size_t>(i)].set_feature(static_cast<kova::v1::Feature>(i + 1));
           list[static_cast<std::size_t>(i)].set_version(1);
         }
         m.mutable_hello()->set_features(list);
         v.send(m);
       },
       {"protocol: more than 128 features offered", protocol, 1}},
      {"a feature twice",
       [](ViewerEnd& v, auto&) {
         ViewerMessage m = hello();
         // `hello` offers one feature, so copying entry 0 gives two entries with the same id.
         m.mutable_hello()->add_features(m.hello().features()[0]);
         v.send(m);
       },
       {"protocol: duplicate feature id", protocol, 1}},
      {"stream ended before hello", [](ViewerEnd& v, auto&) { v.finish(); },
       {"closed by peer: control stream ended", normal, 0}},
      {"stream failed before hello", [](ViewerEnd& v, auto&) { v.fail_reads(LinkFailure::StreamReset); },
       {"link: stream reset by peer", normal, 0}},
      {"no keying material",
       [](ViewerEnd& v, kova_test::FakeViewerLink& l) {
         // Has to be set before the hello goes out, since the handshake runs on from there as soon
         // as the runtime does. The fault is the host's, hence code 5, while the viewer just gets
         // a normal Goodbye.
         l.exporter_error = LinkFailure::Unsupported;
         v.send(hello());
       },
       {"internal: TLS exporter: not supported by the link", normal, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeFixture f;
    f.start();
    ViewerEnd v = f.open();
    c.act(v, *f.link);
    expect_refused(f, &v, c.want);
    // For these refusals the link's close reason is the error's full display text. Other endings
    // use a shorter text, so this check is kept out of `expect_refused`.
    EXPECT_EQ(f.link->closes[0].reason, c.want.error);
  }
}

// The highest purpose the handshake takes: 5 is answered with the host's hello, while 6 is refused
// in the table above.
TEST(Handshake, PurposeFiveIsAnswered) {
  HandshakeFixture f;
  f.start();
  ViewerEnd v = f.open();
  v.send(hello(5));
  f.rt.run_until_idle();
  const auto got = v.received();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got[0].has_hello());
  EXPECT_FALSE(goodbye_in(got));
}

// A Goodbye travels on the control stream, so without one the close code and reason are all the
// viewer can learn.
TEST(Handshake, WithoutAControlStreamTheLinkAloneIsClosed) {
  struct Case {
    const char* name;
    bool fail_accept;
    Refusal want;
    // Kept apart from the error because the two differ when accepting fails: the error says what
    // happened to the link, the close reason only which stream was missing.
    std::string close_reason;
  };
  const Case cases[] = {
      {"never opened", false, {"timed out: ViewerHello", std::nullopt, 0}, "timed out: ViewerHello"},
      {"accept failed", true, {"link: connection closed", std::nullopt, 0}, "control stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeFixture f;
    f.start();
    if (c.fail_accept) {
      f.link->fail_accept(LinkFailure::Closed);
    } else {
      // Stops 1 ms short of the 5 s hello limit to show that the link is still open. The last
      // millisecond passes inside `expect_refused`, where `finish` lets the clock run.
      f.rt.advance(5s - 1ms);
      EXPECT_TRUE(f.link->closes.empty()) << "closed before the hello wait passed";
    }
    expect_refused(f, nullptr, c.want);
    EXPECT_EQ(f.link->closes[0].reason, c.close_reason);
  }
}

// Each wait gives up at its limit, not a moment before.
TEST(Handshake, WaitsEndAtTheirLimits) {
  struct Case {
    const char* name;
    // Brings a fresh fixture to the beginning of the wait under test. The limit is counted from
    // the moment this returns, so any time it spends itself comes on top.
    std::function<ViewerEnd(HandshakeFixture&)> reach;
    kova_rt::Duration limit;
    Refusal want;
    std::optional<AuthFailure> failure;
  };
  const Case cases[] = {
      {"hello",
       [](HandshakeFixture& f) {
         f.start();
         return f.open();
       },
       5s, {"timed out: ViewerHello", CloseReason::CLOSE_REASON_NORMAL, 0}, std::nullopt},
      {"authentication step",
       [](HandshakeFixture& f) {
         f.start();
         ViewerEnd v = f.open();
         v.send(hello());
         f.rt.run_until_idle();
         return v;
       },
       60s, {"timed out: authentication step", CloseReason::CLOSE_REASON_NORMAL, 0}, std::nullopt},
      {"authentication step after an ignored message",
       [](HandshakeFixture& f) {
         f.start();
         ViewerEnd v = f.open();
         v.send(hello());
         // Most of the 60 s is used up before the ignored message arrives. The case then expects
         // another full 60 s, so it ends 110 s after the hello: an ignored message starts the
         // step's wait again. Had the wait gone on from the hello, the viewer would be turned away
         // 10 s after the message and the "gave up early" check would fail.
         f.rt.advance(50s);
         v.send(link_limits());
         f.rt.run_until_idle();
         return v;
       },
       60s, {"timed out: authentication step", CloseReason::CLOSE_REASON_NORMAL, 0}, std::nullopt},
      {"approval", [](HandshakeFixture& f) { return f.awaiting_approval(); }, 31s,
       {"authentication failed: approval timed out", CloseReason::CLOSE_REASON_AUTH_FAILED, 2, "auth.timeout",
        "approval timed out"},
       AuthFailure::AUTH_FAILURE_TIMEOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeFixture f;
    ViewerEnd v = c.reach(f);
    // Stopping 1 ms before the limit and then stepping over it pins the wait exactly. With a limit
    // of 5 s the Goodbye must be absent at 4.999 s and present at 5 s.
    f.rt.advance(c.limit - 1ms);
    EXPECT_FALSE(goodbye_in(v.received())) << "gave up early";
    f.rt.advance(1ms);
    // Only the Goodbye is expected at this instant. The handshake may still linger before it
    // closes the link, so the close is checked after `expect_refused` has run it out.
    EXPECT_TRUE(goodbye_in(v.received())) << "still waiting at the limit";
    // The approval wait alone ends with an authentication result ahead of the Goodbye; the hello
    // and step waits have nothing to answer.
    if (c.failure) {
      const auto result = result_in(v.received());
      ASSERT_TRUE(result);
      EXPECT_EQ(result->failure(), *c.failure);
    }
    expect_refused(f, &v, c.want);
  }
}

TEST(Handshake, ApprovalPromptCarriesTheApprovalTimeout) {
  HandshakeFixture f;
  ViewerEnd v = f.awaiting_approval();
  const auto got = v.received();
  // The host's hello and the prompt, in that order, are all the viewer gets before somebody
  // answers.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].has_hello());
  ASSERT_TRUE(got[1].has_auth() && got[1].auth().has_awaiting_approval());
  // The viewer is told 30 s, while the host itself gives up at 31 s, as `WaitsEndAtTheirLimits`
  // shows. An answer given right at the announced end therefore still falls within the host's
  // wait.
  EXPECT_EQ(got[1].auth().awaiting_approval().timeout_s(), 30u);
  EXPECT_EQ(f.approver->requests, 1);
  // The request names the listed session it would admit.
  std::array<std::uint8_t, 16> listed{};
  listed.fill(0x5E);
  EXPECT_EQ(f.approver->session, listed);
}

// With nobody at the Mac to answer, an approval is refused at once: no
// prompt promises the viewer a wait, nothing is asked, and the Goodbye says
// why.
TEST(Handshake, ApprovalWithNobodyToAskIsRefusedAtOnce) {
  HandshakeFixture f;
  f.approver->someone_there = false;
  // The refusal has already happened when this returns, without the clock being advanced.
  ViewerEnd v = f.awaiting_approval();
  const auto got = v.received();
  EXPECT_FALSE(std::any_of(got.begin(), got.end(),
                           [](const HostMessage& m) { return m.has_auth() && m.auth().has_awaiting_approval(); }));
  const auto result = result_in(got);
  ASSERT_TRUE(result);
  // The result names this failure separately from a denial or a timeout, so a viewer can tell the
  // three apart.
  EXPECT_EQ(result->failure(), AuthFailure::AUTH_FAILURE_NO_ONE_THERE);
  EXPECT_EQ(f.approver->requests, 0);
  expect_refused(f, &v, {"authentication failed: no one at the host", CloseReason::CLOSE_REASON_AUTH_FAILED, 2,
                         "auth.no_one_there", "no one at the host"});
}

TEST(Handshake, MessagesDuringAuthentication) {
  struct Case {
    const char* name;
    std::vector<ViewerMessage> sent;
    bool finish_stream;
    // The Goodbye, error and code that the messages lead to, checked with the same helper as the
    // earlier refusals.
    std::optional<Refusal> want;  // none: still authenticating
    // Whether the host waits for the viewer to close the link after its Goodbye. It does when the
    // host did the refusing, even if the viewer's own goodbye or the end of its stream follows the
    // refused method; it does not when the viewer simply left.
    bool lingers;
  };
  const Case cases[] = {
      {"link limits and an empty envelope are ignored", {link_limits(), ViewerMessage{}}, false, std::nullopt, false},
      {"chat", {chat()}, false,
       Refusal{"protocol: feature message before authentication", CloseReason::CLOSE_REASON_PROTOCOL_ERROR, 1}, true},
      {"goodbye", {goodbye()}, false,
       Refusal{"closed by peer: viewer left during authentication", CloseReason::CLOSE_REASON_NORMAL, 0}, false},
      {"stream ended", {}, true, Refusal{"closed by peer: control stream ended", CloseReason::CLOSE_REASON_NORMAL, 0},
       false},
      // A viewer that leaves on a refused step was turned away by the host.
      {"goodbye after a refused method", {method(AuthMethod::AUTH_METHOD_ONE_TIME_CODE), goodbye()}, false,
       Refusal{"authentication failed: the host's access mode admits no one-time code",
               CloseReason::CLOSE_REASON_AUTH_FAILED, 2, "auth.policy", "the host's access mode admits no one-time code"},
       true},
      {"stream ended after a refused method", {method(AuthMethod::AUTH_METHOD_ONE_TIME_CODE)}, true,
       Refusal{"authentication failed: the host's access mode admits no one-time code",
               CloseReason::CLOSE_REASON_AUTH_FAILED, 2, "auth.policy", "the host's access mode admits no one-time code"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeFixture f;
    f.start();
    ViewerEnd v = f.open();
    v.send(hello());
    // The hello and all of the case's messages are queued before the runtime runs, so the
    // handshake meets them back to back, in order, and the stream's end last.
    for (const auto& m : c.sent) v.send(m);
    if (c.finish_stream) v.finish();
    f.rt.run_until_idle();
    if (!c.want) {
      EXPECT_TRUE(f.link->closes.empty());
      EXPECT_FALSE(goodbye_in(v.received()));
      // And the viewer can still authenticate.
      v.send(approval());
      f.rt.run_until_idle();
      // Shows that the ignored messages did not use up the authentication step: an ordinary
      // approval still leads to admission.
      f.approver->answer({ApprovalAnswer::Kind::Accepted, Permissions{.view = true}, false});
      f.rt.run_until_idle();
      EXPECT_TRUE(f.seen->ran);
      continue;
    }
    expect_refused(f, &v, *c.want);
    // A viewer that left is not waited for.
    if (c.lingers) {
      // The test never advances the clock itself, so whatever time has passed was spent inside
      // `finish`, on the linger.
      EXPECT_GE(f.elapsed(), 2s);
    } else {
      EXPECT_LT(f.elapsed(), 2s);
    }
  }
}

// Each case acts while the prompt is open. Only an answer or the viewer's departure may end the
// wait here; other messages must leave it running.
TEST(Handshake, ApprovalWaitEndsByAnswerOrByTheViewer) {
  struct Case {
    const char* name;
    std::function<void(HandshakeFixture&, ViewerEnd&)> act;
    std::optional<Refusal> want;  // none: admitted
  };
  const Permissions view{.view = true};
  const Case cases[] = {
      {"accepted", [&](HandshakeFixture& f, ViewerEnd&) { f.approver->answer({ApprovalAnswer::Kind::Accepted, view, false}); },
       std::nullopt},
      {"accepted after viewer chatter",
       [&](HandshakeFixture& f, ViewerEnd& v) {
         // Chat at this point would be a protocol error one step earlier, while the host still
         // waits for a method. During the approval wait it is passed over. The 10 s that follow
         // stay well within the 31 s limit.
         v.send(chat());
         v.send(link_limits());
         f.rt.advance(10s);
         f.approver->answer({ApprovalAnswer::Kind::Accepted, view, false});
       },
       std::nullopt},
      {"denied", [](HandshakeFixture& f, ViewerEnd&) { f.approver->answer({ApprovalAnswer::Kind::Denied, {}, false}); },
       Refusal{"authentication failed: denied", CloseReason::CLOSE_REASON_AUTH_FAILED, 2, "auth.denied", "denied"}},
      {"viewer left", [](HandshakeFixture&, ViewerEnd& v) { v.finish(); },
       Refusal{"closed by peer: viewer left while waiting for approval", CloseReason::CLOSE_REASON_NORMAL, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeFixture f;
    ViewerEnd v = f.awaiting_approval();
    c.act(f, v);
    // Delivers the answer or the stream's end to the waiting handshake; `answer` on its own only
    // queues it.
    f.rt.run_until_idle();
    if (c.want) {
      expect_refused(f, &v, *c.want);
      continue;
    }
    const auto got = v.received();
    ASSERT_TRUE(result_in(got));
    EXPECT_TRUE(result_in(got)->ok());
    EXPECT_TRUE(has(got, HostMessage::MsgCase::kReady));
    ASSERT_TRUE(f.seen->ran);
    EXPECT_TRUE(f.seen->granted.view);
    // The session gets what the approver granted and nothing beyond it: the answer allows viewing
    // only.
    EXPECT_FALSE(f.seen->granted.control);
    v.send(goodbye());
    auto r = f.finish();
    EXPECT_TRUE(r) << r.error().message();
    ASSERT_EQ(f.link->closes.size(), 1u);
    EXPECT_EQ(f.link->closes[0].code, 0u);
    EXPECT_EQ(f.link->closes[0].reason, "viewer.goodbye");
  }
}

TEST(Handshake, NoConsoleUserClosesWithoutGoodbye) {
  HandshakeFixture f;
  // The approval still runs its full course. The missing console user is noticed afterwards, at
  // admission, so an accepted viewer can still be refused.
  f.context->services = nullptr;
  ViewerEnd v = f.awaiting_approval();
  f.approver->answer({ApprovalAnswer::Kind::Accepted, Permissions{.view = true}, false});
  // The control stream is open here, so the empty Goodbye is a real check that none was sent.
  expect_refused(f, &v, {"refused by policy: no console user", std::nullopt, 3});
  EXPECT_EQ(f.link->closes[0].reason, "no console user");
  EXPECT_FALSE(has(v.received(), HostMessage::MsgCase::kReady));
}

// The counterpart of `expect_refused` for a full host, whose text also carries the limit as an
// argument and in its fallback. `limit` is the number in force when the viewer was refused. It
// serves for a refusal before authentication as well as for one at admission, which look the same
// to the viewer.
void expect_max_viewers_goodbye(HandshakeFixture& f, ViewerEnd& v, std::uint32_t limit) {
  auto r = f.finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused by policy: the most viewers are connected");
  const auto got = goodbye_in(v.received());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reason(), CloseReason::CLOSE_REASON_POLICY);
  EXPECT_EQ(got->text().code(), "host.max_viewers");
  EXPECT_EQ(got->text().args().at("max_viewers"), std::to_string(limit));
  EXPECT_EQ(got->text().fallback(), "This Mac already has the most viewers it allows (" + std::to_string(limit) + ").");
  EXPECT_FALSE(got->retry());
  // Holds for the late refusal too: a viewer whose approval was accepted must not be told that its
  // session is ready if no slot was left.
  EXPECT_FALSE(has(v.received(), HostMessage::MsgCase::kReady));
  ASSERT_EQ(f.link->closes.size(), 1u);
  EXPECT_EQ(f.link->closes[0].code, 3u);
  EXPECT_FALSE(f.seen->ran);
}

// Admitted sessions hold the slots: a viewer beyond the limit is refused
// before it authenticates, and one that got through authentication while
// another took the last slot is refused at admission. A slot comes back when
// its session ends.
TEST(Handshake, ViewersBeyondTheLimitAreRefused) {
  std::uint32_t limit = 1;
  // The slots ask for the limit through this callback, so raising the variable later changes the
  // limit of the same object. `limit` has to outlive the slots.
  auto slots = std::make_shared<ViewerSlots>([&limit] { return limit; });
  const Permissions view{.view = true};

  // Both pass the first check; the first answered takes the slot.
  HandshakeFixture a, b;
  // Two hosts' worth of fixtures become one host by sharing the slots, which must happen before
  // `awaiting_approval` starts the handshakes.
  a.slots = b.slots = slots;
  ViewerEnd va = a.awaiting_approval();
  ViewerEnd vb = b.awaiting_approval();
  a.approver->answer({ApprovalAnswer::Kind::Accepted, view, false});
  // Only `a`'s runtime runs, so `a` is fully admitted before `b` hears its answer. That fixes
  // which of the two gets the last slot.
  a.rt.run_until_idle();
  ASSERT_TRUE(a.seen->ran);
  // One slot is taken while two viewers have passed the first check: waiting for approval does not
  // hold a slot, being admitted does.
  EXPECT_EQ(slots->taken(), 1u);
  b.approver->answer({ApprovalAnswer::Kind::Accepted, view, false});
  b.rt.run_until_idle();
  expect_max_viewers_goodbye(b, vb, 1);

  // A third is refused before any authentication step.
  HandshakeFixture c;
  c.slots = slots;
  ViewerEnd vc = c.awaiting_approval();
  expect_max_viewers_goodbye(c, vc, 1);
  // `awaiting_approval` did send an approval request, but the refusal came first and the approver
  // was never asked.
  EXPECT_EQ(c.approver->requests, 0);

  // The first leaves: its slot serves the next viewer; a raised limit
  // applies at once.
  va.send(goodbye());
  ASSERT_TRUE(a.finish());
  EXPECT_EQ(slots->taken(), 0u);
  limit = 2;
  HandshakeFixture d, e;
  d.slots = e.slots = slots;
  ViewerEnd vd = d.awaiting_approval();
  ViewerEnd ve = e.awaiting_approval();
  // Both are admitted because the limit is now 2; with the old limit one of them would have met
  // the refusal that `b` got.
  d.approver->answer({ApprovalAnswer::Kind::Accepted, view, false});
  e.approver->answer({ApprovalAnswer::Kind::Accepted, view, false});
  d.rt.run_until_idle();
  e.rt.run_until_idle();
  EXPECT_TRUE(d.seen->ran);
  EXPECT_TRUE(e.seen->ran);
  EXPECT_EQ(slots->taken(), 2u);
  vd.send(goodbye());
  ve.send(goodbye());
  EXPECT_TRUE(d.finish());
  EXPECT_TRUE(e.finish());
  EXPECT_EQ(slots->taken(), 0u);
}

// A resumable entry of the test's viewer key and console user.
ResumeToken file_resumable(HandshakeFixture& f, std::vector<std::uint32_t> displays,
                           std::optional<kova::v1::SessionSettings> settings) {
  // A fixed token keeps the entry easy to present again. The entry can be claimed from any fixture
  // that shares the table, provided its link has the same key as `f`'s and its console uid is 501.
  ResumeToken token{};
  token.fill(9);
  ResumeEntry e;
  e.key_digest = kova_trust::crypto::key_digest(*f.link->key);
  e.session_id.fill(3);
  e.console_uid = 501;
  e.last_activity = f.rt.clock().now();
  // Counted from `last_activity`, which is the present moment of `f`'s clock, so the entry is good
  // for 60 s from here.
  e.window = 60s;
  // Control is granted along with viewing so that a test can tell that the permissions came from
  // the entry: no approver was asked for them.
  e.values = ResumeValues{Permissions{.view = true, .control = true}, std::move(displays), std::move(settings)};
  f.table->insert(token, std::move(e));
  return token;
}

ViewerMessage resume_hello(const ResumeToken& token) {
  ViewerMessage m = hello();
  // Built from the byte range, not from a C string, because a token may contain zero bytes that
  // would cut it short.
  m.mutable_hello()->set_resume_token(std::string(token.begin(), token.end()));
  return m;
}

// A session ended by the daemon's stop says goodbye and waits only a
// moment for the viewer to close (the stop has 2 s for every session); any
// other end gives the viewer its whole linger.
TEST(Handshake, ASessionEndedByTheStopLingersOnlyAMoment) {
  struct Case {
    const char* name;
    ViewerMessage last;
    CloseReason reason;
    bool short_linger;
  };
  const Case cases[] = {
      {"the daemon stops", chat(), CloseReason::CLOSE_REASON_HOST_SHUTDOWN, true},
      {"the viewer says goodbye", goodbye(), CloseReason::CLOSE_REASON_NORMAL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeFixture f;
    ViewerEnd v = f.awaiting_approval();
    f.approver->answer({ApprovalAnswer::Kind::Accepted, Permissions{.view = true}, false});
    f.rt.run_until_idle();
    ASSERT_TRUE(f.seen->ran);
    // Taken before the last message is sent, so the time measured below consists of the session's
    // ending alone.
    const auto ended_at = f.rt.clock().now();
    v.send(c.last);
    ASSERT_TRUE(f.finish());
    const auto bye = goodbye_in(v.received());
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->reason(), c.reason);
    const auto took = f.rt.clock().now() - ended_at;
    if (c.short_linger) {
      // The two bounds leave a gap between 1.5 s and 2 s, so a short linger cannot be mistaken for
      // a whole one. The short one must fit into the stop's 2 s.
      EXPECT_LT(took, 1500ms);
    } else {
      EXPECT_GE(took, 2s);
    }
  }
}

TEST(Handshake, ResumeAdmitsWithoutAPromptOnlyOnce) {
  HandshakeFixture f;
  // Display 2 alone is filed, so that the list seen by the loop can only have come from the entry.
  const ResumeToken token = file_resumable(f, {2}, std::nullopt);
  f.start();
  ViewerEnd v = f.open();
  v.send(resume_hello(token));
  f.rt.run_until_idle();
  const auto got = v.received();
  ASSERT_TRUE(result_in(got));
  EXPECT_TRUE(result_in(got)->ok());
  EXPECT_TRUE(has(got, HostMessage::MsgCase::kReady));
  EXPECT_EQ(f.approver->requests, 0);
  ASSERT_TRUE(f.seen->ran);
  EXPECT_TRUE(f.seen->resumed);
  EXPECT_TRUE(f.seen->granted.control);
  EXPECT_EQ(f.seen->displays, (std::vector<std::uint32_t>{2}));
  v.send(goodbye());
  ASSERT_TRUE(f.finish());

  // The token is spent: the same hello now has to authenticate.
  HandshakeFixture again;
  // The second fixture has the same default link key and the same table, so the spent token is the
  // only reason left for it not to resume.
  again.table = f.table;
  again.start();
  ViewerEnd w = again.open();
  w.send(resume_hello(token));
  again.rt.run_until_idle();
  EXPECT_FALSE(again.seen->ran);
  // No result at all, neither ok nor a failure: an unusable token is not an error, and the
  // handshake is simply waiting for the viewer to choose a method.
  EXPECT_FALSE(result_in(w.received()));
}

// A resume turned away before its session starts (no console user yet)
// has not spent its token: the viewer's next try within the window resumes.
TEST(Handshake, AResumeRefusedBeforeItsSessionStartsKeepsItsToken) {
  HandshakeFixture f;
  const ResumeToken token = file_resumable(f, {2}, std::nullopt);
  // Cleared before the start, so the resume gets as far as admission and fails there, before a
  // session exists.
  f.context->services = nullptr;
  f.start();
  ViewerEnd v = f.open();
  v.send(resume_hello(token));
  expect_refused(f, &v, {"refused by policy: no console user", std::nullopt, 3});
  EXPECT_FALSE(f.seen->ran);
  // The entry must still be in the table. Spending the token earlier, when it is first recognised,
  // would force the viewer through a new approval after a refusal it did not cause.
  EXPECT_EQ(f.table->size(), 1u);

  // A fresh fixture has a console user again, which makes it the same host a little later once the
  // table is shared.
  HandshakeFixture again;
  again.table = f.table;
  again.start();
  ViewerEnd w = again.open();
  w.send(resume_hello(token));
  again.rt.run_until_idle();
  ASSERT_TRUE(again.seen->ran);
  EXPECT_TRUE(again.seen->resumed);
  EXPECT_EQ(again.seen->displays, (std::vector<std::uint32_t>{2}));
  w.send(goodbye());
  ASSERT_TRUE(again.finish());
}

// A viewer whose link dropped comes back with its token while its old
// session, not yet found dead, still holds the only slot: it carries on in
// that slot. The token of another key, and a new viewer, still find the host
// full, and the slot comes back only when the resumed session ends.
TEST(Handshake, ResumeTakesOverTheSlotItsOldSessionHolds) {
  auto slots = std::make_shared<ViewerSlots>([] { return 1u; });
  HandshakeFixture a;
  a.slots = slots;
  ViewerEnd va = a.awaiting_approval();
  a.approver->answer({ApprovalAnswer::Kind::Accepted, Permissions{.view = true}, false});
  a.rt.run_until_idle();
  ASSERT_TRUE(a.seen->ran);
  const ResumeToken token = ready_token(va.received());
  // A zero token means that no SessionReady was found, in which case the resumes below would prove
  // nothing.
  ASSERT_NE(token, ResumeToken{});
  // Makes a fixture another connection to `a`'s host. The link key is left alone, so unless a test
  // changes it the connection comes from the same viewer as `a`.
  const auto share = [&](HandshakeFixture& f) {
    f.table = a.table;
    f.slots = slots;
  };

  HandshakeFixture thief;
  share(thief);
  // The token is right but the key is not the one it was issued to. It therefore gives no claim to
  // the slot, and the connection is treated like any new viewer at a full host.
  thief.link->key = std::vector<std::uint8_t>(91, 0x43);
  thief.start();
  ViewerEnd vt = thief.open();
  vt.send(resume_hello(token));
  thief.rt.run_until_idle();
  expect_max_viewers_goodbye(thief, vt, 1);

  HandshakeFixture b;
  share(b);
  b.start();
  ViewerEnd vb = b.open();
  vb.send(resume_hello(token));
  b.rt.run_until_idle();
  // `a` has not been told to end and still counts as running, yet `b` is admitted under a limit of
  // 1.
  ASSERT_TRUE(b.seen->ran);
  EXPECT_TRUE(b.seen->resumed);
  EXPECT_EQ(b.approver->requests, 0);
  // Still 1: the slot passed from the old session to the new one. Taking a second and giving back
  // the first later would have broken the limit in between.
  EXPECT_EQ(slots->taken(), 1u);

  HandshakeFixture c;
  share(c);
  ViewerEnd vc = c.awaiting_approval();
  expect_max_viewers_goodbye(c, vc, 1);

  // The old session's end gives back nothing; the resumed one's does.
  va.send(goodbye());
  ASSERT_TRUE(a.finish());
  // `a` no longer owns the slot, so its end must not release it. If it did, the count would drop
  // to 0 with `b` still connected, and one viewer too many could get in.
  EXPECT_EQ(slots->taken(), 1u);
  vb.send(goodbye());
  ASSERT_TRUE(b.finish());
  EXPECT_EQ(slots->taken(), 0u);
}

struct CountedMetrics final : MetricsSink {
  std::vector<std::string> counters;
  void counter(std::string_view n) override { counters.emplace_back(n); }
  void gauge(std::string_view, double) override {}
};

// The daemon's main loop behind the handshake: parts the tests can see.
struct RealLoop {
  std::shared_ptr<kova_test::FakeDisplayService> display_service = std::make_shared<kova_test::FakeDisplayService>();
  std::shared_ptr<kova_test::FakeDisplayStreams> displays = std::make_shared<kova_test::FakeDisplayStreams>();
  std::shared_ptr<kova_test::FakeMediaFlow> flow = std::make_shared<kova_test::FakeMediaFlow>();
  std::shared_ptr<CountedMetrics> metrics = std::make_shared<CountedMetrics>();
  // Only the sending end is kept; each session subscribes for a receiver of its own when its parts
  // are built.
  HostEventSender host_events = kova_rt::broadcast::channel<HostEvent>(16).first;

  // `with_flow` false: the parts bring no media flow of their own.
  explicit RealLoop(HandshakeFixture& f, bool with_flow = true) {
    // Two displays, so that a test can tell starting the inherited one from starting them all.
    display_service->layout.displays = {HostDisplay{1, true, std::nullopt}, HostDisplay{2, false, std::nullopt}};
    // Runs once the handshake has a result, and refers back to this object, so the `RealLoop` must
    // stay alive and in place while sessions can start.
    auto parts = [this, with_flow](const HandshakeResult&) {
      SessionParts p(display_service, displays, host_events.subscribe(),
                     [] { return std::optional<kova::v1::HostResources>(); });
      if (with_flow) p.flow = flow;
      return p;
    };
    // Takes the fixture's table, kova sessions and registry as they are at this moment, so a test
    // that wants to share any of them must assign it before building the `RealLoop`. The handshake
    // has to look for resume entries in the same table that the loop files them in.
    auto services = std::make_shared<SessionStartServices>(f.rt.clock(), f.table, f.kova, f.kept, metrics, parts);
    f.main_loop = session_main_loop_for(services);
  }
};

TEST(Handshake, ResumedSessionGetsItsDisplaysThenItsSettingsBack) {
  HandshakeFixture f;
  RealLoop loop(f);
  kova::v1::SessionSettings settings;
  settings.set_max_fps(24);
  const ResumeToken token = file_resumable(f, {2}, settings);
  f.start();
  ViewerEnd v = f.open();
  v.send(resume_hello(token));
  f.rt.run_until_idle();
  ASSERT_TRUE(has(v.received(), HostMessage::MsgCase::kReady));
  const auto run = std::find(loop.displays->calls.begin(), loop.displays->calls.end(), "run 2");
  ASSERT_NE(run, loop.displays->calls.end()) << "the inherited display was not started";
  // Display 1 exists in the layout but was not in the entry, so starting it would mean that the
  // inherited list was ignored.
  EXPECT_EQ(std::find(loop.displays->calls.begin(), loop.displays->calls.end(), "run 1"), loop.displays->calls.end());
  ASSERT_FALSE(loop.flow->frame_rate_caps.empty());
  EXPECT_EQ(loop.flow->frame_rate_caps.back(), 24u);
  // The new entry carries both on, for the next time the link drops.
  const ResumeToken next = ready_token(v.received());
  v.send(goodbye(true));
  // The real loop reports a viewer's goodbye as an error, so a failed outcome is the normal ending
  // here.
  ASSERT_FALSE(f.finish());
  // Claims the new entry as a reconnecting viewer would: with the token from SessionReady, the
  // link's key, the console uid and the current time, which must lie within the entry's window.
  auto kept = f.table->take(next, *f.link->key, 501, f.rt.clock().now());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->displays, (std::vector<std::uint32_t>{2}));
  ASSERT_TRUE(kept->settings);
  EXPECT_EQ(kept->settings->max_fps(), 24u);
}

// The first settings travel in the hello: a new session is capped by them
// before its loop runs, and its resume entry carries them. A resumed session
// keeps its own settings and takes the hello's only when it had none.
TEST(Handshake, SessionStartsWithTheSettingsOfItsHello) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> hello_fps;     // none: no settings in the hello
    bool resumed;
    std::optional<std::uint32_t> inherited_fps;  // of the resumed entry
    std::optional<std::uint32_t> first_cap;      // none: the start sets no cap
  };
  // The inherited value goes before the hello's: with 10 in the hello and 24 in the entry the cap
  // is 24, and with 12 in the hello and none in the entry it is 12. A new session has only its
  // hello to go by.
  const Case cases[] = {
      {"new session", 10, false, std::nullopt, 10},
      {"new session without settings", std::nullopt, false, std::nullopt, std::nullopt},
      {"resumed with settings of its own", 10, true, 24, 24},
      {"resumed without settings of its own", 12, true, std::nullopt, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeFixture f;
    RealLoop loop(f);
    ViewerMessage first = hello();
    if (c.resumed) {
      std::optional<kova::v1::SessionSettings> inherited;
      if (c.inherited_fps) {
        inherited.emplace();
        inherited->set_max_fps(*c.inherited_fps);
      }
      first = resume_hello(file_resumable(f, {1}, inherited));
    }
    // Comes after the choice of message, since `resume_hello` builds a new hello and would lose
    // settings put on the earlier one.
    if (c.hello_fps) first.mutable_hello()->mutable_settings()->set_max_fps(*c.hello_fps);
    f.start();
    ViewerEnd v = f.open();
    v.send(first);
    // A resumed session has nothing to approve; its permissions come from the entry.
    if (!c.resumed) {
      v.send(approval());
      f.rt.run_until_idle();
      f.approver->answer({ApprovalAnswer::Kind::Accepted, all_permissions(), false});
    }
    f.rt.run_until_idle();
    ASSERT_TRUE(has(v.received(), HostMessage::MsgCase::kReady));
    if (c.first_cap) {
      ASSERT_FALSE(loop.flow->frame_rate_caps.empty());
      // The first cap is the one that matters, because the session must not run uncapped and be
      // corrected afterwards.
      EXPECT_EQ(loop.flow->frame_rate_caps.front(), *c.first_cap);
    } else {
      EXPECT_TRUE(loop.flow->frame_rate_caps.empty());
    }
    const ResumeToken next = ready_token(v.received());
    v.send(goodbye(true));
    ASSERT_FALSE(f.finish());
    auto kept = f.table->take(next, *f.link->key, 501, f.rt.clock().now());
    ASSERT_TRUE(kept);
    // The resume entry carries the settings in force, not those of the hello: 24 in the case where
    // the two differ, and none where neither side had any.
    ASSERT_EQ(kept->settings.has_value(), c.first_cap.has_value());
    if (c.first_cap) {
      EXPECT_EQ(kept->settings->max_fps(), *c.first_cap);
    }
  }
}

TEST(Handshake, RealMainLoopEndsInOrder) {
  struct Case {
    const char* name;
    std::function<void(ViewerEnd&)> end;
    // Empty where only the kind of error is checked, because the wording of a frame error is not
    // pinned here.
    std::string error;
    std::optional<CloseReason> goodbye;  // the host's, with the close text
    std::uint32_t code;
    std::string text;
    // Resume entries left after the end. Only a goodbye that asks to come back leaves one; a plain
    // goodbye and a protocol error both give up the right to resume.
    std::size_t entries_left;
  };
  const Case cases[] = {
      {"viewer goodbye", [](ViewerEnd& v) { v.send(goodbye()); }, "closed by peer: viewer said goodbye", std::nullopt, 0,
       "viewer.goodbye", 0},
      {"viewer goodbye asking to come back", [](ViewerEnd& v) { v.send(goodbye(true)); },
       "closed by peer: viewer said goodbye", std::nullopt, 0, "viewer.goodbye", 1},
      {"bad control frame", [](ViewerEnd& v) { v.send_raw({3, 0xff, 0xff, 0xff}); }, "", CloseReason{8}, 1,
       "bad control frame", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeFixture f;
    RealLoop loop(f);
    ViewerEnd v = f.awaiting_approval();
    f.approver->answer({ApprovalAnswer::Kind::Accepted, all_permissions(), false});
    // This also delivers the approval, so by the end of it the session has started and ticked.
    f.rt.advance(100ms);  // the loop ticks along
    EXPECT_TRUE(f.link->closes.empty());
    EXPECT_GT(loop.flow->ticks, 0u);
    c.end(v);
    auto r = f.finish();
    if (c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().variant(), ErrorKind::Variant::Protocol);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
    ASSERT_EQ(f.link->closes.size(), 1u);
    EXPECT_EQ(f.link->closes[0].code, c.code);
    EXPECT_EQ(f.link->closes[0].reason, c.text);
    const auto bye = goodbye_in(v.received());
    // A viewer that said goodbye gets none back from the real loop; only the end that the host
    // decides on has one, with the same text as the link's close.
    ASSERT_EQ(bye.has_value(), c.goodbye.has_value());
    if (bye) {
      EXPECT_EQ(bye->reason(), *c.goodbye);
      EXPECT_EQ(bye->text().code(), c.text);
    }
    // Streams stopped before the end; the control writer was let go.
    EXPECT_NE(std::find(loop.displays->calls.begin(), loop.displays->calls.end(), "reset"), loop.displays->calls.end());
    EXPECT_TRUE(v.host_finished());
    EXPECT_EQ(f.table->size(), c.entries_left);
  }
}

// What a running host must give every handshake and every session cannot be
// left out: neither the services nor a session's parts have a form without
// it, and once built they keep what they were given.
template <class T>
constexpr bool kHasEmptyForm = requires { T{}; };
static_assert(!kHasEmptyForm<HandshakeServices>);
static_assert(!kHasEmptyForm<SessionParts>);
// Every argument but the last is given, so this fails to compile as soon as the viewer slots get a
// default value.
static_assert(!std::is_constructible_v<HandshakeServices, std::shared_ptr<HostContext>, std::shared_ptr<ViewerApprover>,
                                       AuthServices, std::shared_ptr<SessionTable>, std::shared_ptr<KovaSessionTable>,
                                       std::shared_ptr<KeptRegistry>, kova_rt::Clock&,
                                       std::function<void(std::string_view)>,
                                       std::function<SessionHostFacts(std::uint32_t)>,
                                       std::function<kova::v1::DisplayLayout()>>);  // no viewer limit
// Naming a member this way yields its declared type, so what is checked is the const on the member
// itself, not on some object that holds it.
static_assert(std::is_const_v<decltype(HandshakeServices::host)> && std::is_const_v<decltype(HandshakeServices::auth)> &&
              std::is_const_v<decltype(HandshakeServices::kova)> && std::is_const_v<decltype(HandshakeServices::count)> &&
              std::is_const_v<decltype(HandshakeServices::viewer_slots)>);

// The handshake services' arguments, each given, for a case to take one away.
struct HandshakeSeams {
  // First because `kova` below is built on its clock, and destroyed last for the same reason.
  kova_rt::TestRuntime rt;
  std::shared_ptr<HostContext> host = std::make_shared<kova_test::FakeHostContext>();
  std::shared_ptr<ViewerApprover> approver = std::make_shared<Approver>();
  // The last handle is null even in the complete set, as it is in the fixture: the services can be
  // built without it, so it has no case of its own.
  AuthServices auth{std::make_shared<testing::FakeCredentialStore>(kova_trust::crypto::account_context({})),
                    std::make_shared<kova_trust::Lockout>(), std::make_shared<kova_trust::TrustedDevices>(), nullptr};
  std::shared_ptr<SessionTable> sessions = std::make_shared<SessionTable>();
  std::shared_ptr<KeptRegistry> kept = std::make_shared<KeptRegistry>(kova_trust::system_random_source());
  std::shared_ptr<KovaSessionTable> kova =
      KovaSessionTable::create(kept, rt.clock(), std::chrono::hours(1), kova_trust::system_random_source());
  std::function<void(std::string_view)> count = [](std::string_view) {};
  std::function<SessionHostFacts(std::uint32_t)> host_facts = [](std::uint32_t) { return SessionHostFacts{}; };
  std::function<kova::v1::DisplayLayout()> display_layout = [] { return kova::v1::DisplayLayout{}; };
  std::shared_ptr<ViewerSlots> viewer_slots = std::make_shared<ViewerSlots>([] { return 16u; });

  // Passes the members on without giving them up, so a test can compare the built services with
  // the seams afterwards.
  HandshakeServices build() {
    return HandshakeServices(host, approver, auth, sessions, kova, kept, rt.clock(), count, host_facts, display_layout,
                             viewer_slots);
  }
};

// A null handle where a running host must give one is a fault of the code
// that builds the services: it ends the process at once, naming what is
// missing, instead of a host that turns every viewer away or drops a feature.
TEST(HandshakeDeathTest, NullRequiredServiceEndsTheProcess) {
  // In this style each death check runs the test binary again in the child process, and the child
  // goes through the test from its beginning up to the check in question.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each name completes the message expected at the process's end, so it has to match the wording
  // of the services' own check.
  const std::pair<const char*, std::function<void(HandshakeSeams&)>> cases[] = {
      {"host context", [](HandshakeSeams& s) { s.host.reset(); }},
      {"approver", [](HandshakeSeams& s) { s.approver.reset(); }},
      {"credentials", [](HandshakeSeams& s) { s.auth.credentials.reset(); }},
      {"lockout", [](HandshakeSeams& s) { s.auth.lockout.reset(); }},
      {"trusted devices", [](HandshakeSeams& s) { s.auth.trusted.reset(); }},
      {"session table", [](HandshakeSeams& s) { s.sessions.reset(); }},
      {"kova sessions", [](HandshakeSeams& s) { s.kova.reset(); }},
      {"kept registry", [](HandshakeSeams& s) { s.kept.reset(); }},
      {"metrics", [](HandshakeSeams& s) { s.count = {}; }},
      {"host facts", [](HandshakeSeams& s) { s.host_facts = {}; }},
      {"display layout", [](HandshakeSeams& s) { s.display_layout = {}; }},
      {"viewer limit", [](HandshakeSeams& s) { s.viewer_slots.reset(); }},
  };
  {
    // The complete set must build. Without this, a set that always ended the process for some
    // unrelated reason would be harder to tell from a working check.
    HandshakeSeams all;
    const HandshakeServices built = all.build();
    EXPECT_EQ(built.viewer_slots, all.viewer_slots);
  }
  for (const auto& [name, drop] : cases) {
    SCOPED_TRACE(name);
    // The seams are made inside the statement, so that they are set up, stripped of one part and
    // built in the child process alone.
    EXPECT_DEATH(
        {
          HandshakeSeams seams;
          drop(seams);
          (void)seams.build();
        },
        std::string("handshake services built without the ") + name);
  }

  using Resources = std::function<std::optional<kova::v1::HostResources>()>;
  // Gives a new receiver on each call, as every `SessionParts` needs one to itself.
  const auto events = [] { return kova_rt::broadcast::channel<HostEvent>(4).second; };
  const auto service = std::make_shared<kova_test::FakeDisplayService>();
  const auto streams = std::make_shared<kova_test::FakeDisplayStreams>();
  const Resources resources = [] { return std::optional<kova::v1::HostResources>(); };
  EXPECT_DEATH((void)SessionParts(nullptr, streams, events(), resources),
               "session parts built without the display service");
  EXPECT_DEATH((void)SessionParts(service, nullptr, events(), resources),
               "session parts built without the display streams");
  // An empty function counts as missing, just as a null pointer does; otherwise it would only be
  // noticed when first called.
  EXPECT_DEATH((void)SessionParts(service, streams, events(), Resources{}),
               "session parts built without the host resources");

  using PartsFor = std::function<SessionParts(const HandshakeResult&)>;
  const PartsFor parts = [&](const HandshakeResult&) { return SessionParts(service, streams, events(), resources); };
  const std::shared_ptr<MetricsSink> metrics = std::make_shared<CountedMetrics>();
  // Supplies the clock and the handles that are not under test, so that in each check below
  // exactly one argument is missing.
  HandshakeSeams s;
  EXPECT_DEATH((void)SessionStartServices(s.rt.clock(), nullptr, s.kova, s.kept, metrics, parts),
               "session start services built without the session table");
  EXPECT_DEATH((void)SessionStartServices(s.rt.clock(), s.sessions, nullptr, s.kept, metrics, parts),
               "session start services built without the kova sessions");
  EXPECT_DEATH((void)SessionStartServices(s.rt.clock(), s.sessions, s.kova, nullptr, metrics, parts),
               "session start services built without the kept registry");
  EXPECT_DEATH((void)SessionStartServices(s.rt.clock(), s.sessions, s.kova, s.kept, nullptr, parts),
               "session start services built without the metrics");
  EXPECT_DEATH((void)SessionStartServices(s.rt.clock(), s.sessions, s.kova, s.kept, metrics, PartsFor{}),
               "session start services built without the parts builder");
}

// Parts without a media flow of their own start a session all the same: it
// sends through a pass-through flow, so the viewer's ping comes back.
TEST(Handshake, PartsWithoutAFlowSendThroughAPassThroughFlow) {
  HandshakeFixture f;
  // The loop's flow object still exists but is not handed to the parts, which lets its tick count
  // serve as proof at the end.
  RealLoop loop(f, false);
  ViewerEnd v = f.awaiting_approval();
  f.approver->answer({ApprovalAnswer::Kind::Accepted, all_permissions(), false});
  f.rt.advance(20ms);
  ASSERT_TRUE(has(v.received(), HostMessage::MsgCase::kReady));
  EXPECT_TRUE(f.link->closes.empty());
  // Pushed only after the session is up, since it is the session's flow that has to answer it.
  f.link->datagrams->push_datagram(kova_flow::build_ping(7, 1234));
  f.rt.advance(20ms);
  const auto& sent = f.link->datagrams->sent;
  // Other datagrams may have been sent as well, so each is parsed and a single Pong among them is
  // enough.
  const bool ponged = std::any_of(sent.begin(), sent.end(), [](const std::vector<std::uint8_t>& d) {
    auto parsed = kova_flow::parse_datagram(d);
    return parsed && std::holds_alternative<kova_flow::Pong>(*parsed);
  });
  EXPECT_TRUE(ponged);
  EXPECT_EQ(loop.flow->ticks, 0u);  // the parts' flow was never given
  v.send(goodbye());
  (void)f.finish();
}

struct Candidates final : PathUpgrade {
  // Counts how often the host's own candidates were asked for, so a test can tell "not gathered"
  // from "gathered but not sent".
  int asked = 0;
  boost::asio::awaitable<void> candidates(kova::v1::PathCandidates) override { co_return; }
  boost::asio::awaitable<std::optional<kova::v1::PathCandidates>> local_candidates() override {
    ++asked;
    kova::v1::PathCandidates c;
    c.set_generation(3);
    co_return c;
  }
};

// SessionReady tells the Mac's facts and input epoch 1; the host's path
// candidates follow only when the viewer negotiated path upgrades.
TEST(Handshake, SessionReadyAndCandidates) {
  for (bool upgrade : {false, true}) {
    SCOPED_TRACE(upgrade ? "path upgrade" : "no path upgrade");
    HandshakeFixture f;
    RealLoop loop(f);
    std::vector<std::uint32_t> facts_for;
    f.host_facts = [&facts_for](std::uint32_t uid) {
      // Keeps the uid of each call: the check below wants the facts asked for once, and for the
      // console user of the session.
      facts_for.push_back(uid);
      SessionHostFacts facts;
      facts.hostname = "studio";
      facts.os_version = "15.1";
      facts.os_username = "ada";
      facts.mac_addresses = {"aa:bb:cc:dd:ee:ff"};
      kova::v1::KeyboardInfo kb;
      kb.set_layout("de");
      kb.set_caps_lock(true);
      facts.keyboard = kb;
      return facts;
    };
    f.display_layout = [] {
      kova::v1::DisplayLayout l;
      l.set_generation(7);
      return l;
    };
    auto source = std::make_shared<Candidates>();
    // Given in both rounds, so the only difference between them is whether the viewer offers
    // feature 44.
    f.path_upgrade = source;
    f.start();
    ViewerEnd v = f.open();
    ViewerMessage h = hello();
    if (upgrade) {
      kova::v1::FeatureVersion fv;
      fv.set_feature(static_cast<kova::v1::Feature>(44));
      fv.set_version(1);
      h.mutable_hello()->add_features(fv);
    }
    v.send(h);
    v.send(approval());
    f.rt.run_until_idle();
    f.approver->answer({ApprovalAnswer::Kind::Accepted, all_permissions(), false});
    // The candidates are sent after SessionReady, from the running session, so it is given a
    // little time before the messages are read.
    f.rt.advance(20ms);
    const auto got = v.received();
    const HostMessage* ready = nullptr;
    for (const auto& m : got) {
      // Points into `got`, which has to stay alive and unchanged for the checks below.
      if (m.has_ready()) ready = &m;
    }
    ASSERT_TRUE(ready);
    const auto& r = ready->ready();
    EXPECT_EQ(r.input_epoch(), 1u);
    EXPECT_EQ(r.hostname(), "studio");
    EXPECT_EQ(r.os_version(), "15.1");
    EXPECT_EQ(r.os_username(), "ada");
    EXPECT_EQ(r.mac_addresses(), std::vector<std::string>{"aa:bb:cc:dd:ee:ff"});
    EXPECT_EQ(r.keyboard().layout(), "de");
    EXPECT_TRUE(r.keyboard().caps_lock());
    EXPECT_EQ(r.layout().generation(), 7u);
    EXPECT_EQ(r.resume_token().size(), 32u);
    EXPECT_EQ(facts_for, std::vector<std::uint32_t>{501});
    EXPECT_EQ(has(got, HostMessage::MsgCase::kCandidates), upgrade);
    // Without the feature the source is not even asked, so nothing about the host's paths is
    // gathered for a viewer that cannot use it.
    EXPECT_EQ(source->asked, upgrade ? 1 : 0);
    v.send(goodbye());
    ASSERT_FALSE(f.finish());
  }
}

}  // namespace
}  // namespace kova_session
