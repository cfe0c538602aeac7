/*
 * Talks to the account service over HTTP and turns what comes back into a decoded record or an
 * AccountAPIError. create checks the base address and builds the client; the calls for sign-in,
 * refresh, sign-out, account and host removal then await send_request, which adds the headers,
 * runs the exchange, follows redirects and sorts the status codes. The JSON bodies are built and
 * read by the functions of account_records. parse_web_address handles both the base address and
 * redirect targets, so the two come out in the same normal form and their origins can be compared.
 */
#include "kova_host_kit/account/account_api.hpp"

#include <algorithm>
#include <charconv>

#include <QtCore/QLocale>
#include <QtCore/QStringList>
#include <qcoro/qcorofuture.h>

#include "http_transport.hpp"

#ifndef KOVA_ACCOUNT_BASE_URL
// Applies only when the build does not define the macro itself; default_base_url returns whichever
// value is in force.
#define KOVA_ACCOUNT_BASE_URL "https://account.orvane.io"
#endif

namespace kova_host_kit::account {

namespace {

// Redirects followed per request, so one call makes at most six exchanges; a further redirect ends
// as a server error carrying its 3xx status.
constexpr int kMaxRedirects = 5;

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// Leaves out '.', so encode_path_segment writes it as %2E, while the host check in
// parse_web_address has to allow it separately.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~';
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// A header value that cannot end the line early or carry a second header.
bool header_safe(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would fail
    // the lower bound; as it is, they pass.
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7f;
  });
}

std::vector<std::string> system_languages() {
  std::vector<std::string> out;
  for (const QString& l : QLocale::system().uiLanguages()) out.push_back(l.toStdString());
  return out;
}

}  // namespace

// Splits an absolute http or https address into origin, path and query, or returns none when a
// part is refused. "HTTPS" with "Host:8443/v1?x=1" gives scheme "https", host "host", port 8443,
// path "/v1" and query "x=1". Scheme and host are lower-cased and the port is always filled in, so
// spellings that differ only there yield equal origins.
std::optional<WebAddress> parse_web_address(std::string_view text) {
  const auto colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  WebAddress out;
  std::string scheme(text.substr(0, colon));
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" && scheme != "http") return std::nullopt;
  out.origin.scheme = scheme;
  std::string_view rest = text.substr(colon + 3);
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  const auto auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  // The tail keeps its leading '/' or '?', which the split into path and query below relies on.
  std::string_view tail = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  // A bracketed IPv6 host contains colons itself, so the port is looked for only after the closing
  // bracket. The brackets are dropped: "[::1]:8080" gives host "::1" and port 8080.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (!(unreserved(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return std::nullopt;
  }
  out.origin.host = std::string(host);
  for (auto& c : out.origin.host) c = char(std::tolower(static_cast<unsigned char>(c)));
  // The scheme's default stands when no port is given, also for a bare trailing colon.
  unsigned value = scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port text must be digits: "80x" stops before the end, "-1" does not parse as
    // unsigned, and 0 and 65536 are out of range.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
  }
  out.origin.port = std::uint16_t(value);
  // Runs after the host is lower-cased, because is_loopback_host compares exact lower-case text.
  if (scheme == "http" && !is_loopback_host(out.origin.host)) return std::nullopt;
  const auto q = tail.find('?');
  std::string_view path = tail.substr(0, q);
  if (q != std::string_view::npos) out.query = std::string(tail.substr(q + 1));
  for (char c : path) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return std::nullopt;
  }
  out.path = std::string(path);
  return out;
}

// Percent-encodes each byte outside the unreserved set as two upper-case hex digits, so a '/' in
// the text cannot start a new segment: "a/b" becomes "a%2Fb".
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string_view AccountAPI::default_base_url() { return KOVA_ACCOUNT_BASE_URL; }

// Returns null for an address that does not parse or that carries a query, so callers must test
// the result. Trailing slashes are cut because send_request puts its own "/" before the path: a
// base path "/api/" becomes "/api", and the request goes to "/api/v1/account".
std::shared_ptr<AccountAPI> AccountAPI::create(std::string_view base_url, AccountAPIOptions options) {
  auto base = parse_web_address(base_url);
  if (!base || !base->query.empty()) return nullptr;
  while (base->path.ends_with('/')) base->path.pop_back();
  return std::make_shared<AccountAPI>(std::move(*base), std::move(options));
}

AccountAPI::AccountAPI(WebAddress base, AccountAPIOptions options)
    : base_(std::move(base)), options_(std::move(options)),
      transport_(std::make_shared<HttpTransport>(options_.roots)) {
  // The language source is called for each request, not once here, so a changed system language
  // shows up in the next call.
  if (!options_.preferred_languages) options_.preferred_languages = system_languages;
}

AccountAPI::~AccountAPI() = default;

// Joins the first three usable languages in their given order. Empty or header-breaking entries
// are skipped without using up a place: "de", "", "en", "fr", "it" gives "de, en, fr".
std::string AccountAPI::accept_language(const std::vector<std::string>& languages) {
  std::string out;
  std::size_t taken = 0;
  for (const auto& language : languages) {
    if (taken == 3) break;
    if (!header_safe(language) || language.empty()) continue;
    if (taken++) out += ", ";
    out += language;
  }
  return out;
}

// Sends one request and returns the raw body of a 2xx answer; decoding is left to the caller. The
// parameters are taken by value because the coroutine still needs them after it has been
// suspended.
QCoro::Task<AccountResult<std::string>> AccountAPI::send_request(std::string method, std::string path,
                                                                 std::optional<std::string> token,
                                                                 std::optional<std::string> body) {
  // The access token comes from the service's answer: one that could break
  // the header line is never sent.
  if (token && !header_safe(*token)) co_return std::unexpected(AccountAPIError::invalid_response());
  HttpRequest request;
  request.method = std::move(method);
  request.target = base_.path + "/" + path;
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("Accept-Language", accept_language(options_.preferred_languages()));
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  // What the transfer needs is copied: the client may go while it waits.
  auto transport = transport_;
  // From the first co_await on, the loop uses only these locals and no member; keep it so, or a
  // client destroyed during the wait would be read after its end.
  const WebAddress base = base_;
  const auto idle = options_.idle_timeout;
  for (int hop = 0;; ++hop) {
    auto outcome = co_await transport->exchange(base.origin, request, idle);
    if (!outcome) {
      co_return std::unexpected(outcome.error() == TransportFailure::NotHttp ? AccountAPIError::invalid_response()
                                                                               : AccountAPIError::network());
    }
    const int status = outcome->status;
    // A redirect is followed only within the service's own origin, so that
    // neither token nor body ever goes elsewhere.
    if (is_redirect(status) && hop < kMaxRedirects && !outcome->location.empty()) {
      // When the target does not parse or has another origin, control falls through to the status
      // checks and the redirect is reported as a server error.
      std::optional<WebAddress> next;
      if (outcome->location.starts_with("/") && !outcome->location.starts_with("//")) {
        // The port is always written out, so a host stored without its brackets still splits
        // correctly: "::1:8080" is cut at the last colon into "::1" and 8080.
        next = parse_web_address(base.origin.scheme + "://" + base.origin.host + ":" +
                                 std::to_string(base.origin.port) + outcome->location);
      } else {
        next = parse_web_address(outcome->location);
      }
      if (next && next->origin == base.origin) {
        // The new target replaces the old one whole, base path included.
        request.target = (next->path.empty() ? "/" : next->path) + (next->query.empty() ? "" : "?" + next->query);
        // After 301, 302 or 303 a POST or DELETE goes on as a GET without its body, and
        // Content-Type leaves with the body it described. 307 and 308 repeat the request with
        // method and body unchanged.
        if (status == 301 || status == 302 || status == 303) {
          if (request.method != "GET") {
            request.method = "GET";
            request.body.reset();
            std::erase_if(request.headers, [](const auto& h) { return h.first == "Content-Type"; });
          }
        }
        continue;
      }
    }
    if (status >= 200 && status <= 299) co_return std::move(outcome->body);
    if (status == 429) co_return std::unexpected(AccountAPIError::rate_limited());
    if (status == 401) co_return std::unexpected(AccountAPIError::unauthorized());
    // Also takes the redirects that were not followed. The code is absent when the body is not the
    // service's error JSON.
    co_return std::unexpected(AccountAPIError::server(status, decode_error_code(outcome->body)));
  }
}

// A 2xx answer whose body does not decode counts as an invalid response; the decoder's own reason
// is dropped.
QCoro::Task<AccountResult<AuthReply>> AccountAPI::sign_in(AppleCredential credential) {
  auto body = co_await send_request("POST", "v1/auth/apple", std::nullopt, sign_in_body(credential));
  if (!body) co_return std::unexpected(body.error());
  auto reply = decode_auth_reply(*body);
  if (!reply) co_return std::unexpected(AccountAPIError::invalid_response());
  co_return std::move(*reply);
}

// The refresh token travels in the JSON body, with no Authorization header, so it does not go
// through the header check.
QCoro::Task<AccountResult<AuthReply>> AccountAPI::refresh(std::string refresh_token) {
  auto body = co_await send_request("POST", "v1/auth/refresh", std::nullopt, refresh_token_body(refresh_token));
  if (!body) co_return std::unexpected(body.error());
  auto reply = decode_auth_reply(*body);
  if (!reply) co_return std::unexpected(AccountAPIError::invalid_response());
  co_return std::move(*reply);
}

// Any 2xx status counts as success; the answer's body is ignored.
QCoro::Task<AccountResult<void>> AccountAPI::sign_out(std::string refresh_token) {
  auto body = co_await send_request("POST", "v1/auth/signout", std::nullopt, refresh_token_body(refresh_token));
  if (!body) co_return std::unexpected(body.error());
  co_return AccountResult<void>{};
}

// The access token goes out as a bearer header; one that fails header_safe comes back as an
// invalid response with nothing sent.
QCoro::Task<AccountResult<AccountInfo>> AccountAPI::account(std::string access_token) {
  auto body = co_await send_request("GET", "v1/account", std::move(access_token), std::nullopt);
  if (!body) co_return std::unexpected(body.error());
  auto info = decode_account_info(*body);
  if (!info) co_return std::unexpected(AccountAPIError::invalid_response());
  co_return std::move(*info);
}

QCoro::Task<AccountResult<void>> AccountAPI::remove_host(std::string access_token, std::string device_key_hash) {
  // The hash comes from the service's answer: it is sent as one path segment,
  // and one that could only name the list itself or a step up is not sent.
  if (device_key_hash.empty() || device_key_hash == "." || device_key_hash == "..") {
    co_return std::unexpected(AccountAPIError::invalid_response());
  }
  auto body = co_await send_request("DELETE", "v1/account/hosts/" + encode_path_segment(device_key_hash),
                                    std::move(access_token), std::nullopt);
  if (!body) co_return std::unexpected(body.error());
  co_return AccountResult<void>{};
}

}  // namespace kova_host_kit::account
