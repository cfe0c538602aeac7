/*
 * Converts the account service's JSON to and from the account records, and its dates to and from
 * microsecond time points. Decoding runs through decode_with, which parses the text and hands the
 * document to small readers; these throw RecordError at the first bad field, and decode_with turns
 * that into a DecodeError. Encoding builds key-ordered JSON objects with the same key names the
 * readers expect and writes them with dump. The request bodies for sign-in and for the refresh
 * token are made here in the same way.
 */
#include "kova_host_kit/account/account_records.hpp"

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace kova_host_kit::account {

namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;
using std::chrono::microseconds;

// Thrown inside this file only; every public decoder catches it.
struct RecordError {
  // Becomes the text of the DecodeError that the caller receives.
  std::string what;
};

// An explicit null counts as missing. The returned reference points into the parsed document, so
// it must not outlive it.
const json& required(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) throw RecordError{std::string("missing ") + key};
  return *it;
}

std::string required_string(const json& object, const char* key) {
  const json& value = required(object, key);
  if (!value.is_string()) throw RecordError{std::string(key) + " is not a string"};
  return value.get<std::string>();
}

const json& object_of(const json& value, const char* what) {
  if (!value.is_object()) throw RecordError{std::string(what) + " is not an object"};
  return value;
}

// Takes either a number, read by date_from_number, or an ISO string; anything else fails the
// record.
AccountDate date_value(const json& value, const char* key) {
  if (value.is_number()) {
    if (auto date = date_from_number(value.get<double>())) return *date;
    throw RecordError{std::string(key) + " is out of range"};
  }
  if (!value.is_string()) throw RecordError{std::string(key) + " is not a date"};
  const auto& text = value.get_ref<const std::string&>();
  if (auto date = parse_iso_date(text)) return *date;
  throw RecordError{"Not an ISO 8601 date: " + text};
}

// Only an absent or null key gives none. A date that is present but malformed still throws and so
// fails the whole record.
std::optional<AccountDate> optional_date(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return date_value(*it, key);
}

SessionTokens session_from(const json& value) {
  const json& o = object_of(value, "session");
  SessionTokens s;
  s.access_token = required_string(o, "accessToken");
  s.access_expires_at = date_value(required(o, "accessExpiresAt"), "accessExpiresAt");
  s.refresh_token = required_string(o, "refreshToken");
  return s;
}

AccountHost host_from(const json& value) {
  const json& o = object_of(value, "host");
  AccountHost h;
  h.device_key_hash = required_string(o, "deviceKeyHash");
  h.name = required_string(o, "name");
  h.added_at = optional_date(o, "addedAt");
  h.last_seen_at = optional_date(o, "lastSeenAt");
  return h;
}

// A missing or null "hosts" reads as an empty list, but one bad host in the list fails the whole
// account.
AccountInfo account_from(const json& value) {
  const json& o = object_of(value, "account");
  AccountInfo a;
  a.id = required_string(o, "id");
  auto it = o.find("hosts");
  if (it != o.end() && !it->is_null()) {
    if (!it->is_array()) throw RecordError{"hosts is not an array"};
    a.hosts.reserve(it->size());
    for (const auto& element : *it) a.hosts.push_back(host_from(element));
  }
  return a;
}

// The document stays alive while `from` runs, because the readers hold references into it; what
// they return are copies. Only RecordError is caught, so a reader has to test a value's type
// before get<>, or the JSON library's own exception would escape to the caller.
template <class T, class F>
std::expected<T, DecodeError> decode_with(std::string_view text, F&& from) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(DecodeError{"malformed JSON"});
  try {
    return from(doc);
  } catch (const RecordError& e) {
    return std::unexpected(DecodeError{e.what});
  }
}

// Writes one compact line. Invalid UTF-8 is replaced with U+FFFD, where the library's default
// handling would throw.
std::string dump(const ordered& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

ordered session_json(const SessionTokens& s) {
  ordered o = ordered::object();
  o["accessToken"] = s.access_token;
  o["accessExpiresAt"] = format_iso_date(s.access_expires_at);
  o["refreshToken"] = s.refresh_token;
  return o;
}

// Unset dates are left out rather than written as null; optional_date reads both as none.
ordered host_json(const AccountHost& h) {
  ordered o = ordered::object();
  o["deviceKeyHash"] = h.device_key_hash;
  o["name"] = h.name;
  if (h.added_at) o["addedAt"] = format_iso_date(*h.added_at);
  if (h.last_seen_at) o["lastSeenAt"] = format_iso_date(*h.last_seen_at);
  return o;
}

ordered account_json(const AccountInfo& a) {
  ordered o = ordered::object();
  o["id"] = a.id;
  ordered hosts = ordered::array();
  for (const auto& h : a.hosts) hosts.push_back(host_json(h));
  o["hosts"] = std::move(hosts);
  return o;
}

// Digits of `text` at [pos, pos + n) as a number, or -1.
int digits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Numbers above 1e12 are read as milliseconds, others as seconds since 1970: 1700000000 and
// 1700000000000 both give 1.7e15 microseconds. 1e12 itself counts as seconds, lands past the year
// 9999 and is refused.
std::optional<AccountDate> date_from_number(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  const double micros = x > 1e12 ? x * 1e3 : x * 1e6;
  // Only the years 0 to 9999, which the ISO form writes with its four
  // digits: a date outside them could be decoded but not written back.
  constexpr double kFirst = -62167219200e6;  // 0000-01-01T00:00:00Z
  constexpr double kEnd = 253402300800e6;    // 10000-01-01T00:00:00Z
  if (!(micros >= kFirst && micros < kEnd)) return std::nullopt;
  // The range check must come first, since rounding a double that does not fit the integer gives
  // no usable result.
  return AccountDate(microseconds(std::llround(micros)));
}

// Accepts only UTC with upper-case 'T' and 'Z'; offsets such as "+01:00" are refused. The length
// check at the top makes the fixed positions up to t[19] readable.
std::optional<AccountDate> parse_iso_date(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS, 19 characters, then [.fraction] Z
  if (t.size() < 20) return std::nullopt;
  const int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  const int hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  // A field that digits could not read is -1 and fails its lower bound here. A leap second,
  // written as 60, is refused too.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                        std::chrono::day(unsigned(day))};
  // Catches days the month does not have, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t fraction_us = 0;
  if (t[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first fraction digit is worth 100000 microseconds, the next a tenth of that: ".25" gives
    // 200000 + 50000 = 250000. After six digits the scale is 0, so ".1234567" is cut to 123456,
    // not rounded.
    std::int64_t scale = 100000;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      fraction_us += (t[pos] - '0') * scale;  // digits past microseconds add nothing
      scale /= 10;
      ++pos;
    }
    // A point needs at least one digit after it.
    if (pos == start) return std::nullopt;
  }
  // The length is compared first: without a 'Z', pos can equal the size, and t[pos] would then be
  // out of range.
  if (pos + 1 != t.size() || t[pos] != 'Z') return std::nullopt;
  const auto days = std::chrono::sys_days(ymd);
  return AccountDate(std::chrono::duration_cast<microseconds>(days.time_since_epoch()) +
                     std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second) +
                     microseconds(fraction_us));
}

std::string format_iso_date(AccountDate date) {
  // floor, unlike a truncating cast, keeps the time of day non-negative before 1970: one
  // microsecond before the epoch falls on 1969-12-31 with 86399999999 microseconds, written as
  // 23:59:59.999999.
  const auto days = std::chrono::floor<std::chrono::days>(date);
  const std::chrono::year_month_day ymd(days);
  const auto in_day = date - days;
  const auto total_us = in_day.count();
  const long long secs = total_us / 1000000, us = total_us % 1000000;
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), secs / 3600, (secs / 60) % 60, secs % 60);
  std::string out(buf, std::size_t(n));
  // Whole seconds get no fraction; otherwise trailing zeros go, so 250000 becomes ".25". As the
  // value is not zero, the trimming stops at a digit and never reaches the point.
  if (us != 0) {
    std::snprintf(buf, sizeof buf, ".%06lld", us);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

// Session and account are both required, so a reply that has only one of them is an error, not a
// partial result.
std::expected<AuthReply, DecodeError> decode_auth_reply(std::string_view text) {
  return decode_with<AuthReply>(text, [](const json& doc) {
    const json& o = object_of(doc, "answer");
    return AuthReply{session_from(required(o, "session")), account_from(required(o, "account"))};
  });
}

// Here the account is the document itself, not nested under an "account" key as in the sign-in
// reply.
std::expected<AccountInfo, DecodeError> decode_account_info(std::string_view text) {
  return decode_with<AccountInfo>(text, [](const json& doc) { return account_from(doc); });
}

// Expects an "error" object with a string "code". Any other body, such as an HTML page, gives none
// without an error, so the caller can still report the bare status.
std::optional<std::string> decode_error_code(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto error = doc.find("error");
  if (error == doc.end() || !error->is_object()) return std::nullopt;
  auto code = error->find("code");
  if (code == error->end() || !code->is_string()) return std::nullopt;
  return code->get<std::string>();
}

std::string encode(const SessionTokens& s) { return dump(session_json(s)); }
std::string encode(const AccountHost& h) { return dump(host_json(h)); }
std::string encode(const AccountInfo& a) { return dump(account_json(a)); }
// Nests both records under the keys that decode_auth_reply requires, so its output can be read
// back.
std::string encode(const AuthReply& r) {
  ordered o = ordered::object();
  o["session"] = session_json(r.session);
  o["account"] = account_json(r.account);
  return dump(o);
}

// The authorization code is left out when there is none, not sent as null.
std::string sign_in_body(const AppleCredential& c) {
  ordered o = ordered::object();
  o["identityToken"] = c.identity_token;
  o["nonce"] = c.nonce;
  if (c.authorization_code) o["authorizationCode"] = *c.authorization_code;
  o["client"] = "host";
  return dump(o);
}

// The body of both the refresh and the sign-out request.
std::string refresh_token_body(std::string_view refresh_token) {
  ordered o = ordered::object();
  o["refreshToken"] = std::string(refresh_token);
  return dump(o);
}

}  // namespace kova_host_kit::account
