/*
 * Exercises browser sign-in from the random state and nonce up to a signed-in account model.
 * Tables cover the pure helpers. The flow tests run against a FakeAccountServer: the browser
 * object fetches the start page and hands back the redirect, whose state must match before the
 * token is accepted. The start URL carries the hash of the nonce and the final request the raw
 * nonce, so the service can tie the two together. The runner tests cover the way back from a real
 * browser, where send_auth_callback passes the callback URL through an inbox path to the run that
 * waits on it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <QtCore/QTimer>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "account_fakes.hpp"
#include "account_test_support.hpp"
#include "kova_host_kit/account/account_api.hpp"
#include "kova_host_kit/account/web_sign_in.hpp"
#include "kova_host_kit/account/browser_session_runner.hpp"
#include "kova_test/fake_account_server.hpp"

namespace kova_host_kit::account {
namespace {

using kova_test::FakeAccountServer;

// An empty text passes too, so callers that care about length check it separately.
bool only_from(std::string_view text, std::string_view alphabet) {
  return text.find_first_not_of(alphabet) == std::string_view::npos;
}

TEST(WebSignIn, RandomDrawsRejectTheUnevenRemainder) {
  for (std::size_t n : {0u, 1u, 32u}) EXPECT_EQ(random_string(n).size(), n);
  const auto state = random_string(kWebTokenLength);
  EXPECT_TRUE(only_from(state, kWebAlphabet)) << state;
  // 64 characters divide 2^64: the top bits pick the character directly
  std::vector<std::uint64_t> words = {0, ~std::uint64_t{0}};
  // Hands out the scripted words in order. at() throws when the generator draws more often than
  // the test planned, so a surplus draw can't go unnoticed.
  auto next = [&, i = std::size_t{0}]() mutable { return words.at(i++); };
  // With 64 characters the top six bits are the index: the all-zero word gives index 0 and the
  // all-ones word index 63, the two ends of the alphabet.
  EXPECT_EQ(random_string(2, kWebAlphabet, next), "0_");
  // 65 do not: a word in the short remainder (here 0) is drawn again
  words = {0, std::uint64_t{1} << 63};
  auto again = [&, i = std::size_t{0}]() mutable { return words.at(i++); };
  // 2^63 lies halfway through the 64-bit range, so it lands halfway through the alphabet: 2^63 *
  // 65 / 2^64 = 32.5, cut to index 32. Had the word 0 been accepted, the result would be the
  // character at index 0.
  EXPECT_EQ(random_string(1, kNativeNonceAlphabet, again), std::string(1, kNativeNonceAlphabet[32]));

  // Short requests are raised to 16 characters, while longer ones keep their length.
  EXPECT_EQ(make_nonce(8).size(), 16u);
  EXPECT_EQ(make_nonce(40).size(), 40u);
  EXPECT_TRUE(only_from(make_nonce(64), kNativeNonceAlphabet));
  // The standard SHA-256 test vector for abc, which also pins the output to lower-case hex.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(WebSignIn, StartUrlAppendsThePathAndTwoQueryItems) {
  const std::string hash = sha256_hex("nonce");
  EXPECT_EQ(start_url("https://account.example.com", "S-_1", hash),
            "https://account.example.com/v1/auth/apple/web/start?state=S-_1&nonce=" + hash);
  // The port and the base path are kept, and the slash that ends the base is not doubled where the
  // fixed path is joined on.
  EXPECT_EQ(start_url("https://account.example.com:8443/base/", "s", "n"),
            "https://account.example.com:8443/base/v1/auth/apple/web/start?state=s&nonce=n");
  const auto items = query_items(*start_url("https://a.example", "st", hash));
  EXPECT_EQ(items, (std::vector<QueryItem>{{"state", "st"}, {"nonce", hash}}));
  EXPECT_FALSE(start_url("not a url", "s", "n"));
}

TEST(WebSignIn, CallbackVerdicts) {
  using F = WebSignInFailure;
  struct Case {
    const char* url;
    std::expected<WebSignInResult, F> want;
  };
  const WebSignInResult ok{"tok", "c", "raw"};
  const WebSignInResult no_code{"tok", std::nullopt, "raw"};
  // The rules behind the rows: error=cancelled wins even over a good state and token, while
  // another error value is ignored. Of a repeated item the first counts. Names and the state
  // compare case-sensitively, after percent decoding, so G%6Fod matches Good and t%2Bk%20 yields
  // "t+k " with its trailing space. A broken escape fails the sign-in, a fragment is dropped, and
  // a missing code is still a success.
  const Case cases[] = {
      {"orvane-auth://cb?state=Good&id_token=tok&code=c", ok},
      {"orvane-auth://cb?state=Good&id_token=tok", no_code},
      {"orvane-auth://cb?state=good&id_token=tok", std::unexpected(F::Failed)},
      {"orvane-auth://cb?id_token=tok", std::unexpected(F::Failed)},
      {"orvane-auth://cb?state=Good&id_token=", std::unexpected(F::Failed)},
      {"orvane-auth://cb?state=Good&id_token", std::unexpected(F::Failed)},
      {"orvane-auth://cb?state=Good", std::unexpected(F::Failed)},
      {"orvane-auth://cb?error=cancelled", std::unexpected(F::Cancelled)},
      {"orvane-auth://cb?state=Good&id_token=tok&error=cancelled", std::unexpected(F::Cancelled)},
      {"orvane-auth://cb?error=denied&state=Good&id_token=tok", no_code},
      {"orvane-auth://cb?state=Good&state=Bad&id_token=tok", no_code},
      {"orvane-auth://cb?state=Bad&state=Good&id_token=tok", std::unexpected(F::Failed)},
      {"orvane-auth://cb?State=Good&id_token=tok", std::unexpected(F::Failed)},
      {"orvane-auth://cb?state=G%6Fod&id_token=t%2Bk%20&code=c", WebSignInResult{"t+k ", "c", "raw"}},
      {"orvane-auth://cb?state=Good&id_token=tok%zz", std::unexpected(F::Failed)},
      {"orvane-auth://cb?state=Good&id_token=tok#frag", no_code},
      {"orvane-auth://cb", std::unexpected(F::Failed)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_from(c.url, "Good", "raw"), c.want) << c.url;
  }
}

// A browser for the fake service: fetches the start page and follows it to
// the callback it redirects to.
class RedirectFollowingBrowser final : public WebSessionRunner {
 public:
  // The start URL as the flow passed it, kept so that a test can check what the browser got to
  // see.
  std::string opened;
  QCoro::Task<std::expected<std::string, WebSignInFailure>> run(std::string url, std::string scheme) override {
    namespace http = boost::beast::http;
    opened = url;
    auto address = parse_web_address(url);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::asio::ip::tcp::resolver resolver(io);
    // Nothing in this coroutine is awaited: connect, write and read block the calling thread. The
    // server therefore has to answer without help from this thread's event loop.
    boost::asio::connect(socket, resolver.resolve(address->origin.host, std::to_string(address->origin.port)));
    http::request<http::empty_body> req(http::verb::get, address->path + "?" + address->query, 11);
    req.set(http::field::host, "localhost");
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    // A response without a Location header gives an empty string here, which the scheme check
    // below turns into Failed.
    const std::string location(res[http::field::location]);
    // The colon is part of the comparison, so a longer scheme that merely begins with the same
    // letters doesn't match.
    if (!location.starts_with(scheme + ":")) co_return std::unexpected(WebSignInFailure::Failed);
    co_return location;
  }
};

// Every test gets its own server and browser, so recorded requests and the chosen sign-in
// behaviour don't carry over from one test to the next.
class WebSignInFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::test_app(); }
  FakeAccountServer server;
  RedirectFollowingBrowser browser;
};

TEST_F(WebSignInFlowTest, StartPageSeesOnlyTheNonceHashAndTheServiceTheRawNonce) {
  auto result = QCoro::waitFor(web_sign_in(server.base_url(), browser));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->identity_token, "idtok-1");
  EXPECT_EQ(result->authorization_code, "code-1");
  EXPECT_EQ(result->nonce.size(), 32u);
  EXPECT_TRUE(only_from(result->nonce, kWebAlphabet));
  // The server saw the hash of exactly the nonce that the result carries. The next check makes
  // sure that the raw value did not also slip into the URL.
  EXPECT_EQ(server.last_start_nonce(), sha256_hex(result->nonce));
  EXPECT_EQ(browser.opened.find(result->nonce), std::string::npos);

  server.set_web_sign_in(FakeAccountServer::WebSignIn::WrongState);
  EXPECT_EQ(QCoro::waitFor(web_sign_in(server.base_url(), browser)).error(), WebSignInFailure::Failed);
  server.set_web_sign_in(FakeAccountServer::WebSignIn::Cancelled);
  EXPECT_EQ(QCoro::waitFor(web_sign_in(server.base_url(), browser)).error(), WebSignInFailure::Cancelled);
}

TEST_F(WebSignInFlowTest, ButtonFlowSignsTheAccountModelIn) {
  auto link = std::make_shared<testing::FakeLink>();
  // The link's hash equals the id of the first host below, which marks that host as this machine.
  // It is left out of other_hosts, so one of the two remains.
  link->hash = "self";
  server.set_hosts({{"self", "This Mac"}, {"other", "Other"}});
  auto model = HostAccount::create(AccountAPI::create(server.base_url()), std::make_shared<MemoryRefreshTokenStore>(),
                                   link, system_account_clock());

  server.set_web_sign_in(FakeAccountServer::WebSignIn::Cancelled);
  QCoro::waitFor(sign_in_through_web(*model, server.base_url(), browser));
  // Closing the browser is the user's own choice, so the model shows no error for it, unlike the
  // wrong state that follows.
  EXPECT_FALSE(model->error());
  server.set_web_sign_in(FakeAccountServer::WebSignIn::WrongState);
  QCoro::waitFor(sign_in_through_web(*model, server.base_url(), browser));
  EXPECT_EQ(model->error(), QString("Sign in with Apple didn't finish. Try again."));

  server.set_web_sign_in(FakeAccountServer::WebSignIn::RightState);
  QCoro::waitFor(sign_in_through_web(*model, server.base_url(), browser));
  EXPECT_EQ(model->phase(), HostAccount::Phase::SignedIn);
  // The message left by the failed attempt before this one is gone once a sign-in succeeds.
  EXPECT_FALSE(model->error());
  ASSERT_EQ(model->other_hosts().size(), 1u);
  // The flow is over, so the last recorded request is the one that exchanged the token; the target
  // check confirms it before the body is parsed.
  const auto sign_in = server.requests().back();
  ASSERT_EQ(sign_in.target, "/v1/auth/apple");
  const auto body = nlohmann::json::parse(sign_in.body);
  EXPECT_EQ(body["identityToken"], "idtok-1");
  EXPECT_EQ(body["authorizationCode"], "code-1");
  EXPECT_EQ(sha256_hex(body["nonce"].get<std::string>()), server.last_start_nonce());
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

class BrowserRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_app();
    // The process id keeps test processes that run at the same time from sharing an inbox.
    inbox = (std::filesystem::temp_directory_path() / ("kova-auth-" + std::to_string(::getpid()))).string();
  }
  // Removing a path that doesn't exist is no error for std::filesystem::remove, so this also suits
  // a runner that has already cleaned up.
  void TearDown() override { std::filesystem::remove(inbox); }
  std::string inbox;
};

TEST_F(BrowserRunnerTest, CallbackFromASecondStartReachesTheWaitingRun) {
  std::string opened;
  BrowserSessionRunner runner(inbox, [&](const std::string& url) {
    opened = url;
    // Posted to the event loop rather than sent at once, so both callbacks arrive after the opener
    // has returned and the run is waiting. The first is delivered but has a foreign scheme and
    // leaves the run waiting. The second matches regardless of case, and its spelling is kept in
    // the result.
    QTimer::singleShot(0, [this] {
      EXPECT_TRUE(send_auth_callback(inbox, "https://elsewhere.example/?state=x"));
      EXPECT_TRUE(send_auth_callback(inbox, "ORVANE-AUTH://cb?state=s&id_token=t"));
    });
    return true;
  });
  auto got = QCoro::waitFor(runner.run("https://start.example/x", "orvane-auth"));
  EXPECT_EQ(opened, "https://start.example/x");
  EXPECT_EQ(got, "ORVANE-AUTH://cb?state=s&id_token=t");
  // nobody listens once the run has its answer
  EXPECT_FALSE(send_auth_callback(inbox, "orvane-auth://late", 200));

  BrowserSessionRunner broken(inbox, [](const std::string&) { return false; });
  EXPECT_EQ(QCoro::waitFor(broken.run("https://x.example", "orvane-auth")).error(), WebSignInFailure::Failed);
}

TEST_F(BrowserRunnerTest, ANewRunEndsTheOneStillWaitingAsCancelled) {
  BrowserSessionRunner runner(inbox, [&](const std::string&) { return true; });
  // A QCoro task starts running as soon as it is called, so this run already waits on the inbox
  // when the second one begins.
  auto first = runner.run("https://x.example/1", "orvane-auth");
  EXPECT_FALSE(first.isReady());
  QTimer::singleShot(0, [this] { send_auth_callback(inbox, "orvane-auth://cb?second"); });
  // Both runs use the same runner and inbox. The newer one takes over, so the callback goes to it
  // and the older task ends without an answer.
  auto second = QCoro::waitFor(runner.run("https://x.example/2", "orvane-auth"));
  EXPECT_TRUE(first.isReady());
  EXPECT_EQ(QCoro::waitFor(first).error(), WebSignInFailure::Cancelled);
  EXPECT_EQ(second, "orvane-auth://cb?second");
}

TEST(SchemeHandler, DesktopEntryQuotesTheProgramAndClaimsTheScheme) {
  const auto entry = scheme_handler_desktop_entry("/opt/Kova Host/bin/app\"$");
  // The space in the path makes the quotes necessary. Inside them, the quote and the dollar sign
  // each need a backslash, and that backslash is doubled because the desktop entry format
  // unescapes the value once before the Exec quoting is read. In the file they stand as two
  // backslashes and the character.
  EXPECT_NE(entry.find("Exec=\"/opt/Kova Host/bin/app\\\\\"\\\\$\" --auth-callback %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/orvane-auth;\n"), std::string::npos);

  const auto folder = std::filesystem::temp_directory_path() / ("kova-apps-" + std::to_string(::getpid()));
  std::vector<std::vector<std::string>> calls;
  auto record = [&](const std::vector<std::string>& args) {
    calls.push_back(args);
    return true;
  };
  ASSERT_TRUE(install_scheme_handler("/usr/bin/app", folder.string(), record));
  // Installing again rewrites the entry instead of adding to it, so the file still equals one
  // fresh entry, and the registration command runs once per install.
  ASSERT_TRUE(install_scheme_handler("/usr/bin/app", folder.string(), record));
  std::ifstream written(folder / kSchemeHandlerEntry);
  std::stringstream text;
  text << written.rdbuf();
  EXPECT_EQ(text.str(), scheme_handler_desktop_entry("/usr/bin/app"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"default", "io.orvane.kovahost-auth.desktop",
                                                "x-scheme-handler/orvane-auth"}));
  // Writing the entry is not enough: when the command that makes it the default handler fails, the
  // install reports failure.
  EXPECT_FALSE(install_scheme_handler("/usr/bin/app", folder.string(),
                                                [](const std::vector<std::string>&) { return false; }));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kova_host_kit::account
