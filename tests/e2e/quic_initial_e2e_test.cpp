// Client Initials made by hand against the running daemon: what another QUIC
// client could send that ours never does.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "kova_test/quic_initial.hpp"

namespace {

using namespace kova_e2e;
namespace qi = kova_test::quic_initial;

// After the retry round the daemon answers each ClientHello: with its
// ServerHello when the transport parameters come under the codepoint of
// the packet's version and the client offers our application protocol, else
// with a close at the Initial level that the client reads (0x16d,
// missing_extension, when they are absent; 0x08 when they do not decode or
// hold a parameter twice; 0x178, no_application_protocol, without ALPN or
// with none of ours). A version it does not offer, version 2's draft among
// them, is answered with version negotiation before any retry. It keeps
// running, and a viewer then gets its session.
TEST(QuicInitialE2e, HandMadeInitialsGetTheAnswersAPeerExpectsAndTheHostServesOn) {
  NEED(kHostd, kAgent, kViewer);
  HostFiles f;
  f.with_agent();
  Process hostd(f.hostd_args(), {{"KOVA_HOST_DEV_PASSWORD", kPassword}});
  ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
  const auto host = dev_host(hostd.output());
  ASSERT_TRUE(host);

  constexpr std::uint64_t kMissing = 0x16d, kParamError = 0x08, kUnsupportedExtension = 0x16e, kNoProtocol = 0x178;
  const std::vector<std::uint32_t> offered = {qi::kV1, 0xff00001d, 0xff00001e, 0xff00001f, 0xff000020};
  enum class Body : std::uint8_t { Valid, Cut, Twice };  // Twice: one parameter in them twice
  struct Row {
    const char* name;
    std::uint32_t version;
    std::vector<std::uint16_t> params;   // the codepoints the parameters come under
    Body body;
    std::optional<std::uint64_t> close;  // none: the ServerHello, or version negotiation
    const char* alpn = "kova/1";         // the one protocol offered; none when empty
    bool negotiation = false;
  };
  const Row rows[] = {
      {"v1 with 0x39", qi::kV1, {qi::kParamsExt}, Body::Valid, std::nullopt},
      {"v1 without parameters", qi::kV1, {}, Body::Valid, kMissing},
      {"v1 with only 0xffa5", qi::kV1, {qi::kDraftParamsExt}, Body::Valid, kMissing},
      {"draft-29 with 0xffa5", qi::kDraft29, {qi::kDraftParamsExt}, Body::Valid, std::nullopt},
      {"draft-32 with 0xffa5", qi::kDraft32, {qi::kDraftParamsExt}, Body::Valid, std::nullopt},
      {"draft-29 with only 0x39", qi::kDraft29, {qi::kParamsExt}, Body::Valid, kMissing},
      {"draft-32 without parameters", qi::kDraft32, {}, Body::Valid, kMissing},
      {"v1 with a cut 0x39", qi::kV1, {qi::kParamsExt}, Body::Cut, kParamError},
      {"draft-29 with a cut 0xffa5", qi::kDraft29, {qi::kDraftParamsExt}, Body::Cut, kParamError},
      {"v1 with 0x39 twice", qi::kV1, {qi::kParamsExt, qi::kParamsExt}, Body::Valid, kUnsupportedExtension},
      {"v1 with a parameter twice", qi::kV1, {qi::kParamsExt}, Body::Twice, kParamError},
      {"draft-29 with a parameter twice", qi::kDraft29, {qi::kDraftParamsExt}, Body::Twice, kParamError},
      {"v1 without ALPN", qi::kV1, {qi::kParamsExt}, Body::Valid, kNoProtocol, ""},
      {"v1 with ALPN h3 only", qi::kV1, {qi::kParamsExt}, Body::Valid, kNoProtocol, "h3"},
      {"v2 draft", qi::kV2Draft, {qi::kParamsExt}, Body::Valid, std::nullopt, "kova/1", true},
  };
  std::uint8_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qi::Client c;
    c.version = row.version;
    c.dcid = qi::Bytes(8, ++n);
    c.scid = qi::Bytes(8, static_cast<std::uint8_t>(0x80 | n));
    auto exts = qi::tls_extensions(row.alpn);
    for (const std::uint16_t ext : row.params) {
      qi::Bytes body = qi::transport_params(c.scid);
      if (row.body == Body::Cut) body.pop_back();
      if (row.body == Body::Twice) {
        const qi::Bytes again = qi::transport_param(0x04, 1 << 20);  // initial_max_data a second time
        body.insert(body.end(), again.begin(), again.end());
      }
      exts.push_back({ext, body});
    }
    const qi::Exchange x = qi::exchange(host->port, c, qi::client_hello(exts), true);
    EXPECT_EQ(x.retried, !row.negotiation) << hostd.output();
    EXPECT_EQ(x.reply.versions, row.negotiation ? offered : std::vector<std::uint32_t>{});
    EXPECT_EQ(x.reply.opened, !row.negotiation);
    EXPECT_EQ(x.reply.close, row.close);
    EXPECT_EQ(x.reply.crypto, !row.close && !row.negotiation);
    ASSERT_FALSE(hostd.wait_exit(std::chrono::milliseconds(50)).has_value()) << hostd.output();
  }

  const auto v = f.viewer(*host, kPassword);
  EXPECT_EQ(v.code, 0) << v.out << hostd.output();
  EXPECT_NE(v.out.find("session=ready"), std::string::npos) << v.out;
  expect_orderly_stop(hostd);
}

}  // namespace
