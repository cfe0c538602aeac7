/*
 * Checks the LAN responder without a network, at three levels. Most tests pass encoded probes and
 * explicit times straight to LanResponder::on_datagram and decode what comes back, so rate
 * limiting is tested without waiting. A table drives choose_lan_address alone, and the last test
 * runs the whole task over a fake socket and the test runtime's clock. The fixture keeps one
 * responder per test, so successive ask() calls share its rate window; tests that need an
 * untouched window build a responder of their own.
 */
#include "kova_net/lan/lan_responder.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_udp_io.hpp"
#include "kova/lan/v1/lan.kova.hpp"
#include "kova_rt/test_runtime.hpp"
#include "kova_trust/crypto/digests.hpp"
#include "lan/lan_test_source.hpp"

namespace kova_net::lan {
namespace {

using kova::lan::v1::LanProbe;
using kova::lan::v1::LanReply;
using testing::TestLanSource;
using namespace std::chrono_literals;

const SocketAddr kProber = SocketAddr::v4(192, 168, 1, 50, 50000);
const std::string kNonce = "0123456789abcdef";

// The default port equals TestLanSource's QUIC port. Tests that must tell a candidate's own port
// from the QUIC port pass a different one.
IceCandidate host(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port = 4433) {
  return IceCandidate::new_local(CandidateKind::Host, SocketAddr::v4(a, b, c, d, port), 0);
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The defaults make a probe that is answered; a test overrides one argument to spoil one field. An
// empty `want` addresses no particular device.
std::string probe(std::string magic = std::string(kLanMagic), std::string nonce = kNonce, std::string want = {}) {
  LanProbe p;
  p.set_magic(std::move(magic));
  p.set_nonce(std::move(nonce));
  p.set_want_device_id(std::move(want));
  return p.encode(kova_wire::Profile::Strict);
}

// A valid probe grown to `total` bytes by an unknown bytes field 15.
std::string padded_probe(std::size_t total) {
  // The 3 bytes taken off are the tag and the two length bytes. The tag is 15 << 3 | 2 = 0x7A. The
  // length is a varint, low seven bits first with the continuation bit set: a payload of 1150
  // gives 0xFE (126 | 0x80) and 0x08, since 8 * 128 + 126 = 1150. Two bytes reach up to 16383.
  std::string p = probe();
  // tag 0x7A, then a two-byte length; the payload fills the rest.
  const std::size_t payload = total - p.size() - 3;
  p += '\x7A';
  p += static_cast<char>(0x80 | (payload & 0x7F));
  p += static_cast<char>(payload >> 7);
  p.append(payload, 'x');
  return p;
}

class LanResponderTest : public ::testing::Test {
 protected:
  LanResponderTest() { src.host = {host(192, 168, 1, 7), host(10, 0, 0, 3)}; }

  // Sends through the fixture's own responder, so each valid probe counts towards its window.
  // Silence comes back as nullopt.
  std::optional<LanReply> ask(const std::string& datagram, Instant now, const SocketAddr& from = kProber) {
    auto out = responder.on_datagram(now, from, bytes_of(datagram), src);
    if (!out) return std::nullopt;
    auto r = LanReply::decode(*out, kova_wire::Profile::Strict);
    EXPECT_TRUE(r.has_value());
    return *r;
  }

  TestLanSource src;
  // Start of the responder's first window; the tests give their times as offsets from it.
  Instant t0 = Instant{} + 100s;
  LanResponder responder{t0};
};

TEST_F(LanResponderTest, ProbeChecks) {
  // Same length and same prefix as the real magic, so only a comparison of the whole string
  // refuses it.
  std::string bad_magic(kLanMagic);
  bad_magic.back() = '2';
  struct Case {
    const char* name;
    std::string datagram;
    bool answered;
  } cases[] = {
      {"valid", probe(), true},
      {"magic differs in its last byte", probe(bad_magic), false},
      {"magic missing", probe(""), false},
      {"nonce of 15 bytes", probe(std::string(kLanMagic), kNonce.substr(1)), false},
      {"nonce of 17 bytes", probe(std::string(kLanMagic), kNonce + "x"), false},
      {"want names this device", probe(std::string(kLanMagic), kNonce, "123456789"), true},
      {"want names another device", probe(std::string(kLanMagic), kNonce, "987654321"), false},
      {"want of 33 bytes", probe(std::string(kLanMagic), kNonce, std::string(33, '1')), false},
      {"want not UTF-8", probe(std::string(kLanMagic), kNonce, "\xC3"), false},
      {"truncated encoding", probe().substr(0, 12), false},
      {"not protobuf at all", std::string("\xFF\xFF\xFF\xFF", 4), false},
      {"1200 bytes with an unknown field", padded_probe(1200), true},
      {"1201 bytes with an unknown field", padded_probe(1201), false},
  };
  // Guards the padding arithmetic: if the helper missed its size, the 1200 and 1201 rows would no
  // longer sit on either side of the limit.
  ASSERT_EQ(padded_probe(1201).size(), 1201u);
  for (const auto& c : cases) {
    // Each case gets a fresh window so the rate limit stays out of the way.
    LanResponder fresh(t0);
    auto out = fresh.on_datagram(t0, kProber, bytes_of(c.datagram), src);
    EXPECT_EQ(out.has_value(), c.answered) << c.name;
  }
}

TEST_F(LanResponderTest, NoDeviceIdNoAnswer) {
  // With no id there is nothing to answer as, even for a probe that names no device.
  src.id.reset();
  EXPECT_FALSE(ask(probe(), t0));
}

TEST_F(LanResponderTest, ReplyCarriesIdentityAddressAndValidSignature) {
  auto r = ask(probe(), t0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->magic(), kLanMagic);
  EXPECT_EQ(r->nonce(), kNonce);
  EXPECT_EQ(r->device_id(), "123456789");
  // The reply carries the fingerprint as raw bytes, unlike the mDNS record, which has it in
  // base32.
  const auto fp = kova_trust::crypto::key_fingerprint(src.key.spki());
  EXPECT_EQ(r->fingerprint(), std::string(fp.begin(), fp.end()));
  EXPECT_EQ(r->name(), "Studio");
  EXPECT_EQ(r->address(), "192.168.1.7:4433");
  EXPECT_FALSE(r->reserved_flag());
  EXPECT_TRUE(r->reserved_bytes().empty());

  // The signed message, built by hand: nonce, then fields 3 to 6.
  std::string fields;
  // Encodes a length-delimited protobuf field by hand: field 3 gets tag 3 << 3 | 2 = 0x1A, field 6
  // gets 0x32. Tag and length take one byte each, which holds for values under 128 bytes such as
  // these.
  auto field = [&](int number, const std::string& v) {
    fields += static_cast<char>(number << 3 | 2);
    fields += static_cast<char>(v.size());
    fields += v;
  };
  field(3, r->device_id());
  field(4, r->fingerprint());
  field(5, r->name());
  field(6, r->address());
  // The signature covers label, one zero byte and message, the same layout TestSigner::sign puts
  // together from its context and message.
  const std::string signed_bytes = std::string(kLanSignLabel) + '\0' + kNonce + fields;
  ASSERT_EQ(r->signature().size(), 64u);
  EXPECT_TRUE(kova_trust::crypto::p256_verify(src.key.point(), kova_trust::crypto::as_bytes(signed_bytes),
                                              kova_trust::crypto::as_bytes(r->signature())));
  // lan_signed_message gives the message without label and zero byte, because the signer adds
  // those. A verifier has to add them too.
  EXPECT_EQ(lan_signed_message(*r), kNonce + fields);
}

TEST_F(LanResponderTest, SigningFailureStillAnswersUnsigned) {
  // Makes TestSigner::sign return an error. The reply must still go out with its other fields,
  // only with an empty signature.
  src.key.fail = true;
  auto r = ask(probe(), t0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->signature().empty());
  EXPECT_EQ(r->device_id(), "123456789");
}

TEST_F(LanResponderTest, FiftyAnswersPerWindow) {
  // Fifty answers between t0 and t0 + 490 ms use up the window that began at t0.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(ask(probe(), t0 + i * 10ms)) << i;
  EXPECT_FALSE(ask(probe(), t0 + 900ms)) << "51st within the second";
  EXPECT_FALSE(ask(probe(), t0 + 999ms));
  // 1.5 s after the window started: answered, and a new window begins there.
  EXPECT_TRUE(ask(probe(), t0 + 1500ms));
  // The answer at 1500 ms was the first of the new window, so 49 more fill it.
  for (int i = 1; i < 50; ++i) ASSERT_TRUE(ask(probe(), t0 + 1500ms + i * 1ms)) << i;
  EXPECT_FALSE(ask(probe(), t0 + 2400ms));
  // Exactly 1 s after the window began at 1500 ms a new one opens, so the boundary itself counts
  // as outside the old window. The probe at 2400 ms was only 900 ms in.
  EXPECT_TRUE(ask(probe(), t0 + 2500ms));
}

TEST_F(LanResponderTest, ProbesWithoutAnAddressStillUseTheWindow) {
  src.host.clear();
  // These probes are valid but no host or mapped address can be offered. They go unanswered and
  // still count, so the 50 use up the window.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(ask(probe(), t0));
  src.host = {host(192, 168, 1, 7)};
  EXPECT_FALSE(ask(probe(), t0 + 10ms)) << "the window is used up";
  // Invalid probes do not count.
  LanResponder fresh(t0);
  // Sixty is more than a window holds: if probes with a wrong magic were counted, the valid one
  // after them would be refused.
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(fresh.on_datagram(t0, kProber, bytes_of(probe("x")), src));
  EXPECT_TRUE(fresh.on_datagram(t0, kProber, bytes_of(probe()), src));
}

TEST(LanAddressChoice, Table) {
  const std::vector<IceCandidate> hosts = {host(192, 168, 1, 7, 1), host(10, 0, 0, 3, 2)};
  // The mapped address comes second, after a same-subnet host and before the first host, and keeps
  // its own port 61000.
  const auto mapped = IceCandidate::new_local(CandidateKind::Mapped, SocketAddr::v4(203, 0, 113, 9, 61000), 0);
  const auto v6 = IceCandidate::new_local(
      CandidateKind::Host, SocketAddr{.ip = *IpAddr::parse("2001:db8::7"), .port = 4433}, 0);
  struct Case {
    const char* name;
    SocketAddr prober;
    std::vector<IceCandidate> host;
    std::optional<IceCandidate> mapped;
    std::optional<std::string> expected;
  } cases[] = {
      {"same /24 takes that host with the QUIC port", SocketAddr::v4(192, 168, 1, 50, 9), hosts, mapped,
       "192.168.1.7:4433"},
      {"10/8 prober on the second host's /24", SocketAddr::v4(10, 0, 0, 200, 9), hosts, std::nullopt, "10.0.0.3:4433"},
      {"other /24 takes the mapped address", SocketAddr::v4(192, 168, 2, 50, 9), hosts, mapped, "203.0.113.9:61000"},
      {"other /24 without mapping takes the first host", SocketAddr::v4(192, 168, 2, 50, 9), hosts, std::nullopt,
       "192.168.1.7:1"},
      {"172.16/12 matches", SocketAddr::v4(172, 31, 4, 2, 9), {host(172, 31, 4, 1, 3)}, mapped, "172.31.4.1:4433"},
      {"172.32 is not private", SocketAddr::v4(172, 32, 4, 2, 9), {host(172, 32, 4, 1, 3)}, std::nullopt,
       "172.32.4.1:3"},
      {"public host on the same /24 is not taken", SocketAddr::v4(192, 168, 1, 2, 9), {host(8, 8, 8, 8, 3)}, mapped,
       "203.0.113.9:61000"},
      {"public prober", SocketAddr::v4(8, 8, 4, 4, 9), hosts, std::nullopt, "192.168.1.7:1"},
      {"IPv6 first host in brackets", SocketAddr::v4(8, 8, 4, 4, 9), {v6}, std::nullopt, "[2001:db8::7]:4433"},
      {"no host candidates takes the mapped address", SocketAddr::v4(192, 168, 1, 50, 9), {}, mapped,
       "203.0.113.9:61000"},
      {"nothing at all", SocketAddr::v4(192, 168, 1, 50, 9), {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = choose_lan_address(c.prober, c.host, c.mapped, 4433);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->to_string(), *c.expected) << c.name;
    }
  }
}

TEST(LanResponderTask, AnswersPausesOnErrorsAndEndsWithTheEndpoint) {
  kova_rt::TestRuntime rt;
  auto src = std::make_shared<TestLanSource>();
  src->host = {host(192, 168, 1, 7)};
  auto io = std::make_shared<kova_net::testing::FakeUdpIo>(SocketAddr::v4(192, 168, 1, 7, kLanProbePort));
  // The task gets only a weak reference to the source, so it does not keep it alive; the end of
  // this test relies on that.
  auto task = rt.spawn(run_lan_responder(std::weak_ptr<const LanSource>(src), io, rt.clock()));
  rt.run_until_idle();

  io->arrive(kProber, bytes_of(probe()));
  rt.run_until_idle();
  auto sent = io->take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].peer, kProber);

  // A receive error: nothing is read for 10 ms.
  io->fail_next_recv(IoErrorKind::Other);
  io->arrive(kProber, bytes_of(probe()));
  rt.run_until_idle();
  EXPECT_TRUE(io->take_sent().empty());
  // Once the clock has moved 10 ms the queued probe is read and answered: the pause delays
  // datagrams and does not drop them.
  rt.advance(10ms);
  EXPECT_EQ(io->take_sent().size(), 1u);

  // A failed send is dropped and the task goes on.
  io->fail_next_send(IoErrorKind::WouldBlock);
  io->arrive(kProber, bytes_of(probe()));
  rt.run_until_idle();
  io->arrive(kProber, bytes_of(probe()));
  rt.run_until_idle();
  // Two probes, one answer: the reply whose send failed is not retried.
  EXPECT_EQ(io->take_sent().size(), 1u);

  // Drops the last strong reference. The task is waiting for a datagram and cannot notice yet; it
  // finds the source gone when the next probe wakes it, and ends without answering.
  src.reset();
  rt.run_until_idle();
  EXPECT_FALSE(task.is_finished());
  io->arrive(kProber, bytes_of(probe()));
  rt.run_until_idle();
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(io->take_sent().empty());
}

}  // namespace
}  // namespace kova_net::lan
