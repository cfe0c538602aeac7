// The web sign-in's callback: its query items and the verdict on them.
// Plain functions on text, no I/O.
#pragma once

#include <cstdint>
#include "kova_rt/expected.hpp"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova_host_kit/account/account_records.hpp"

namespace kova_host_kit::account {

enum class WebSignInFailure : std::uint8_t { Cancelled, Failed };

struct WebSignInResult {
  std::string identity_token;
  std::optional<std::string> authorization_code;
  std::string nonce;  // raw
  AppleCredential credential() const { return {identity_token, authorization_code, nonce}; }
  friend bool operator==(const WebSignInResult&, const WebSignInResult&) = default;
};

struct QueryItem {
  std::string name;
  std::optional<std::string> value;  // absent for an item without "="
  friend bool operator==(const QueryItem&, const QueryItem&) = default;
};

// The percent-decoded query items of a URL, in order; empty when the URL has
// no query or does not split into components (a bad percent escape).
std::vector<QueryItem> query_items(std::string_view url);
// The value of the first item named exactly `name`; an item without a value
// counts as absent.
std::optional<std::string> query_value(std::string_view name, const std::vector<QueryItem>& items);

// The callback's verdict: "error=cancelled" is a cancellation; a missing or
// different state (exact comparison) or a missing or empty "id_token" fails.
std::expected<WebSignInResult, WebSignInFailure> result_from(std::string_view callback_url, std::string_view state,
                                                             std::string_view nonce);

}  // namespace kova_host_kit::account
