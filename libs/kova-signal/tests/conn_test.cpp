// Registration against the fake signalling server (OpenSSL on the other
// side). The server checks the proof with its own exporter value and
// transcript, so a wrong exporter, transcript or digest fails the test.
#include <thread>

#include <gtest/gtest.h>

#include "kova_signal/conn.hpp"
#include "kova_test/fake_signal_server.hpp"
#include "kova_test/rt.hpp"
#include "kova_trust/credentials/secret_store.hpp"
#include "test_identity.hpp"

namespace kova_signal {
namespace {

using Options = kova_test::FakeSignalOptions;
using Script = Options::Script;

using testing::identity;

pb::SignalFeatureVersion feature(std::int32_t id, std::uint32_t v) {
  pb::SignalFeatureVersion f;
  f.set_feature(id);
  f.set_version(v);
  return f;
}

// Holds the outcome of one connection attempt. Members are destroyed in reverse order, so a
// connection kept in result goes before the runtime it runs on; moving rt below result would break
// that.
struct Attempt {
  // Declared first: the connection's sockets belong to its executor.
  std::unique_ptr<kova_rt::Runtime> rt;
  ConnectResult result;
  std::vector<pb::SignalToClient> events;
};

// Runs one attempt to its end on a runtime of its own and returns what came of it. An empty url
// means the fake server's own address; the refusal tests pass another one.
Attempt attempt(const kova_test::FakeSignalServer& server, SignalClientConfig config = {},
                std::string url = {}, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  // The fake server's certificate comes from its own CA, so the client needs that root. A config
  // that already brings roots is left as it is.
  if (config.extra_roots.empty()) config.extra_roots.push_back(server.ca_der());
  // The receiver exists before the attempt starts, so messages published in the middle of the
  // handshake wait in the channel. They are read only after the attempt, which leaves room for 16.
  auto [tx, rx] = kova_rt::broadcast::channel<pb::SignalToClient>(16);
  SignalShared shared(url.empty() ? server.url() : url, std::move(config), identity(), tx);
  // The error is only a placeholder: run needs the runtime in place first, and its return value
  // then replaces this.
  Attempt out{kova_rt::testing::make_runtime(1), std::unexpected(SignalClientError::not_connected()), {}};
  out.result = kova_rt::testing::run(*out.rt, connect_with_timeout(shared, deadline));
  while (auto e = rx.try_recv()) out.events.push_back(std::move(*e));
  return out;
}

TEST(SignalConnect, RegistersOverEveryAcceptedTlsVersion) {
  struct Case {
    const char* name;
    int max_version;
    const char* negotiated;
  };
  // 0x0304 and 0x0303 are the protocol's own numbers for TLS 1.3 and 1.2. Comparing the negotiated
  // name as well shows that each case really ran over the version it is meant for.
  for (const Case c : {Case{"TLS 1.3", 0x0304, "TLSv1.3"}, Case{"TLS 1.2 with EMS", 0x0303, "TLSv1.2"}}) {
    Options o;
    o.max_version = c.max_version;
    o.server_info.set_keepalive_s(25);
    // The server supports feature 3 at version 2, the client offers version 1 and the server
    // grants 1. The grant exceeds neither side, so registration may succeed.
    o.server_info.add_features(feature(3, 2));
    o.registered_features = {feature(3, 1)};
    kova_test::FakeSignalServer server(o);
    SignalClientConfig config;
    config.features = {feature(3, 1)};
    // The outer spaces and the control byte must be gone from the Register message, while the
    // space inside the name stays.
    config.name = "  Studio\x01 Mac ";
    config.device_cert = "cert";
    auto a = attempt(server, config);
    ASSERT_TRUE(a.result) << c.name << ": " << a.result.error().message();
    const auto rec = server.record();
    EXPECT_TRUE(rec.proof_verified) << c.name;
    EXPECT_EQ(rec.negotiated_version, c.negotiated);
    EXPECT_EQ(a.result->server_info.keepalive_s(), 25u);
    EXPECT_EQ(a.result->registered.device_id(), "host-1");
    ASSERT_TRUE(rec.reg);
    EXPECT_EQ(rec.reg->name(), "Studio Mac");
    EXPECT_EQ(rec.reg->version(), "0.1.0");
    EXPECT_EQ(rec.reg->reg_kind(), 1);
    EXPECT_EQ(rec.reg->device_cert(), "cert");
    EXPECT_EQ(rec.reg->nonce().size(), 32u);
    // Encoding the parsed message again must give the very bytes the server received, so what goes
    // over the wire is exactly what encode_register produces.
    EXPECT_EQ(rec.register_bytes, encode_register(*rec.reg));
  }
}

TEST(SignalConnect, FreshNonceEveryAttempt) {
  kova_test::FakeSignalServer server;
  {
    auto a0 = attempt(server);
    const auto r = server.record();
    ASSERT_TRUE(a0.result) << a0.result.error().message() << " conns=" << r.connections << " reg=" << r.reg.has_value()
                           << " proof=" << r.proof_verified << " ver=" << r.negotiated_version;
  }
  // Taken as a copy before the second attempt, because the record is read again afterwards for the
  // newer Register.
  const auto first = server.record().reg->nonce();
  ASSERT_TRUE(attempt(server).result);
  EXPECT_NE(server.record().reg->nonce(), first);
}

TEST(SignalConnect, OfferBeforeChallengeReachesTheEvents) {
  Options o;
  pb::SignalToClient offer;
  offer.mutable_incoming_offer()->set_from("viewer");
  o.offer_before_challenge = offer;
  kova_test::FakeSignalServer server(o);
  auto a = attempt(server);
  ASSERT_TRUE(a.result);
  // Exactly one event: the offer is passed on, while the handshake's own messages are not
  // published.
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0].incoming_offer().from(), "viewer");
}

TEST(SignalConnect, FailuresAndTheirTexts) {
  pb::SignalError err;
  err.set_code(-4);
  err.set_detail("banned");
  err.set_retry_after_s(30);
  struct Case {
    const char* name;
    Options options;
    std::string text;
  };
  // Every scripted case carries the same error, but only the scripts that send an error make use
  // of it.
  const auto with = [&](Script s) {
    Options o;
    o.script = s;
    o.error = err;
    return o;
  };
  Options bad_features;
  bad_features.server_info.add_features(feature(3, 2));
  // Feature 3 is granted twice, and attempt's default config offers no features at all, so the
  // grant cannot be accepted.
  bad_features.registered_features = {feature(3, 1), feature(3, 1)};
  Options no_ems;
  // Held to TLS 1.2 because extended master secret is an extension of that version; TLS 1.3 does
  // not depend on it.
  no_ems.max_version = 0x0303;
  no_ems.disable_ems = true;
  Options wrong_cert;
  wrong_cert.wrong_certificate = true;
  // A 101 answer may only pick what the request offered, and ours offers
  // neither a subprotocol nor an extension.
  Options chose_protocol;
  chose_protocol.answer_protocol = "chat";
  Options chose_extension;
  chose_extension.answer_extensions = "permessage-deflate";
  // Code 6 marks failures the client finds itself, while -4 is the server's own code passed
  // through. An error sent in place of ServerInfo therefore reads as a wrong first message, not as
  // "banned". A text frame, a close and a TCP drop all end in the same text, but an end inside TLS
  // has its own.
  const Case cases[] = {
      {"unoffered subprotocol", chose_protocol, "server error 6: server chose a subprotocol that was not offered"},
      {"unoffered extension", chose_extension, "server error 6: server chose an extension that was not offered"},
      {"challenge first", with(Script::ChallengeFirst), "server error 6: expected ServerInfo first"},
      {"error first", with(Script::ErrorFirst), "server error 6: expected ServerInfo first"},
      {"error on register", with(Script::ErrorOnRegister), "server error -4: banned"},
      {"empty reply", with(Script::EmptyReplyToRegister), "server error 6: empty reply"},
      {"registered for register", with(Script::RegisteredForRegister), "server error 6: expected Challenge"},
      {"error on prove", with(Script::ErrorOnProve), "server error -4: banned"},
      {"challenge for prove", with(Script::ChallengeForProve), "server error 6: expected Registered"},
      {"malformed frame", with(Script::MalformedFrame), "server error 6: malformed frame"},
      {"text frame", with(Script::TextFrame), "signal channel closed"},
      {"close", with(Script::CloseAfterHandshake), "signal channel closed"},
      {"tcp drop", with(Script::DropAfterHandshake), "signal channel closed"},
      {"drop in tls", with(Script::DropInTls), "server error 6: tls handshake eof"},
      {"bad features", bad_features, "unsupported by the server"},
      {"TLS 1.2 without EMS", no_ems, "server error 6: TLS 1.2 without extended master secret"},
  };
  for (const auto& c : cases) {
    kova_test::FakeSignalServer server(c.options);
    auto a = attempt(server);
    ASSERT_FALSE(a.result) << c.name;
    EXPECT_EQ(a.result.error().message(), c.text) << c.name;
  }
  // The server's retry hint is carried along.
  kova_test::FakeSignalServer server(with(Script::ErrorOnRegister));
  // The message text leaves the retry hint out, so the whole error value is compared to check the
  // 30 seconds.
  EXPECT_EQ(attempt(server).result.error(), SignalClientError::server(-4, "banned", 30));

  // A certificate for another name fails the TLS handshake.
  kova_test::FakeSignalServer other(wrong_cert);
  auto a = attempt(other);
  ASSERT_FALSE(a.result);
  EXPECT_EQ(a.result.error().code(), 6);
  // No Register arrived, so the client gave up before it sent any identity data.
  EXPECT_EQ(other.record().reg, std::nullopt);
}

TEST(SignalConnect, RefusedBeforeAnyNetworkActivity) {
  kova_test::FakeSignalServer server;
  // The first URL has the wrong scheme, the second has no host. Both must be refused while the URL
  // is parsed.
  for (const auto* url : {"ws://127.0.0.1:1/", "wss://"}) {
    auto a = attempt(server, {}, url);
    ASSERT_FALSE(a.result);
    EXPECT_EQ(a.result.error().message(), "server error 6: signal URL must be wss://host[:port]/path");
  }
  SignalClientConfig bad_name;
  bad_name.server_name = "bad name\r\nX: y";
  auto a = attempt(server, bad_name);
  EXPECT_EQ(a.result.error().message(), "server error 6: invalid dns name");
  // TCP only; no TLS step ran. The server counts the connection on its own
  // thread, possibly after the client has already given up.
  for (int i = 0; i < 2500 && server.record().connections == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Exactly one connection, from the bad server name; the two refused URLs never reached the
  // server.
  EXPECT_EQ(server.record().connections, 1u);
}

TEST(SignalConnect, SilentServerHitsTheDeadline) {
  Options o;
  o.script = Script::Silence;
  kova_test::FakeSignalServer server(o);
  // 300 ms replaces the 20 s default to keep the test short. The expiry must come back as a
  // timeout, not as a closed channel.
  auto a = attempt(server, {}, {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(a.result);
  EXPECT_EQ(a.result.error(), SignalClientError::timeout());
}

}  // namespace
}  // namespace kova_signal
