// Interoperability: libnice as the controlling agent and ours as the
// controlled one, over real UDP sockets on loopback. The pair must be
// nominated on both sides and then carry data both ways, also when libnice's
// credentials reach us only after its checks (and its nomination) did.
#include <gtest/gtest.h>

#include <agent.h>
#include <glib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kova_net/ice/ice_handle.hpp"
#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_rt/broadcast.hpp"

namespace kova_net {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Drives a libnice agent and our own agent from one thread until both have selected the pair, then
// sends one datagram each way. NiceSide gives libnice a private main context, so its progress
// depends on pump(), and its callbacks leave flags and received data for the test to poll.
// libnice_nominates_our_agent gathers libnice's candidates, builds our socket and handle, swaps
// credentials and candidates, and then alternates between pumping libnice, draining our socket and
// running our timers. Waiting is bounded by real-time deadlines.
struct NiceSide {
  GMainContext* ctx = nullptr;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  bool gathered = false;
  bool selected = false;
  std::vector<Bytes> received;

  static void on_gathered(NiceAgent*, guint, gpointer self) { static_cast<NiceSide*>(self)->gathered = true; }
  static void on_selected(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer self) {
    static_cast<NiceSide*>(self)->selected = true;
  }
  static void on_recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
    // The bytes are copied because the buffer belongs to libnice and is valid only during the
    // callback.
    static_cast<NiceSide*>(self)->received.emplace_back(buf, buf + len);
  }
  // GLib stores handlers as functions without parameters and calls them with the signal's own
  // arguments. After this cast the compiler no longer checks that the signatures match, so each
  // handler must be written to fit its signal.
  template <class F>
  static GCallback callback(F* f) {
    return reinterpret_cast<GCallback>(reinterpret_cast<void (*)()>(f));
  }

  NiceSide() {
    ctx = g_main_context_new();
    agent = nice_agent_new(ctx, NICE_COMPATIBILITY_RFC5245);
    // No port mapping: the pair is on loopback, and the library's mapping
    // thread would only search the network for a router.
    g_object_set(G_OBJECT(agent), "controlling-mode", TRUE, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
    NiceAddress lo;
    nice_address_init(&lo);
    nice_address_set_from_string(&lo, "127.0.0.1");
    // Naming a local address limits gathering to it; otherwise libnice would gather on the
    // machine's other interfaces too.
    nice_agent_add_local_address(agent, &lo);
    // The signals receive this object's address, so a NiceSide must not be copied or moved once
    // built.
    g_signal_connect(G_OBJECT(agent), "candidate-gathering-done", callback(&on_gathered), this);
    g_signal_connect(G_OBJECT(agent), "new-selected-pair-full", callback(&on_selected), this);
    stream = nice_agent_add_stream(agent, 1);
    nice_agent_attach_recv(agent, stream, 1, ctx, &on_recv, this);
  }
  ~NiceSide() {
    // The receive callback is detached first so that it can't reach a dying object. The context is
    // released last, after the loop has run what the agent left pending on it.
    nice_agent_attach_recv(agent, stream, 1, ctx, nullptr, nullptr);
    g_object_unref(agent);
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_context_unref(ctx);
  }
  void pump() {
    // FALSE makes each iteration non-blocking, so pump() returns as soon as nothing is ready and
    // our side gets its turn.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
  }
};

// `late_credentials`: libnice's credentials and candidates are given to our
// agent only once libnice has selected its pair, so every check it sent,
// the nominating one included, came before them.
void libnice_nominates_our_agent(bool late_credentials) {
  NiceSide nice;
  ASSERT_TRUE(nice_agent_gather_candidates(nice.agent, nice.stream));
  const auto gather_deadline = std::chrono::steady_clock::now() + 5s;
  while (!nice.gathered && std::chrono::steady_clock::now() < gather_deadline) {
    nice.pump();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(nice.gathered);

  gchar* nufrag = nullptr;
  gchar* npwd = nullptr;
  ASSERT_TRUE(nice_agent_get_local_credentials(nice.agent, nice.stream, &nufrag, &npwd));
  // Both strings are copied before they are freed; the caller owns what libnice returns here.
  const IceCredentials nice_creds{nufrag, npwd};
  g_free(nufrag);
  g_free(npwd);
  ASSERT_TRUE(valid_remote_credentials(nice_creds.ufrag, nice_creds.pwd));

  std::vector<IceCandidate> nice_cands;
  GSList* cands = nice_agent_get_local_candidates(nice.agent, nice.stream, 1);
  for (GSList* i = cands; i; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
    gchar text[NICE_ADDRESS_STRING_LEN];
    nice_address_to_string(&c->addr, text);
    auto ip = IpAddr::parse(text);
    if (!ip) continue;
    IceCandidate rc;
    rc.foundation = c->foundation;
    rc.addr.ip = *ip;
    rc.addr.port = static_cast<std::uint16_t>(nice_address_get_port(&c->addr));
    rc.priority = c->priority;
    // The kind can be fixed because libnice was given only a loopback address and no STUN or relay
    // server.
    rc.kind = CandidateKind::Host;
    nice_cands.push_back(rc);
  }
  g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  ASSERT_FALSE(nice_cands.empty());
  // Kept as the address our agent is expected to select at the end.
  const SocketAddr nice_addr = nice_cands.front().addr;

  // Our side: a real loopback socket under the path socket, the handle as
  // the connection's sink.
  const SocketAddr lo = *SocketAddr::parse("127.0.0.1:0");
  auto io = bind_socket(std::span(&lo, 1), nullptr);
  ASSERT_TRUE(io);
  auto sock = PathSocket::create(std::move(*io));
  auto [tx, rx] = kova_rt::broadcast::channel<LinkEvent>(kLinkEventCapacity);
  const ConnId conn = sock->table().register_conn(std::move(tx), true).id;
  auto agent = ice::new_agent({}, false, false);
  ASSERT_TRUE(agent);
  const IceCandidate host = IceCandidate::new_local(CandidateKind::Host, sock->local(), 0);
  agent->add_local_candidate(host);
  // Copied now because the agent is moved into the handle on the next line, while libnice still
  // has to be told these values.
  const IceCredentials ours = agent->local_credentials();
  auto handle = std::make_shared<IceAgentHandle>(std::move(*agent), sock, conn, 99);
  sock->table().set_sink(conn, handle);
  sock->table().add_sink(handle);

  // The signalling exchange, both ways.
  ASSERT_TRUE(nice_agent_set_remote_credentials(nice.agent, nice.stream, ours.ufrag.c_str(), ours.pwd.c_str()));
  NiceCandidate* ours_nc = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
  ours_nc->stream_id = nice.stream;
  ours_nc->component_id = 1;
  ours_nc->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  ours_nc->priority = host.priority;
  std::snprintf(ours_nc->foundation, sizeof ours_nc->foundation, "%s", host.foundation.c_str());
  nice_address_set_from_string(&ours_nc->addr, "127.0.0.1");
  nice_address_set_port(&ours_nc->addr, sock->local().port);
  GSList* remote_list = g_slist_append(nullptr, ours_nc);
  // The return value is the number of candidates libnice accepted. It keeps its own copies, so the
  // list and its entry can be freed right after.
  ASSERT_EQ(nice_agent_set_remote_candidates(nice.agent, nice.stream, 1, remote_list), 1);
  g_slist_free_full(remote_list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));

  auto now = [] { return std::chrono::steady_clock::now(); };
  // One turn of our agent: run what is due, collect the transmits inside with(), and send them
  // after it returns.
  auto run_ours = [&] {
    std::vector<ProbeTransmit> out;
    handle->with([&](IceHandleState& s) {
      s.agent.handle_timeout(now());
      out = s.take_transmits();
    });
    handle->send(out);
  };
  auto give_credentials = [&] {
    handle->with([&](IceHandleState& s) {
      ice::apply_remote_credentials(s, nice_creds, now());
      ice::apply_remote_candidates(s, nice_cands, now());
    });
  };
  if (!late_credentials) give_credentials();

  std::vector<Bytes> delivered;  // non-STUN datagrams handed to the endpoint
  std::vector<SocketAddr> delivered_from;
  // STUN traffic is taken out on the way through the path socket. The remaining datagrams are
  // copied out, since the next poll reuses the buffers, and each source goes into delivered_from
  // at the same index as its bytes.
  auto drain = [&] {
    std::vector<Bytes> bufs(8, Bytes(2048));
    std::vector<RecvSlot> slots(8);
    for (std::size_t i = 0; i < 8; ++i) slots[i].buf = bufs[i];
    for (;;) {
      auto r = sock->poll_recv(slots);
      if (!r || *r == 0) return;
      for (std::size_t i = 0; i < *r; ++i) {
        delivered.emplace_back(bufs[i].begin(), bufs[i].begin() + static_cast<std::ptrdiff_t>(slots[i].len));
        delivered_from.push_back(slots[i].src);
      }
    }
  };

  auto ours_selected = [&] { return handle->with([&](IceHandleState& s) { return s.agent.selected(); }); };
  // In the late case both loops share these 15 seconds.
  const auto deadline = now() + 15s;
  // libnice can finish alone because its checks are protected with our password, which our agent
  // knows from the start, so they can be answered. Our own checks need libnice's password, hence
  // no selection on our side yet.
  if (late_credentials) {
    while (now() < deadline && !nice.selected) {
      nice.pump();
      drain();
      run_ours();
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(nice.selected);
    ASSERT_FALSE(ours_selected());
    // From here our agent can send its own checks, and it must still end up on the pair that
    // libnice has already nominated.
    give_credentials();
  }
  while (now() < deadline && !(nice.selected && ours_selected())) {
    nice.pump();
    drain();
    run_ours();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(nice.selected);
  ASSERT_EQ(ours_selected(), nice_addr);
  handle->with([&](IceHandleState& s) { EXPECT_EQ(s.agent.role(), IceRole::Controlled); });

  // The nominated pair carries data both ways: libnice's reaches our
  // connection under its alias, ours reaches libnice.
  const Bytes from_nice{0x40, 'n', 'i', 'c', 'e'};
  const Bytes from_us{0x40, 'o', 'u', 'r', 's'};
  ASSERT_EQ(nice_agent_send(nice.agent, nice.stream, 1, static_cast<guint>(from_nice.size()),
                            reinterpret_cast<const gchar*>(from_nice.data())),
            static_cast<gint>(from_nice.size()));
  sock->send_to(nice_addr, from_us);
  const auto data_deadline = now() + 5s;
  auto got_ours = [&] { return std::find(delivered.begin(), delivered.end(), from_nice) != delivered.end(); };
  auto got_nice = [&] { return std::find(nice.received.begin(), nice.received.end(), from_us) != nice.received.end(); };
  // Each payload is sent just once, and both sides must keep running, since neither receives
  // anything unless it is polled.
  while (now() < data_deadline && !(got_ours() && got_nice())) {
    nice.pump();
    drain();
    run_ours();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(got_ours());
  ASSERT_TRUE(got_nice());
  // The assertion above guarantees a match, so the index is valid for delivered_from as well.
  const auto at = std::find(delivered.begin(), delivered.end(), from_nice) - delivered.begin();
  EXPECT_TRUE(is_alias_range(delivered_from[static_cast<std::size_t>(at)]));
}

TEST(IceInterop, LibniceControllingNominatesOurControlledAgent) { libnice_nominates_our_agent(false); }

// Passing true holds back libnice's credentials until it has selected, so our agent meets the
// nomination before it can check the pair itself.
TEST(IceInterop, NominationBeforeOurCredentialsIsKept) { libnice_nominates_our_agent(true); }

}  // namespace
}  // namespace kova_net
