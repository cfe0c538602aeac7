// The capability proof against b3sum, the capability's text form, and the
// child's side of the handshake against a scripted daemon.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

#include "kova_host/ipc/auth.hpp"
#include "kova_test/b3sum.hpp"
#include "kova_test/rt.hpp"

namespace kova_host::ipc::auth {
namespace {

namespace msg = kova_wire::compact::ipc;
using codec::Bytes;

// Byte i is 0xF0 xor i * 13, cut to eight bits, so the bytes differ from their neighbours and a
// swapped or shifted byte shows up in the hex text and in the proof.
LaunchCapability sample_capability() {
  LaunchCapability c;
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(0xF0 ^ (i * 13));
  return c;
}

// Fixed rather than random, so the test can recompute the proof for the same nonce that the
// scripted daemon sends as its challenge.
Nonce sample_nonce() {
  Nonce n;
  for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(i * 5 + 1);
  return n;
}

TEST(IpcProof, MatchesB3sumOverLabelNonceKindAndPid) {
  const auto capability = sample_capability();
  // 0x01020304 has four different bytes, so a wrong byte order changes the hash; 0xFFFFFFFF is the
  // largest pid the four bytes can hold.
  for (const auto& [kind, pid] : {std::pair{msg::ChildKind::Gui, 1234u}, {msg::ChildKind::Login, 0x01020304u},
                                  {msg::ChildKind::Worker, 0xFFFFFFFFu}}) {
    Bytes input(kIpcProtocolId.begin(), kIpcProtocolId.end());
    const auto nonce = sample_nonce();
    input.insert(input.end(), nonce.begin(), nonce.end());
    input.push_back(static_cast<std::uint8_t>(kind));
    // The pid goes in with its highest byte first: the shifts are 24, 16, 8 and 0, so 0x01020304
    // appends 01 02 03 04.
    for (int i = 3; i >= 0; --i) input.push_back(static_cast<std::uint8_t>(pid >> (8 * i)));
    // The capability is handed over separately and is not part of the hashed input.
    const auto oracle = kova_test::b3sum(input, &capability);
    ASSERT_TRUE(oracle);
    const auto proof = expected_proof(capability, nonce, kind, pid);
    EXPECT_EQ(Bytes(proof.begin(), proof.end()), *oracle);
  }
}

TEST(IpcProof, ComparisonAndCapabilityText) {
  const auto p = expected_proof(sample_capability(), sample_nonce(), msg::ChildKind::Gui, 7);
  EXPECT_TRUE(proofs_equal(p, p));
  // One flipped bit in the first byte, a middle one or byte 31 must be enough to make the proofs
  // differ, so a comparison that stops early fails here.
  for (const std::size_t at : {0u, 17u, 31u}) {
    auto q = p;
    q[at] ^= 0x80;
    EXPECT_FALSE(proofs_equal(p, q)) << at;
  }

  const std::string text = capability_hex(sample_capability());
  ASSERT_EQ(text.size(), 64u);
  // From the formula: 0xF0 ^ 0 = f0, 0xF0 ^ 13 = fd, 0xF0 ^ 26 = ea.
  EXPECT_EQ(text.substr(0, 6), "f0fdea");
  EXPECT_EQ(parse_capability(text), sample_capability());
  EXPECT_EQ(parse_capability(text + "\n"), sample_capability());
  // One digit short, one digit too many, a non-hex digit at the right length, and no text at all.
  for (const std::string& bad : {text.substr(1), text + "0", text.substr(0, 63) + "g", std::string()}) {
    EXPECT_FALSE(parse_capability(bad)) << bad;
  }
}

// A daemon side that answers from a script on the raw socket.
Bytes read_frame(int fd) {
  std::uint8_t h[4];
  // MSG_WAITALL keeps a header that arrives in pieces from being taken for a short one; end of
  // stream still gives fewer than 4 bytes and returns an empty result.
  if (::recv(fd, h, 4, MSG_WAITALL) != 4) return {};
  const std::uint32_t n = std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | h[3];
  Bytes out(n);
  // An empty payload skips the second recv, so it looks the same to the caller as a failed read.
  if (n && ::recv(fd, out.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return {};
  return out;
}

void write_frame(int fd, const msg::ServiceMessage& m) {
  Bytes payload = msg::encode_service_message(m);
  // The length prefix counts the payload alone, highest byte first, as read_frame expects it.
  Bytes out{static_cast<std::uint8_t>(payload.size() >> 24), static_cast<std::uint8_t>(payload.size() >> 16),
            static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);  // the child may have gone already
}

TEST(ChildHandshake, AnswersTheDaemonsScript) {
  auto rt = kova_rt::testing::make_runtime(1);
  const std::array<std::uint8_t, 16> token{9, 9, 9};
  enum class Script { ChallengeThenAccept, AcceptAtOnce, ChallengeThenRefuse, OtherReply, Close };
  struct Case {
    Script script;
    bool has_capability;
    const char* outcome;  // empty: admitted
  };
  for (const Case& c : {Case{Script::ChallengeThenAccept, true, ""}, Case{Script::AcceptAtOnce, false, ""},
                        Case{Script::ChallengeThenAccept, false, "challenged without a capability"},
                        Case{Script::ChallengeThenRefuse, true, "service refused the agent"},
                        Case{Script::OtherReply, true, "service refused the agent"},
                        Case{Script::Close, true, "peer closed"}}) {
    SCOPED_TRACE(static_cast<int>(c.script));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    codec::Socket socket(rt->executor());
    // From here the socket object owns fds[0]; fds[1] stays a plain descriptor that the script
    // thread closes.
    socket.assign(boost::asio::local::stream_protocol(), fds[0]);
    codec::IpcFramed link(std::move(socket), codec::kMaxFrameBeforeAuth);
    const int daemon = fds[1];

    msg::Hello hello;
    hello.kind = msg::ChildKind::Worker;
    hello.pid = 4321;
    hello.extra = "/run/worker.sock";
    std::optional<msg::Proof> proof_seen;
    // The daemon's side needs its own thread because both ends block on each other: run() below
    // returns only when the handshake is over.
    std::thread script([&] {
      const auto first = msg::decode_agent_message(read_frame(daemon));
      ASSERT_TRUE(first && std::holds_alternative<msg::Hello>(*first));
      EXPECT_EQ(std::get<msg::Hello>(*first), hello);
      switch (c.script) {
        case Script::ChallengeThenAccept:
        case Script::ChallengeThenRefuse: {
          write_frame(daemon, msg::Challenge{sample_nonce()});
          // A child without a capability sends no proof. This read then ends through the shutdown
          // below, the empty result does not decode as a Proof, and proof_seen stays unset.
          const auto second = msg::decode_agent_message(read_frame(daemon));
          if (second && std::holds_alternative<msg::Proof>(*second)) proof_seen = std::get<msg::Proof>(*second);
          if (c.script == Script::ChallengeThenAccept) {
            write_frame(daemon, msg::Accepted{token});
          } else {
            write_frame(daemon, msg::Exit{});
          }
          break;
        }
        case Script::AcceptAtOnce: write_frame(daemon, msg::Accepted{token}); break;
        // A valid message that is neither a challenge nor an acceptance gives the same outcome as
        // Exit after the proof.
        case Script::OtherReply: write_frame(daemon, msg::UsageQuery{}); break;
        // The hello has already been read in full, so the close reaches the child as a plain end
        // of stream.
        case Script::Close: break;
      }
      ::close(daemon);
    });
    std::optional<LaunchCapability> capability;
    if (c.has_capability) capability = sample_capability();
    const auto r = kova_rt::testing::run(*rt, child_handshake(link, hello, capability));
    ::shutdown(link.socket().native_handle(), SHUT_RDWR);  // a child that gave up leaves the script waiting
    // The join must come before proof_seen is looked at, since the script thread writes it without
    // a lock.
    script.join();
    if (std::string(c.outcome).empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, token);
      // Admission alone raises the frame limit; each failed handshake below must leave it at the
      // smaller value.
      EXPECT_EQ(link.max_frame_length(), codec::kMaxFrameAfterAuth);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.outcome);
      EXPECT_EQ(link.max_frame_length(), codec::kMaxFrameBeforeAuth);
    }
    if (c.script == Script::ChallengeThenAccept && c.has_capability) {
      ASSERT_TRUE(proof_seen);
      // The proof must cover the kind and pid announced in the hello, here Worker and 4321,
      // together with the nonce from the challenge.
      EXPECT_EQ(proof_seen->proof, expected_proof(sample_capability(), sample_nonce(), msg::ChildKind::Worker, 4321));
    }
  }
}

}  // namespace
}  // namespace kova_host::ipc::auth
