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
// the packet's version, else with a close at the Initial level that the
// client reads (0x16d, missing_extension, when they are absent; 0x08 when
// they do not decode). It keeps running, and a viewer then gets its session.
TEST(QuicInitialE2e, ClientHellosWithoutTransportParametersAreClosedAndTheHostServesOn) {
  NEED(kHostd, kAgent, kViewer);
  HostFiles f;
  f.with_agent();
  Process hostd(f.hostd_args(), {{"KOVA_HOST_DEV_PASSWORD", kPassword}});
  ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
  const auto host = dev_host(hostd.output());
  ASSERT_TRUE(host);

  constexpr std::uint64_t kMissing = 0x16d, kParamError = 0x08, kUnsupportedExtension = 0x16e;
  struct Row {
    const char* name;
    std::uint32_t version;
    std::vector<std::uint16_t> params;  // the codepoints the parameters come under
    bool cut;                           // their last byte cut off
    std::optional<std::uint64_t> close;  // none: the ServerHello
  };
  const Row rows[] = {
      {"v1 with 0x39", qi::kV1, {qi::kParamsExt}, false, std::nullopt},
      {"v1 without parameters", qi::kV1, {}, false, kMissing},
      {"v1 with only 0xffa5", qi::kV1, {qi::kDraftParamsExt}, false, kMissing},
      {"draft-29 with 0xffa5", qi::kDraft29, {qi::kDraftParamsExt}, false, std::nullopt},
      {"draft-32 with 0xffa5", qi::kDraft32, {qi::kDraftParamsExt}, false, std::nullopt},
      {"draft-29 with only 0x39", qi::kDraft29, {qi::kParamsExt}, false, kMissing},
      {"draft-32 without parameters", qi::kDraft32, {}, false, kMissing},
      {"v1 with a cut 0x39", qi::kV1, {qi::kParamsExt}, true, kParamError},
      {"draft-29 with a cut 0xffa5", qi::kDraft29, {qi::kDraftParamsExt}, true, kParamError},
      {"v1 with 0x39 twice", qi::kV1, {qi::kParamsExt, qi::kParamsExt}, false, kUnsupportedExtension},
  };
  std::uint8_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qi::Client c;
    c.version = row.version;
    c.dcid = qi::Bytes(8, ++n);
    c.scid = qi::Bytes(8, static_cast<std::uint8_t>(0x80 | n));
    auto exts = qi::tls_extensions("kova/1");
    for (const std::uint16_t ext : row.params) {
      qi::Bytes body = qi::transport_params(c.scid);
      if (row.cut) body.pop_back();
      exts.push_back({ext, body});
    }
    const qi::Exchange x = qi::exchange(host->port, c, qi::client_hello(exts), true);
    EXPECT_TRUE(x.retried) << hostd.output();
    EXPECT_TRUE(x.reply.opened);
    EXPECT_EQ(x.reply.close, row.close);
    EXPECT_EQ(x.reply.crypto, !row.close.has_value());
    ASSERT_FALSE(hostd.wait_exit(std::chrono::milliseconds(50)).has_value()) << hostd.output();
  }

  const auto v = f.viewer(*host, kPassword);
  EXPECT_EQ(v.code, 0) << v.out << hostd.output();
  EXPECT_NE(v.out.find("session=ready"), std::string::npos) << v.out;
  expect_orderly_stop(hostd);
}

}  // namespace
