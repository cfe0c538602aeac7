/*
 * Runs a small HTTP or HTTPS account service on a loopback port, so a test can drive a client
 * through sign-in, token refresh, account reads and host removal. One background thread accepts
 * connections; each connection carries one request, which is recorded, checked for misplaced
 * tokens, and then answered. A reply queued by the test for that method and path goes first;
 * otherwise the built-in behaviour works on the shared token and host lists. The test's thread
 * reads and changes those lists under the same mutex as the handlers. The destructor stops the
 * loop and joins the thread before the state goes.
 */
#include "kova_test/fake_account_server.hpp"

#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

namespace kova_test {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a broken connection ends in a plain `if (ec)`.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// The cast matters: std::tolower is undefined for the negative values a plain char can hold.
std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A `%` without two hex digits after it is copied as it stands, so bad input never reaches
// std::stoi. "a%2Fb" gives "a/b", "5%" stays "5%", and a `+` stays a plus.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first item with this name wins, and its value comes back decoded. A missing name, an item
// without `=` and an empty value all give an empty string.
std::string query_item(std::string_view query, std::string_view name) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    auto end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    auto item = query.substr(pos, end - pos);
    auto eq = item.find('=');
    if (item.substr(0, eq) == name && eq != std::string_view::npos) return percent_decode(item.substr(eq + 1));
    // When no `&` is left, end equals the size, so pos passes it and the loop ends.
    pos = end + 1;
  }
  return {};
}

EVP_PKEY* account_test_key() { return EVP_EC_gen("P-256"); }

// Without an issuer the certificate names itself as issuer, and issuer_key must then be its own
// key. The caller frees the result.
X509* account_test_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means v3, which extensions require.
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Starts an hour in the past, so a certificate made just now is already valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context must be set before the extensions are built from text, as it tells OpenSSL which
  // certificates they refer to.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  const auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_key_usage, "critical,digitalSignature");
    add(NID_ext_key_usage, "serverAuth");
    add(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

}  // namespace

struct FakeAccountServer::State : std::enable_shared_from_this<FakeAccountServer::State> {
  // Declared before the acceptor, which is built on it. A single thread runs it, so handlers do
  // not overlap each other; `mu` is there for the test's threads.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::ssl::context> tls;
  std::vector<std::uint8_t> ca;
  std::thread thread;
  std::uint16_t port = 0;

  // Guards the scripts, records, token lists and settings below. The port, the CA and the TLS
  // context are set before the thread starts and are read without it.
  mutable std::mutex mu;
  std::map<std::string, std::deque<AccountServerReply>> scripts;
  std::vector<RecordedRequest> recorded;
  std::vector<std::string> violations;
  std::vector<FakeHost> hosts;
  std::vector<std::string> refresh_tokens;  // valid ones
  std::vector<std::string> access_tokens;   // valid ones
  // Tokens stay here after they are spent, so check_placement() still notices an old one in the
  // wrong place.
  std::vector<std::string> issued_refresh, issued_access;
  WebSignIn web = WebSignIn::RightState;
  std::chrono::seconds lifetime{3600};
  std::string date_form = "seconds";
  std::string start_nonce;
  int serial = 0;
  // Owns the connections left unanswered, as plain sockets or TLS streams; the raw pointers beside
  // it stay valid only as long as these entries do.
  std::vector<std::shared_ptr<void>> stalled;
  std::vector<tcp::socket*> stalled_sockets;

  // Under `mu`.
  json account_json() const {
    // Starting from an array makes an empty host list print as [] and not null.
    json hs = json::array();
    for (const auto& h : hosts) hs.push_back({{"deviceKeyHash", h.device_key_hash}, {"name", h.name}});
    return {{"id", "acct-1"}, {"hosts", hs}};
  }

  // Gives the expiry in the form the test chose; an unknown form falls back to whole seconds. For
  // 90061 seconds, "millis" gives 90061250 and "iso" gives 1970-01-02T01:01:01Z, since one day
  // leaves 3661 seconds.
  json expiry_json() const {
    const auto at = std::chrono::system_clock::now() + lifetime;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    if (date_form == "millis") return secs * 1000 + 250;
    if (date_form == "iso" || date_form == "iso-fraction") {
      const auto days = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(secs)));
      const std::chrono::year_month_day ymd(days);
      const auto in_day = secs - std::chrono::duration_cast<std::chrono::seconds>(days.time_since_epoch()).count();
      char buf[64];
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld%sZ", int(ymd.year()),
                    unsigned(ymd.month()), unsigned(ymd.day()), (long long)(in_day / 3600),
                    (long long)(in_day / 60 % 60), (long long)(in_day % 60),
                    date_form == "iso-fraction" ? ".250" : "");
      return std::string(buf);
    }
    return secs;
  }

  // Call under `mu`. The expiry is only reported: bearer_ok() does not look at it, and a refresh
  // leaves earlier access tokens accepted.
  std::string issue() {
    ++serial;
    // The suffix closes the number, so a search for "acc-1-access" does not match inside
    // "acc-11-access".
    std::string access = "acc-" + std::to_string(serial) + "-access";
    std::string refresh = "ref-" + std::to_string(serial) + "-refresh";
    access_tokens.push_back(access);
    refresh_tokens.push_back(refresh);
    issued_access.push_back(access);
    issued_refresh.push_back(refresh);
    json reply = {{"session", {{"accessToken", access}, {"accessExpiresAt", expiry_json()}, {"refreshToken", refresh}}},
                  {"account", account_json()}};
    return reply.dump();
  }

  // A refresh token may travel only in the body and an access token only in a header. Call under
  // `mu`. It runs before the reply is made, so it knows just the tokens issued up to then.
  void check_placement(const RecordedRequest& r) {
    for (const auto& t : issued_refresh) {
      if (r.target.find(t) != std::string::npos) violations.push_back(r.method + " " + r.target + ": refresh token in the address");
      for (const auto& [name, value] : r.headers) {
        if (value.find(t) != std::string::npos) violations.push_back(r.method + " " + r.target + ": refresh token in " + name);
      }
    }
    for (const auto& t : issued_access) {
      if (r.target.find(t) != std::string::npos) violations.push_back(r.method + " " + r.target + ": access token in the address");
      if (r.body.find(t) != std::string::npos) violations.push_back(r.method + " " + r.target + ": access token in the body");
    }
  }

  bool bearer_ok(const RecordedRequest& r) const {
    // The name is in lower case because serve_on() stores header names that way.
    auto it = r.headers.find("authorization");
    if (it == r.headers.end() || !it->second.starts_with("Bearer ")) return false;
    return std::find(access_tokens.begin(), access_tokens.end(), it->second.substr(7)) != access_tokens.end();
  }

  // The service's own behaviour, under `mu`.
  AccountServerReply play(const RecordedRequest& r, const std::string& path, const std::string& query) {
    const auto unauthorized = AccountServerReply{401, R"({"error":{"code":"unauthorized"}})"};
    // With exceptions off, a bad or empty body becomes a discarded value, which is_object() turns
    // down below.
    json body = json::parse(r.body, nullptr, false);
    if (r.method == "POST" && path == "/v1/auth/apple") {
      if (!body.is_object() || !body.contains("identityToken") || body.value("client", "") != "host") {
        return {400, R"({"error":{"code":"bad_request"}})"};
      }
      return {200, issue()};
    }
    if (r.method == "POST" && (path == "/v1/auth/refresh" || path == "/v1/auth/signout")) {
      const std::string token = body.is_object() ? body.value("refreshToken", "") : "";
      auto it = std::find(refresh_tokens.begin(), refresh_tokens.end(), token);
      if (it == refresh_tokens.end()) return unauthorized;
      // A refresh token works once: it is removed before its successor is issued, so sending it
      // again gets 401. Sign-out removes it and issues nothing.
      refresh_tokens.erase(it);
      if (path == "/v1/auth/signout") return {204, ""};
      return {200, issue()};
    }
    if (r.method == "GET" && path == "/v1/account") {
      if (!bearer_ok(r)) return unauthorized;
      return {200, account_json().dump()};
    }
    if (r.method == "DELETE" && path.starts_with("/v1/account/hosts/")) {
      if (!bearer_ok(r)) return unauthorized;
      // 18 is the length of "/v1/account/hosts/"; what follows is the host's key hash. Removing an
      // unknown hash also answers 204.
      const std::string hash = percent_decode(path.substr(18));
      std::erase_if(hosts, [&](const FakeHost& h) { return h.device_key_hash == hash; });
      return {204, ""};
    }
    if (r.method == "GET" && path == "/v1/auth/apple/web/start") {
      const std::string state = query_item(query, "state");
      start_nonce = query_item(query, "nonce");
      std::string location = "orvane-auth://callback?";
      switch (web) {
        case WebSignIn::RightState: location += "state=" + state + "&id_token=idtok-1&code=code-1"; break;
        // The added x makes the state differ from the one sent: "abc" comes back as "abcx".
        case WebSignIn::WrongState: location += "state=" + state + "x&id_token=idtok-1"; break;
        case WebSignIn::Cancelled: location += "error=cancelled&state=" + state; break;
      }
      return {302, "", {}, AccountServerReply::Action::Answer, {{"Location", location}}};
    }
    return {404, R"({"error":{"code":"not_found"}})"};
  }

  // The handshake has to finish before HTTP is read; if it fails, the connection is dropped and no
  // request is recorded.
  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    if (!tls) {
      co_await serve_on(socket, *socket, socket);
      co_return;
    }
    auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(*socket), *tls);
    auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::server, kAsTuple);
    if (hec) co_return;
    co_await serve_on(stream, stream->next_layer(), stream);
  }

  // Serves one request on either kind of stream. `raw` is the TCP socket underneath, used for
  // shutdown and close, and `keep` owns whatever `raw` belongs to.
  template <class Stream>
  asio::awaitable<void> serve_on(std::shared_ptr<Stream> stream_holder, tcp::socket& raw,
                                 std::shared_ptr<void> keep) {
    Stream& stream = *stream_holder;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kAsTuple);
    (void)n;
    if (ec) co_return;
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) r.headers[lower(std::string(f.name_string()))] = std::string(f.value());
    r.body = req.body();
    const auto q = r.target.find('?');
    const std::string path = r.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : r.target.substr(q + 1);
    AccountServerReply reply;
    {
      // The lock ends with this block, before any co_await, so a delayed reply does not hold up
      // the test or other connections.
      std::lock_guard lock(mu);
      recorded.push_back(r);
      check_placement(r);
      // The key leaves out the query. Queued replies are used up in order, and then play() takes
      // over; a scripted reply skips play(), so it changes no tokens or hosts.
      auto it = scripts.find(r.method + " " + path);
      if (it != scripts.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
      } else {
        reply = play(r, path, query);
      }
    }
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
      co_await timer.async_wait(kAsTuple);
    }
    boost::system::error_code ignored;
    switch (reply.action) {
      case AccountServerReply::Action::Answer: {
        http::response<http::string_body> res;
        res.version(11);
        res.result(static_cast<unsigned>(reply.status));
        res.set(http::field::connection, "close");
        for (const auto& [k, v] : reply.headers) res.set(k, v);
        if (!reply.body.empty()) res.set(http::field::content_type, "application/json");
        res.body() = reply.body;
        // Sets Content-Length from the body, so it must come after the body is assigned.
        res.prepare_payload();
        co_await http::async_write(stream, res, kAsTuple);
        raw.shutdown(tcp::socket::shutdown_send, ignored);
        break;
      }
      case AccountServerReply::Action::Garbage: {
        static const std::string garbage = "this is no answer at all\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(garbage), kAsTuple);
        raw.shutdown(tcp::socket::shutdown_send, ignored);
        break;
      }
      case AccountServerReply::Action::CloseWithoutAnswer:
        raw.close(ignored);
        break;
      case AccountServerReply::Action::Stall: {
        std::lock_guard lock(mu);
        // Keeping the owner holds the connection open after this coroutine ends, so the client
        // waits until its own timeout or the server's destruction.
        stalled.push_back(keep);
        stalled_sockets.push_back(&raw);
        break;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io);
      auto [ec] = co_await acceptor.async_accept(*socket, kAsTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine, so a slow or stalled one does not stop the next
      // from being accepted.
      asio::co_spawn(io, serve(socket), asio::detached);
    }
  }
};

FakeAccountServer::FakeAccountServer(bool tls) : state_(std::make_shared<State>()) {
  if (tls) {
    EVP_PKEY* ca_key = account_test_key();
    X509* ca = account_test_cert(ca_key, "Kova test account CA", nullptr, ca_key, true);
    EVP_PKEY* leaf_key = account_test_key();
    X509* leaf = account_test_cert(leaf_key, "localhost", ca, ca_key, false);
    unsigned char* der = nullptr;
    // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
    const int n = i2d_X509(ca, &der);
    state_->ca.assign(der, der + n);
    OPENSSL_free(der);
    state_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(state_->tls->native_handle(), leaf);
    SSL_CTX_use_PrivateKey(state_->tls->native_handle(), leaf_key);
    // The SSL context holds its own references to the leaf and its key, so ours can be released.
    X509_free(leaf);
    X509_free(ca);
    EVP_PKEY_free(leaf_key);
    EVP_PKEY_free(ca_key);
  }
  // Port 0 lets the system pick a free port, which is read back after the bind; servers in
  // parallel tests do not collide.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when it has no work. The socket
  // already listens, so a client may connect as soon as the constructor returns.
  asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
  state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

FakeAccountServer::~FakeAccountServer() {
  // The closing is posted because the loop's thread uses these sockets. stop() lets run() return
  // even while delayed replies are pending, and the join keeps the state alive until the thread
  // has left it.
  asio::post(state_->io, [s = state_.get()] {
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
    for (auto* socket : s->stalled_sockets) socket->close(ignored);
    s->io.stop();
  });
  state_->thread.join();
}

std::string FakeAccountServer::base_url() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}
std::vector<std::uint8_t> FakeAccountServer::ca_der() const { return state_->ca; }
std::uint16_t FakeAccountServer::port() const { return state_->port; }

// Give the target without its query, as in "GET" and "/v1/account"; with one it would not match.
// Repeated calls queue further replies.
void FakeAccountServer::script(const std::string& method, const std::string& target, AccountServerReply reply) {
  std::lock_guard lock(state_->mu);
  state_->scripts[method + " " + target].push_back(std::move(reply));
}
void FakeAccountServer::set_hosts(std::vector<FakeHost> hosts) {
  std::lock_guard lock(state_->mu);
  state_->hosts = std::move(hosts);
}
void FakeAccountServer::set_web_sign_in(WebSignIn mode) {
  std::lock_guard lock(state_->mu);
  state_->web = mode;
}
// Applies to sessions issued from now on; a negative lifetime yields an expiry already past.
void FakeAccountServer::set_access_lifetime(std::chrono::seconds lifetime, std::string date_form) {
  std::lock_guard lock(state_->mu);
  state_->lifetime = lifetime;
  state_->date_form = std::move(date_form);
}
void FakeAccountServer::accept_refresh_token(const std::string& token) {
  std::lock_guard lock(state_->mu);
  state_->refresh_tokens.push_back(token);
  // Listed as issued too, so the placement check also watches tokens the test made up.
  state_->issued_refresh.push_back(token);
}
// Returns a copy. A request is recorded before its reply is chosen, so stalled and unanswered ones
// appear as well.
std::vector<RecordedRequest> FakeAccountServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded;
}
std::vector<std::string> FakeAccountServer::violations() const {
  std::lock_guard lock(state_->mu);
  return state_->violations;
}
std::vector<std::string> FakeAccountServer::valid_refresh_tokens() const {
  std::lock_guard lock(state_->mu);
  return state_->refresh_tokens;
}
std::string FakeAccountServer::last_start_nonce() const {
  std::lock_guard lock(state_->mu);
  return state_->start_nonce;
}

}  // namespace kova_test
