// The ICE agent behind its handle on arbitrary input: raw datagrams from any
// source, signalled candidate lists, credentials, timers, the relay pair,
// pair recreation, and well-signed checks and answers whose contents the
// input chooses (so the paths behind the integrity check are reached).
// Nothing may crash, and the agent's own limits must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "kova_net/ice/ice_handle.hpp"

namespace {

using namespace kova_net;

// Turns the input into a stream of choices that cannot fail: past the end, numbers read as zero
// and byte runs come back short or empty, so an operation cut off by the end of the input still
// completes.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool empty() const { return pos_ >= in_.size(); }
  std::uint8_t u8() { return pos_ < in_.size() ? in_[pos_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }
  // The result is a view into the fuzzer's input, clipped to what is left; text() makes a copy
  // instead.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, in_.size() - std::min(pos_, in_.size()));
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::string text(std::size_t n) {
    auto b = bytes(n);
    return std::string(b.begin(), b.end());
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// The IPv4 branch yields only 8 hosts and 8 ports, so datagrams, candidates and probes often land
// on the same address. For k = 103, 103 % 5 is 3, the last octet is 103 & 7 = 7 and the port is
// 4000 + (103 >> 5) = 4003.
PathAddr source(Reader& r) {
  const std::uint8_t k = r.u8();
  if (k % 5 == 0) return PathAddr::relay();
  if (k % 5 == 1) {
    std::array<std::uint8_t, 16> b{};
    b[15] = r.u8();
    SocketAddr a;
    a.ip = IpAddr::v6_from(b);
    a.port = r.u16();
    return PathAddr::to(a);
  }
  return PathAddr::to(SocketAddr::v4(10, 0, 0, static_cast<std::uint8_t>(k & 7), static_cast<std::uint16_t>(4000 + (k >> 5))));
}

// Stands for the peer throughout: the credentials operation hands it to the agent, signed checks
// name its ufrag, and signed answers use its password. The three must agree for the integrity
// check to pass.
const IceCredentials kRemote{"rrrr", "rrrrrrrrrrrrrrrrrrrrrr"};

}  // namespace

// Runs the input as a small program against one agent: each round reads an operation byte, applies
// it through the handle and then checks the agent's limits, so a breach shows up right after the
// operation that caused it. Time is simulated and moves only in the timer operation, which also
// collects the ids that the answer operation needs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r(std::span(data, size));
  // The local ufrag and password are repeated in the signed-check operation and in the replacement
  // agent; all of them must change together, or the checks stop verifying.
  IceAgent agent(IceCredentials{"llllllll", "llllllllllllllllllllllll"}, 77, r.u8() & 1, {}, 5);
  agent.add_local_candidate(IceCandidate::new_local(CandidateKind::Host, SocketAddr::v4(10, 0, 0, 100, 4433), 0));
  IceAgentHandle handle(std::move(agent), nullptr, 1, 9);
  Instant now{std::chrono::seconds(1)};
  std::vector<TransactionId> requests;  // ids of checks the agent sent

  // The cap bounds the time spent on a long input, however many bytes remain.
  for (int ops = 0; !r.empty() && ops < 200; ++ops) {
    switch (r.u8() % 10) {
      case 0: {  // a raw datagram
        const PathAddr src = source(r);
        const std::size_t n = r.u16() % 1600;
        handle.drive_ice_agent(now, src, r.bytes(n));
        break;
      }
      case 1: {  // a signalled candidate list
        std::vector<IceCandidate> list;
        for (std::size_t n = r.u8() % 48; n > 0; --n) {
          IceCandidate c;
          c.foundation = r.text(r.u8() % 40);
          // A relay source has no direct address, so a fixed one takes its place and the
          // dereference always has a value.
          c.addr = *source(r).direct.or_else([] { return std::optional(SocketAddr::v4(1, 2, 3, 4, 5)); });
          c.priority = r.u32();
          c.kind = static_cast<CandidateKind>(r.u8() % 5);
          list.push_back(std::move(c));
        }
        handle.with([&](IceHandleState& s) { ice::apply_remote_candidates(s, list, now); });
        break;
      }
      case 2: {  // credentials, valid or not
        IceCredentials c = r.u8() & 1 ? kRemote : IceCredentials{r.text(r.u8() % 8), r.text(r.u8() % 30)};
        handle.with([&](IceHandleState& s) { ice::apply_remote_credentials(s, c, now); });
        break;
      }
      case 3: {  // time passes; the timers run as liveness or the driver runs them
        now += std::chrono::milliseconds(r.u16() % 3000);
        const bool gated = r.u8() & 1;
        handle.with([&](IceHandleState& s) {
          if (gated)
            ice::run_timers(s, now);
          else
            s.agent.handle_timeout(now);
          (void)ice::next_deadline(s);
          // Transmits can hold answers as well as checks, so only requests are kept. No other
          // operation fills the list, and ids stay in it after the agent is replaced, so late
          // answers to an older agent are tried too.
          for (const auto& t : s.take_transmits()) {
            auto m = decode_stun(t.bytes);
            if (!m) std::abort();  // the agent only sends STUN
            if (m->cls == StunClass::Request) requests.push_back(m->id);
          }
        });
        break;
      }
      case 4: handle.with([&](IceHandleState& s) { ice::add_relay_candidate(s, now); }); break;
      case 5: handle.with([&](IceHandleState& s) { ice::recreate_pairs(s, now); }); break;
      case 6: {  // a well-signed check with chosen contents
        // An incoming check names the receiver first, so the agent's own ufrag leads. The second
        // half is either the known peer or up to four bytes of input.
        std::vector<StunAttr> attrs{stun::Username{"llllllll:" + (r.u8() & 1 ? kRemote.ufrag : r.text(4))},
                                    stun::Priority{r.u32()}};
        const std::uint8_t role = r.u8();
        // The bits are independent: a role value of 3 sends both role attributes and 0 sends
        // neither, which covers contradictory and incomplete checks.
        if (role & 1) attrs.emplace_back(stun::IceControlling{r.u8()});
        if (role & 2) attrs.emplace_back(stun::IceControlled{r.u8()});
        if (role & 4) attrs.emplace_back(stun::UseCandidate{});
        StunEncodeOptions o;
        // A check is signed with the password of the side that receives it, here the agent's own.
        o.integrity_key = stun_key("llllllllllllllllllllllll");
        o.fingerprint = true;
        if (auto b = encode_stun(StunClass::Request, TransactionId::from_parts(r.u32(), r.u32()), attrs, o))
          handle.drive_ice_agent(now, source(r), *b);
        break;
      }
      case 7: {  // a well-signed answer to one of the agent's checks
        // Without this test the modulo below would divide by zero before the first check has been
        // collected.
        if (requests.empty()) break;
        const TransactionId id = requests[r.u8() % requests.size()];
        const std::uint8_t kind = r.u8();
        std::vector<StunAttr> attrs;
        StunClass cls = StunClass::Success;
        if (kind & 1) {
          cls = StunClass::Error;
          // An odd kind makes an error: kind 3 gives 487, the role conflict code, while kind 1
          // takes the code from the next byte, from 300 to 555.
          attrs.emplace_back(stun::ErrorCode{static_cast<std::uint16_t>(kind & 2 ? 487 : 300 + r.u8()), "x"});
        } else {
          attrs.emplace_back(stun::XorMappedAddress{SocketAddr::v4(203, 0, 113, 1, r.u16())});
        }
        StunEncodeOptions o;
        // An answer is signed with the same password as the check it answers, which is the peer's.
        o.integrity_key = stun_key(kRemote.pwd);
        if (auto b = encode_stun(cls, id, attrs, o)) handle.drive_ice_agent(now, source(r), *b);
        break;
      }
      case 8: {  // route probes
        const PathAddr dest = source(r);
        handle.with([&](IceHandleState& s) { (void)ice::probe_route(s, now, dest); });
        break;
      }
      case 9: {  // a newer (or stale) agent
        // Keeping the local credentials lets signed checks still verify against the new agent,
        // while its other settings come from the input.
        IceAgent next(IceCredentials{"llllllll", "llllllllllllllllllllllll"}, r.u32(), r.u8() & 1, {}, 6);
        handle.replace_agent(std::move(next), r.u8());
        break;
      }
    }
    handle.with([&](IceHandleState& s) {
      if (s.agent.local_candidates().size() > 33 || s.agent.pairs().size() > s.agent.settings().max_pairs)
        std::abort();
      // Peer-reflexive candidates are learned from traffic and relay ones can be added by their
      // own operation, so neither counts towards the limit on signalled candidates.
      std::size_t signalled = 0;
      for (const auto& c : s.agent.remote_candidates())
        if (c.cand.kind != CandidateKind::PeerReflexive && c.cand.kind != CandidateKind::Relay) ++signalled;
      if (signalled > s.agent.settings().max_remote_candidates) std::abort();
    });
  }
  return 0;
}
