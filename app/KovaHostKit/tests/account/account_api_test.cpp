/*
 * Exercises AccountAPI against a fake account server running in the test. Most tests follow one
 * pattern: script an answer or use the server's own, wait for the coroutine with QCoro::waitFor,
 * then check both the result and the requests the server recorded. They cover request format,
 * error mapping, date forms, path escaping, redirects, address rules and TLS. The request counts
 * matter as much as the results, since they show when a call was rejected before anything was
 * sent.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "account_test_support.hpp"
#include "kova_host_kit/account/account_api.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_test/fake_account_server.hpp"

namespace kova_host_kit::account {
namespace {

using kova_test::AccountServerReply;
using kova_test::FakeAccountServer;
using Action = AccountServerReply::Action;

// Each test gets its own server, so recorded requests and scripted answers do not carry over
// between tests.
class AccountApiTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::test_app(); }

  // An empty base means the fixture's server. The idle limit is a parameter so that a test of a
  // silent server need not wait the full five seconds.
  std::shared_ptr<AccountAPI> client(std::string base = {}, std::chrono::milliseconds idle = std::chrono::seconds(5)) {
    AccountAPIOptions options;
    options.idle_timeout = idle;
    // Five languages on purpose: the header check expects only the first three to be sent.
    options.preferred_languages = [] { return std::vector<std::string>{"de-CH", "de", "en", "fr", "it"}; };
    auto api = AccountAPI::create(base.empty() ? server.base_url() : base, options);
    EXPECT_TRUE(api);
    return api;
  }

  FakeAccountServer server;
};

// Walks through one session from sign-in to sign-out and then compares the recorded requests, in
// order, with a table. Each call uses tokens from an earlier reply, so a failed step ends the test
// at its ASSERT.
TEST_F(AccountApiTest, EveryOperationSendsItsMethodPathHeadersAndTokensInTheirPlaces) {
  server.set_hosts({{"h1", "One"}, {"h2", "Two"}});
  auto api = client();
  auto signed_in = QCoro::waitFor(api->sign_in({"idtok", std::nullopt, "raw-nonce"}));
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->account.hosts.size(), 2u);
  auto refreshed = QCoro::waitFor(api->refresh(signed_in->session.refresh_token));
  ASSERT_TRUE(refreshed);
  // A refresh must hand out a new refresh token; the later calls use the refreshed session.
  EXPECT_NE(refreshed->session.refresh_token, signed_in->session.refresh_token);
  auto info = QCoro::waitFor(api->account(refreshed->session.access_token));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, "acct-1");
  EXPECT_TRUE(QCoro::waitFor(api->remove_host(refreshed->session.access_token, "h1")));
  EXPECT_TRUE(QCoro::waitFor(api->sign_out(refreshed->session.refresh_token)));
  // Sign-out has to end the session on the server, not just succeed for the client.
  EXPECT_TRUE(server.valid_refresh_tokens().empty());

  const auto requests = server.requests();
  struct Expected {
    const char* method;
    const char* target;
    // Whether an Authorization header is expected. The sign-in, refresh and sign-out calls must go
    // without one.
    bool bearer;
  };
  const Expected expected[] = {{"POST", "/v1/auth/apple", false},
                               {"POST", "/v1/auth/refresh", false},
                               {"GET", "/v1/account", true},
                               {"DELETE", "/v1/account/hosts/h1", true},
                               {"POST", "/v1/auth/signout", false}};
  // Fatal, because the loop below indexes expected by the request number.
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(r.method, expected[i].method);
    EXPECT_EQ(r.target, expected[i].target);
    EXPECT_EQ(r.has("authorization"), expected[i].bearer);
    // Only the POST requests carry a body type; GET and DELETE must not send the header.
    EXPECT_EQ(r.has("content-type"), r.method == "POST");
    if (r.method == "POST") {
      EXPECT_EQ(r.headers.at("content-type"), "application/json");
    }
    EXPECT_EQ(r.headers.at("accept"), "application/json");
    EXPECT_EQ(r.headers.at("accept-language"), "de-CH, de, en");
  }
  // An exact string comparison, so the field order counts too. The absent second sign-in value
  // must leave no field behind.
  EXPECT_EQ(requests[0].body, R"({"identityToken":"idtok","nonce":"raw-nonce","client":"host"})");
  EXPECT_EQ(requests[2].headers.at("authorization"), "Bearer " + refreshed->session.access_token);
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

// Feeds one operation a series of answers and checks the error each one becomes. 401 and 429 have
// their own errors whatever the body says; other failure statuses keep the number, plus the code
// if the body holds one as a string.
TEST_F(AccountApiTest, AnswersMapToResultsAndErrors) {
  const std::string account_ok = R"({"id":"a","hosts":[{"deviceKeyHash":"h","name":"n"}]})";
  struct Case {
    const char* name;
    AccountServerReply reply;
    std::optional<AccountAPIError> error;  // none: success
  };
  const std::vector<Case> cases = {
      {"200", {200, account_ok}, std::nullopt},
      {"401 with a body", {401, R"({"error":{"code":"x"}})"}, AccountAPIError::unauthorized()},
      {"429 with a body", {429, R"({"error":{"code":"slow"}})"}, AccountAPIError::rate_limited()},
      {"500 with a code", {500, R"({"error":{"code":"x"}})"}, AccountAPIError::server(500, "x")},
      {"403 not JSON", {403, "<html>denied</html>"}, AccountAPIError::server(403, std::nullopt)},
      {"404 empty error", {404, R"({"error":{}})"}, AccountAPIError::server(404, std::nullopt)},
      {"400 numeric code", {400, R"({"error":{"code":7}})"}, AccountAPIError::server(400, std::nullopt)},
      {"200 not JSON", {200, "{"}, AccountAPIError::invalid_response()},
      {"200 date alone", {200, R"({"id":"a","hosts":[{"deviceKeyHash":"h","name":"n","addedAt":"2024-05-01"}]})"},
       AccountAPIError::invalid_response()},
      {"204 empty", {204, ""}, AccountAPIError::invalid_response()},
      {"garbled answer", {0, "", {}, Action::Garbage}, AccountAPIError::invalid_response()},
      {"closed unanswered", {0, "", {}, Action::CloseWithoutAnswer}, AccountAPIError::network()},
  };
  auto api = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted anew on each pass, just before the call that is to receive it.
    server.script("GET", "/v1/account", c.reply);
    const auto result = QCoro::waitFor(api->account("token"));
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->hosts.at(0).device_key_hash, "h");
    }
  }
  // a server that accepts and never answers: the idle limit ends the wait
  auto impatient = client({}, std::chrono::milliseconds(300));
  server.script("GET", "/v1/account", {0, "", {}, Action::Stall});
  EXPECT_EQ(QCoro::waitFor(impatient->account("token")).error(), AccountAPIError::network());
}

// Separates operations that may succeed with an empty body from those that need content, then
// checks the accepted date forms.
TEST_F(AccountApiTest, EmptySuccessAnswersAndRefreshAnswersWithoutAccount) {
  auto api = client();
  server.script("POST", "/v1/auth/signout", {204, ""});
  EXPECT_TRUE(QCoro::waitFor(api->sign_out("r")));
  server.script("DELETE", "/v1/account/hosts/h", {204, ""});
  EXPECT_TRUE(QCoro::waitFor(api->remove_host("a", "h")));
  // The session is complete, but the account is missing, and refresh requires both.
  server.script("POST", "/v1/auth/refresh",
                {200, R"({"session":{"accessToken":"a","accessExpiresAt":1,"refreshToken":"r"}})"});
  EXPECT_EQ(QCoro::waitFor(api->refresh("r")).error(), AccountAPIError::invalid_response());
  // every date form of the service decodes to the same instant (to the second)
  for (const char* form : {"seconds", "millis", "iso", "iso-fraction"}) {
    SCOPED_TRACE(form);
    server.set_access_lifetime(std::chrono::hours(1), form);
    auto reply = QCoro::waitFor(api->sign_in({"t", "c", "n"}));
    ASSERT_TRUE(reply);
    const auto left = reply->session.access_expires_at - std::chrono::system_clock::now();
    // The lifetime is one hour; the window of 58 to 61 minutes leaves room for rounding to seconds
    // and for the time the test takes.
    EXPECT_GT(left, std::chrono::minutes(58));
    EXPECT_LT(left, std::chrono::minutes(61));
  }
}

// A key hash is data, not a path: whatever it contains must stay within the last segment of the
// URL.
TEST_F(AccountApiTest, DeviceKeyHashTravelsAsOnePathSegment) {
  auto api = client();
  const auto session = QCoro::waitFor(api->sign_in({"t", std::nullopt, "n"}));
  ASSERT_TRUE(session);
  EXPECT_TRUE(QCoro::waitFor(api->remove_host(session->session.access_token, "x/../../v1/auth?y#z %")));
  // Slashes become %2F and even the dots become %2E, so no ".." is left for a URL library or
  // server to resolve. The ?, #, space and % are escaped as well.
  EXPECT_EQ(server.requests().back().target, "/v1/account/hosts/x%2F%2E%2E%2F%2E%2E%2Fv1%2Fauth%3Fy%23z%20%25");
  // Taken before the invalid calls; the equal count at the end proves that none of them reached
  // the server.
  const auto before = server.requests().size();
  // An empty hash would leave no segment at all, and "." or ".." have a special meaning in paths,
  // so these are refused instead of sent.
  for (const char* hash : {"", ".", ".."}) {
    EXPECT_EQ(QCoro::waitFor(api->remove_host("a", hash)).error(), AccountAPIError::invalid_response()) << hash;
  }
  // nor does an access token that would end the Authorization line early
  EXPECT_EQ(QCoro::waitFor(api->account("tok\r\nX-Injected: 1")).error(), AccountAPIError::invalid_response());
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(AccountApiTest, BasePathAndRedirectsStayWithTheService) {
  // The base ends in a slash, yet the expected target has a single one: /api/v1/account.
  auto api = client(server.base_url() + "/api/");
  // A redirect within the same origin is followed, and the query and the access token must arrive
  // at the new target.
  server.script("GET", "/api/v1/account", {307, "", {}, Action::Answer, {{"Location", "/api/v1/moved?x=1"}}});
  server.script("GET", "/api/v1/moved", {200, R"({"id":"moved"})"});
  auto info = QCoro::waitFor(api->account("tok"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->id, "moved");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/api/v1/moved?x=1");
  EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer tok");

  // another origin is not followed: the redirect is the answer
  server.script("GET", "/api/v1/account",
                {302, "", {}, Action::Answer, {{"Location", "http://localhost:" + std::to_string(server.port()) + "/x"}}});
  EXPECT_EQ(QCoro::waitFor(api->account("tok")).error(), AccountAPIError::server(302, std::nullopt));
  // Two requests from the followed redirect plus this one: the second Location was never fetched.
  EXPECT_EQ(server.requests().size(), 3u);
}

// Checks which base addresses are accepted, how the language header is built, and what an
// unreachable server yields.
TEST_F(AccountApiTest, AddressesAndNoServer) {
  EXPECT_FALSE(AccountAPI::create("http://example.com"));  // clear text only on loopback
  EXPECT_FALSE(AccountAPI::create("https://user@example.com"));
  EXPECT_FALSE(AccountAPI::create("ftp://example.com"));
  // Above 65535, the highest port number.
  EXPECT_FALSE(AccountAPI::create("https://example.com:99999"));
  EXPECT_TRUE(AccountAPI::create("https://[::1]:8443/base"));
  EXPECT_TRUE(AccountAPI::create(AccountAPI::default_base_url()));
  EXPECT_EQ(AccountAPI::accept_language({}), "");
  // The entry with a line break is dropped before the limit of three applies, so "it" still gets
  // in.
  EXPECT_EQ(AccountAPI::accept_language({"en\r\nX: y", "de", "fr", "it"}), "de, fr, it");

  // a port nobody listens on
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. Closing the acceptor leaves a number on which
  // connections should be refused.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  auto api = client("http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(QCoro::waitFor(api->sign_in({"t", std::nullopt, "n"})).error(), AccountAPIError::network());
  EXPECT_EQ(QCoro::waitFor(api->sign_out("r")).error(), AccountAPIError::network());
}

}  // namespace
}  // namespace kova_host_kit::account

namespace kova_host_kit::account {
namespace {

// Runs the same client over HTTPS with a certificate from the test's own authority, once with that
// authority as a root and once without.
TEST(AccountApiTls, TalksHttpsThroughTheHostTlsStackAndChecksTheServer) {
  testing::test_app();
  kova_test::FakeAccountServer server(/*tls=*/true);
  auto roots = std::make_shared<kova_net::tls::RootStore>();
  const auto ca = server.ca_der();
  // Fatal, since without this root the trusting client could not connect and the checks after it
  // would mean nothing.
  ASSERT_TRUE(roots->add_der(kova_trust::crypto::ByteView(ca.data(), ca.size())));
  AccountAPIOptions trusting;
  trusting.roots = roots;
  trusting.idle_timeout = std::chrono::seconds(5);
  auto api = AccountAPI::create(server.base_url(), trusting);
  ASSERT_TRUE(api);
  auto reply = QCoro::waitFor(api->sign_in({"t", std::nullopt, "n"}));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(QCoro::waitFor(api->account(reply->session.access_token)));
  EXPECT_EQ(server.violations(), std::vector<std::string>{});

  // the web anchors do not know the test CA: the transfer fails
  auto strict = AccountAPI::create(server.base_url());
  EXPECT_EQ(QCoro::waitFor(strict->sign_in({"t", std::nullopt, "n"})).error(), AccountAPIError::network());
  // The two requests are the trusting client's sign-in and account calls. The strict client gave
  // up before sending its own, so the nonce and token data never left it.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace kova_host_kit::account
