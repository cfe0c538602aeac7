/*
 * Reads the URL that ends a web sign-in and turns it into a result or a failure. query_items
 * splits and decodes the query, query_value looks names up in it, and result_from checks for
 * cancellation, then the state, then the token. A URL that can't be decoded gives no items, and so
 * fails at the state check.
 */
#include "kova_host_kit/account/web_callback.hpp"

namespace kova_host_kit::account {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `text`; none for a "%" not followed by two hex digits.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      // Everything but "%" is copied as it is, so a "+" stays a plus and does not become a space.
      out += text[i];
      continue;
    }
    // The second digit sits at i + 2: in "a%4", i = 1 and 3 >= 3, so the cut-off escape is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::vector<QueryItem> query_items(std::string_view url) {
  // The fragment goes first, or a "?" inside it would be taken for the start of the query.
  const auto fragment = url.find('#');
  if (fragment != std::string_view::npos) url = url.substr(0, fragment);
  const auto q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  // Like a URL parser, a bad escape anywhere means no components at all.
  if (!percent_decoded(url.substr(0, q))) return {};
  std::vector<QueryItem> items;
  std::size_t pos = 0;
  for (;;) {
    auto end = query.find('&', pos);
    std::string_view item = query.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    QueryItem parsed;
    const auto eq = item.find('=');
    auto name = percent_decoded(item.substr(0, eq));
    if (!name) return {};
    parsed.name = std::move(*name);
    // Splits at the first "=" only, so "a=b=c" has the value "b=c". Without one the whole item is
    // the name.
    if (eq != std::string_view::npos) {
      auto value = percent_decoded(item.substr(eq + 1));
      if (!value) return {};
      parsed.value = std::move(*value);
    }
    items.push_back(std::move(parsed));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return items;
}

std::optional<std::string> query_value(std::string_view name, const std::vector<QueryItem>& items) {
  // With duplicate names the first item wins.
  for (const auto& item : items) {
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

std::expected<WebSignInResult, WebSignInFailure> result_from(std::string_view callback_url, std::string_view state,
                                                             std::string_view nonce) {
  const auto items = query_items(callback_url);
  // Comes before the state check, so a cancelled sign-in is reported as such even when the
  // callback carries no state.
  if (query_value("error", items) == "cancelled") return std::unexpected(WebSignInFailure::Cancelled);
  const auto sent_state = query_value("state", items);
  if (!sent_state || *sent_state != state) return std::unexpected(WebSignInFailure::Failed);
  auto token = query_value("id_token", items);
  if (!token || token->empty()) return std::unexpected(WebSignInFailure::Failed);
  return WebSignInResult{std::move(*token), query_value("code", items), std::string(nonce)};
}

}  // namespace kova_host_kit::account
