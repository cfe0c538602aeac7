// The agent's checks one datagram at a time: role conflicts, peer-reflexive
// learning, early senders, refused credentials, the retransmission schedule,
// pacing, the relay pseudo-candidate and agent replacement by generation.
#include <gtest/gtest.h>

#include "kova_net/ice/ice_agent.hpp"
#include "kova_net/ice/ice_handle.hpp"
#include "kova_rt/broadcast.hpp"
#include "path/path_fixture.hpp"

namespace kova_net {
namespace {

using namespace std::chrono_literals;
using testing::addr;
using Bytes = std::vector<std::uint8_t>;

// Credentials made from one letter, so a test can rebuild either side's from its tag and spell out
// the username: 'v' and 'h' give "vvvvvvvv:hhhhhhhh".
IceCredentials creds(char c) { return IceCredentials{std::string(8, c), std::string(24, c)}; }

// An agent with one host candidate at its own address. `agent` is declared before `addr` and so is
// initialised first, which is why the candidate is added in the constructor's body.
struct Peer {
  Peer(char tag, const char* a, bool controlling, std::uint64_t tie)
      : agent(creds(tag), tie, controlling, {}, tie * 7 + 1), addr(*SocketAddr::parse(a)) {
    agent.add_local_candidate(IceCandidate::new_local(CandidateKind::Host, this->addr, 0));
  }
  IceAgent agent;
  SocketAddr addr;
};

// Two agents that know each other's credentials and host candidate.
void introduce(Peer& a, Peer& b) {
  a.agent.set_remote_credentials(b.agent.local_credentials());
  b.agent.set_remote_credentials(a.agent.local_credentials());
  a.agent.add_remote_candidate(b.agent.local_candidates().front());
  b.agent.add_remote_candidate(a.agent.local_candidates().front());
}

// Delivers everything in flight between the two until both are quiet.
void deliver(Peer& a, Peer& b, Instant now) {
  // Handling a message can queue an answer, so rounds repeat until one finds nothing to move. The
  // bound of 50 stops two agents that keep answering each other. `now` stands still throughout:
  // delivery takes no time.
  for (int round = 0; round < 50; ++round) {
    bool any = false;
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}})
      for (auto& t : from->agent.take_transmits()) {
        any = true;
        if (!(t.dest == to->addr)) continue;
        auto m = decode_stun(t.bytes);
        ASSERT_TRUE(m);
        to->agent.handle_message(now, from->addr, t.bytes, *m);
      }
    if (!any) return;
  }
}

// Each 10 ms step fires both agents' timers and then delivers what they sent at that same instant.
// `now` is the caller's and is left at the end of the run; 2000 ms makes 200 steps.
void run(Peer& a, Peer& b, Instant& now, std::chrono::milliseconds total) {
  for (auto t = 0ms; t < total; t += 10ms) {
    a.agent.handle_timeout(now);
    b.agent.handle_timeout(now);
    deliver(a, b, now);
    now += 10ms;
  }
}

TEST(IceAgent, RoleConflictsLeaveOneControllingSide) {
  struct Case {
    bool a_controlling, b_controlling;
    std::uint64_t a_tie, b_tie;
    IceRole a_role;  // where a ends
  };
  // When both claim the same role, the larger tie-breaker ends up controlling: 10 against 5 gives
  // a the role whether both began controlling or both controlled.
  const Case cases[] = {
      {true, true, 10, 5, IceRole::Controlling},    // b switches on a's request
      {true, true, 5, 10, IceRole::Controlled},     // b answers 487, a switches
      {false, false, 10, 5, IceRole::Controlling},  // a switches on b's request
      {false, false, 5, 10, IceRole::Controlled},
      {false, true, 1, 2, IceRole::Controlled},  // no conflict
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a_controlling << c.b_controlling << c.a_tie << c.b_tie);
    Peer a('a', "10.0.0.1:1000", c.a_controlling, c.a_tie);
    Peer b('b', "10.0.0.2:2000", c.b_controlling, c.b_tie);
    introduce(a, b);
    Instant now{1s};
    run(a, b, now, 2000ms);
    EXPECT_EQ(a.agent.role(), c.a_role);
    EXPECT_NE(a.agent.role(), b.agent.role());
    EXPECT_EQ(a.agent.selected(), b.addr);
    EXPECT_EQ(b.agent.selected(), a.addr);
    EXPECT_EQ(a.agent.state(), IceConnectionState::Connected);
  }
}

TEST(IceAgent, LearnsAPeerReflexiveRemoteFromACheck) {
  Peer a('a', "10.0.0.1:1000", true, 9);
  Peer b('b', "10.0.0.2:2000", false, 3);
  introduce(a, b);
  // b sees a's check from a translated address it was never told about.
  const SocketAddr nat = addr("198.51.100.9:40000");
  Instant now{1s};
  a.agent.handle_timeout(now);
  auto sent = a.agent.take_transmits();
  ASSERT_EQ(sent.size(), 1u);
  auto m = decode_stun(sent[0].bytes);
  ASSERT_TRUE(m);
  // The source passed in is `nat` and not a's address, which is how the translation is simulated.
  ASSERT_TRUE(b.agent.handle_message(now, nat, sent[0].bytes, *m));

  const auto& remotes = b.agent.remote_candidates();
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_EQ(remotes[1].cand.addr, nat);
  EXPECT_EQ(remotes[1].cand.kind, CandidateKind::PeerReflexive);
  // A learned candidate has no signalled priority, so it takes the one the check itself carries in
  // its PRIORITY attribute.
  EXPECT_EQ(remotes[1].cand.priority, m->find<stun::Priority>()->value);
  auto out = b.agent.take_transmits();
  ASSERT_EQ(out.size(), 1u);  // the answer, to the translated address
  EXPECT_EQ(out[0].dest, nat);
  // The answer tells a the address its check came from, which is how a would find out about its
  // translation.
  EXPECT_EQ(decode_stun(out[0].bytes)->find<stun::XorMappedAddress>()->addr, nat);
  // The triggered check to it leaves before the signalled candidate's.
  b.agent.handle_timeout(now);
  out = b.agent.take_transmits();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dest, nat);
}

TEST(IceAgent, ChecksRetransmitWithABackoffThenFail) {
  Peer a('a', "10.0.0.1:1000", false, 1);
  Peer b('b', "10.0.0.2:2000", true, 2);
  introduce(a, b);
  const Instant start{1s};
  std::vector<std::chrono::milliseconds> sends;
  // Nothing is handed to b, so no check is answered. The 10 ms step hits the expected times
  // exactly because they are multiples of it.
  for (auto t = 0ms; t <= 15000ms; t += 10ms) {
    a.agent.handle_timeout(start + t);
    for (auto& x : a.agent.take_transmits()) {
      (void)x;
      sends.push_back(t);
    }
  }
  // 500 ms doubling, capped at 2.5 s, five retransmissions.
  const std::vector<std::chrono::milliseconds> want{0ms, 500ms, 1500ms, 3500ms, 6000ms, 8500ms};
  // The gaps are 500, 1000, 2000, 2500 and 2500 ms: the fourth would double to 4000 but meets the
  // cap. After 8500 ms no more are sent, and the pair has failed by the end at 15000 ms.
  EXPECT_EQ(sends, want);
  EXPECT_EQ(a.agent.pairs().front().state, PairState::Failed);
  EXPECT_EQ(a.agent.state(), IceConnectionState::Failed);
}

TEST(IceAgent, DirectChecksArePaced) {
  Peer a('a', "10.0.0.1:1000", false, 1);
  a.agent.set_remote_credentials(creds('b'));
  for (std::uint8_t i = 2; i < 5; ++i)
    a.agent.add_remote_candidate(IceCandidate::new_local(CandidateKind::Host, SocketAddr::v4(10, 0, 0, i, 2000), i));
  const Instant start{1s};
  std::vector<std::pair<std::chrono::milliseconds, SocketAddr>> sends;
  for (auto t = 0ms; t < 150ms; t += 5ms) {
    a.agent.handle_timeout(start + t);
    for (auto& x : a.agent.take_transmits()) sends.emplace_back(t, x.dest);
  }
  ASSERT_EQ(sends.size(), 3u);
  EXPECT_EQ(sends[0].first, 0ms);
  EXPECT_EQ(sends[1].first, 50ms);
  EXPECT_EQ(sends[2].first, 100ms);
  // Highest priority first: the lowest network id.
  EXPECT_EQ(sends[0].second, SocketAddr::v4(10, 0, 0, 2, 2000));
  // With the three first requests out, the next thing due is the retransmission of the one sent at
  // 0 ms.
  EXPECT_EQ(a.agent.next_timeout(), start + 500ms);
}

// --- the handle ------------------------------------------------------------

class AgentWsLeg final : public WsLegHandle {
 public:
  bool try_push(std::span<const std::uint8_t> d) override {
    sent.emplace_back(d.begin(), d.end());
    return true;
  }
  std::vector<Bytes> sent;
};

struct HandleFixture {
  // The members declared below are already initialised when this body runs, so `path` and `ws` are
  // ready. The host's agent is the controlled side and has no remote credentials yet; tests that
  // need them apply them through `with`.
  HandleFixture() {
    auto r = path.reg();
    conn = r.id;
    IceAgent agent(creds('h'), 42, false, {}, 5);
    agent.add_local_candidate(IceCandidate::new_local(CandidateKind::Host, path.io->local_addr(), 0));
    handle = std::make_shared<IceAgentHandle>(std::move(agent), path.sock, conn, 11);
    path.sock->table().set_sink(conn, handle);
    path.sock->table().attach_relay_leg(conn, ws, std::nullopt);
  }
  testing::PathFixture path;
  ConnId conn = 0;
  std::shared_ptr<AgentWsLeg> ws = std::make_shared<AgentWsLeg>();
  std::shared_ptr<IceAgentHandle> handle;
};

// A check from the viewer's agent `v` to the host's candidate.
Bytes viewer_check(IceAgent& v, const SocketAddr& host, Instant now) {
  const bool relay = host == relay_ice_addr();
  IceCandidate c = IceCandidate::new_local(relay ? CandidateKind::Relay : CandidateKind::Host, host, 0);
  if (relay) c.foundation = "relay";
  v.add_remote_candidate(c);
  // This sends a check only if `v` already has remote credentials and a local candidate, which the
  // caller has to give it first.
  v.handle_timeout(now);
  auto t = v.take_transmits();
  EXPECT_FALSE(t.empty());
  return t.empty() ? Bytes{} : t.front().bytes;
}

TEST(IceAgentHandle, EarlySendersArePairedWhenTheCredentialsArrive) {
  HandleFixture f;
  IceAgent viewer(creds('v'), 7, true, {}, 3);
  viewer.set_remote_credentials(creds('h'));
  const SocketAddr from = addr("10.0.0.9:7000");
  viewer.add_local_candidate(IceCandidate::new_local(CandidateKind::Host, from, 0));
  const Instant now{1s};
  Bytes check = viewer_check(viewer, f.path.io->local_addr(), now);

  // The host does not know the viewer's credentials yet. It can still verify and answer the
  // request, because that is protected with the host's own password.
  ASSERT_TRUE(f.handle->drive_ice_agent(now, PathAddr::to(from), check));
  auto sent = f.path.io->take_sent();
  ASSERT_EQ(sent.size(), 1u);  // answered at once
  EXPECT_EQ(sent[0].peer, from);
  EXPECT_EQ(decode_stun(sent[0].bytes)->cls, StunClass::Success);
  // Without the viewer's credentials the host cannot send a check of its own, so the sender is
  // remembered and no pair is formed.
  f.handle->with([&](IceHandleState& s) {
    EXPECT_EQ(s.early_senders, std::vector<PathAddr>{PathAddr::to(from)});
    EXPECT_EQ(s.events, (std::vector<IceHandleEvent>{{IceHandleEvent::Kind::NewSender, PathAddr::to(from)}}));
    EXPECT_TRUE(s.agent.pairs().empty());
  });

  std::vector<ProbeTransmit> out;
  f.handle->with([&](IceHandleState& s) {
    // The remembered sender becomes a remote now, and the check to it is queued within the same
    // call.
    ice::apply_remote_credentials(s, creds('v'), now);
    EXPECT_TRUE(s.early_senders.empty());
    out = s.take_transmits();
  });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dest, PathAddr::to(from));
  auto m = decode_stun(out[0].bytes);
  ASSERT_TRUE(m);
  // The name puts the receiver's fragment first, and the integrity key is the receiver's password:
  // the reverse of the viewer's check above.
  EXPECT_EQ(m->find<stun::Username>()->value, "vvvvvvvv:hhhhhhhh");
  EXPECT_TRUE(verify_integrity(out[0].bytes, *m, stun_key(creds('v').pwd)));
}

TEST(IceAgentHandle, ChecksWithWrongCredentialsAreConsumedByNobody) {
  const Instant now{1s};
  const SocketAddr from = addr("10.0.0.9:7000");
  // Builds a request in which one part at a time can be wrong; priority and integrity can also be
  // left out.
  auto request = [](std::string user, std::string key, bool priority, bool integrity) {
    std::vector<StunAttr> attrs{stun::Username{std::move(user)}};
    if (priority) attrs.emplace_back(stun::Priority{1234});
    attrs.emplace_back(stun::IceControlling{7});
    StunEncodeOptions o;
    if (integrity) o.integrity_key = stun_key(key);
    return *encode_stun(StunClass::Request, TransactionId::from_parts(1, 2), attrs, o);
  };
  const std::string hpwd = creds('h').pwd;
  struct Case {
    const char* what;
    Bytes bytes;
    // The second half of the username can be compared only once the viewer's credentials are
    // applied, so just the case with a wrong one sets this.
    bool remote_known;
  };
  const Case cases[] = {
      {"other local ufrag", request("xxxxxxxx:vvvvvvvv", hpwd, true, true), false},
      {"other remote ufrag", request("hhhhhhhh:wwwwwwww", hpwd, true, true), true},
      {"no colon", request("hhhhhhhh", hpwd, true, true), false},
      {"wrong password", request("hhhhhhhh:vvvvvvvv", creds('v').pwd, true, true), false},
      {"no integrity", request("hhhhhhhh:vvvvvvvv", hpwd, true, false), false},
      {"no priority", request("hhhhhhhh:vvvvvvvv", hpwd, false, true), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HandleFixture f;
    if (c.remote_known) f.handle->with([&](IceHandleState& s) { ice::apply_remote_credentials(s, creds('v'), now); });
    (void)f.path.io->take_sent();
    // False means the datagram was not taken. The refusal must leave no trace: no answer, no
    // sender, no event, no remote.
    EXPECT_FALSE(f.handle->drive_ice_agent(now, PathAddr::to(from), c.bytes));
    EXPECT_TRUE(f.path.io->take_sent().empty());
    f.handle->with([&](IceHandleState& s) {
      EXPECT_TRUE(s.seen.empty());
      EXPECT_TRUE(s.early_senders.empty());
      EXPECT_TRUE(s.events.empty());
      EXPECT_TRUE(s.agent.remote_candidates().empty());
    });
    // Not a remote of the connection: its packets do not reach the
    // connection under its alias.
    f.path.io->arrive(from, testing::short_header({1, 2, 3, 4}));
    for (const auto& r : f.path.recv()) EXPECT_EQ(r.src, from);
  }
  // The valid one for contrast: consumed and registered.
  HandleFixture f;
  EXPECT_TRUE(f.handle->drive_ice_agent(now, PathAddr::to(from), request("hhhhhhhh:vvvvvvvv", hpwd, true, true)));
  f.handle->with([&](IceHandleState& s) { EXPECT_TRUE(s.seen.contains(PathAddr::to(from))); });
  // After the valid check the same kind of packet from the same source arrives under an alias
  // address instead of its real one.
  f.path.io->arrive(from, testing::short_header({1, 2, 3, 4}));
  auto got = f.path.recv();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(is_alias_range(got[0].src));
}

TEST(IceAgentHandle, NonStunIsLeftAlone) {
  HandleFixture f;
  const Bytes quic = testing::short_header({9, 9, 9, 9});
  // A QUIC short-header packet is not STUN, so the call has to return false without an answer and
  // without touching the agent.
  EXPECT_FALSE(f.handle->drive_ice_agent(Instant{1s}, PathAddr::to(addr("10.0.0.9:7000")), quic));
  EXPECT_TRUE(f.path.io->take_sent().empty());
  f.handle->with([&](IceHandleState& s) {
    EXPECT_TRUE(s.seen.empty());
    EXPECT_TRUE(s.agent.remote_candidates().empty());
  });
}

TEST(IceAgentHandle, RelayRequestBeforeAnyRelayPairIsAnsweredOverTheRelay) {
  HandleFixture f;
  IceAgent viewer(creds('v'), 7, true, {}, 3);
  viewer.set_remote_credentials(creds('h'));
  viewer.add_local_candidate(IceCandidate::new_local(CandidateKind::Relay, relay_ice_addr(), 0));
  const Instant now{1s};
  // With the credentials known, the request can set off the host's own check at once, which
  // accounts for the second datagram below.
  f.handle->with([&](IceHandleState& s) { ice::apply_remote_credentials(s, creds('v'), now); });
  Bytes check = viewer_check(viewer, relay_ice_addr(), now);
  ASSERT_TRUE(f.handle->drive_ice_agent(now, PathAddr::relay(), check));
  // The answer and the host's own first relay check both went over the leg.
  ASSERT_EQ(f.ws->sent.size(), 2u);
  std::vector<StunClass> classes;
  for (auto& d : f.ws->sent) classes.push_back(decode_stun(d)->cls);
  EXPECT_EQ(std::count(classes.begin(), classes.end(), StunClass::Success), 1);
  EXPECT_EQ(std::count(classes.begin(), classes.end(), StunClass::Request), 1);
  f.handle->with([&](IceHandleState& s) {
    EXPECT_TRUE(s.relay_added);
    // Adding it again changes nothing.
    const auto locals = s.agent.local_candidates().size();
    ice::add_relay_candidate(s, now);
    EXPECT_EQ(s.agent.local_candidates().size(), locals);
  });
}

TEST(IceAgentHandle, OnlyANewerGenerationReplacesTheAgent) {
  HandleFixture f;
  const Instant now{1s};
  // Done on the first agent so that `relay_added` is true before the replacement and its reset
  // shows.
  f.handle->with([&](IceHandleState& s) { ice::add_relay_candidate(s, now); });
  auto fresh = [](char c) { return IceAgent(creds(c), 1, false, {}, 1); };
  EXPECT_TRUE(f.handle->replace_agent(fresh('x'), 2));
  // Generation 2 is now the current one, so a second 2 and a late 1 both leave agent 'x' in place.
  EXPECT_FALSE(f.handle->replace_agent(fresh('y'), 2));  // equal
  EXPECT_FALSE(f.handle->replace_agent(fresh('z'), 1));  // stale
  f.handle->with([&](IceHandleState& s) {
    EXPECT_EQ(s.generation, 2u);
    EXPECT_EQ(s.agent.local_credentials(), creds('x'));
    // The relay pair belongs to the agent: the new one gets it again.
    EXPECT_FALSE(s.relay_added);
    ice::add_relay_candidate(s, now);
    EXPECT_EQ(s.agent.local_candidates().size(), 1u);
    EXPECT_EQ(s.agent.remote_candidates().size(), 1u);
    EXPECT_EQ(s.agent.remote_candidates()[0].cand.foundation, "relay");
  });
}

TEST(IceAgentHandle, SignalledRemotesAreDedupedLimitedAndNeverRelay) {
  HandleFixture f;
  const Instant now{1s};
  std::vector<IceCandidate> recs;
  for (std::uint8_t i = 0; i < 40; ++i)
    recs.push_back(IceCandidate::new_local(CandidateKind::Host, SocketAddr::v4(10, 1, 0, i, 3000), 0));
  IceCandidate relay = IceCandidate::new_local(CandidateKind::Relay, relay_ice_addr(), 0);
  // Has an ordinary address, so only its kind can be the reason to refuse it.
  IceCandidate relay_kind = recs[0];
  relay_kind.addr = SocketAddr::v4(10, 2, 0, 1, 1);
  relay_kind.kind = CandidateKind::Relay;
  f.handle->with([&](IceHandleState& s) {
    // Four entries leave one remote: the relay ones are refused and the repeated recs[0] is taken
    // once.
    const IceCandidate front[] = {relay, relay_kind, recs[0], recs[0]};
    ice::apply_remote_candidates(s, front, now);
    EXPECT_EQ(s.agent.remote_candidates().size(), 1u);
    ice::apply_remote_candidates(s, recs, now);
    // recs[0] is there already, so recs[1] to recs[31] fill the 32 places and the last eight are
    // left out.
    EXPECT_EQ(s.agent.remote_candidates().size(), 32u);
    EXPECT_EQ(s.agent.remote_candidates().back().cand.addr, recs[31].addr);
    EXPECT_FALSE(s.wake_at);  // no remote credentials yet
  });
}

TEST(IceAgentHandle, BudgetedTimersHoldBackFirstRequests) {
  HandleFixture f;
  const Instant now{1s};
  std::vector<IceCandidate> recs{IceCandidate::new_local(CandidateKind::Host, addr("10.0.0.7:3000"), 0)};
  f.handle->with([&](IceHandleState& s) {
    ice::apply_remote_credentials(s, creds('v'), now);
    s.probes.budget.charge(now, 5000);  // spent
    ice::apply_remote_candidates(s, recs, now);
    ASSERT_EQ(s.wake_at, now);
    // The check is due immediately, yet the spent budget keeps run_timers from sending it.
    ice::run_timers(s, now);
    EXPECT_TRUE(s.take_transmits().empty());
    // A second later the allowance is back.
    ice::run_timers(s, now + 1s);
    // The request was held back and not dropped, so it goes out without the candidate being
    // applied again.
    auto out = s.take_transmits();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].dest, PathAddr::to(addr("10.0.0.7:3000")));
  });
}

}  // namespace
}  // namespace kova_net
