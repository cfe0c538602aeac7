// Web sign-in: the browser runs the account service's start page, which
// signs the person in and comes back to the app through the "orvane-auth"
// scheme with the identity token. The state and the raw nonce never leave
// the running flow; the start page sees only the nonce's hash.
#pragma once

#include <cstdint>
#include "kova_rt/expected.hpp"
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "kova_host_kit/account/account_records.hpp"
#include "kova_host_kit/account/web_callback.hpp"

namespace kova_host_kit::account {

class HostAccount;

inline constexpr std::string_view kWebStartPath = "/v1/auth/apple/web/start";
inline constexpr std::string_view kCallbackScheme = "orvane-auth";
inline constexpr std::string_view kWebAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_";
inline constexpr std::string_view kNativeNonceAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-._";
inline constexpr std::size_t kWebTokenLength = 32;
inline constexpr std::size_t kMinNativeNonceLength = 16;

// A 64-bit word from the system's secure random source.
std::uint64_t secure_random_word();
using RandomWords = std::function<std::uint64_t()>;

// `length` characters, each drawn uniformly from `alphabet` (multiply and
// reject on 64-bit words, so no character is favoured).
std::string random_string(std::size_t length, std::string_view alphabet = kWebAlphabet,
                          const RandomWords& words = secure_random_word);
// At least 16 characters from the 65-character nonce alphabet.
std::string make_nonce(std::size_t length);
// SHA-256 of the UTF-8 bytes, 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// The base address with the start path appended to its own path and the
// query "state", then "nonce" (the nonce's hash); none when the base is not
// an address the account client takes.
std::optional<std::string> start_url(std::string_view base_url, std::string_view state, std::string_view nonce_hash);

// Runs one web session: opens `url` and waits for the callback URL of
// `scheme`.
class WebSessionRunner {
 public:
  virtual ~WebSessionRunner() = default;
  virtual QCoro::Task<std::expected<std::string, WebSignInFailure>> run(std::string url, std::string scheme) = 0;
};

// The whole flow: a fresh nonce and state, the start URL, one session, the
// callback's verdict.
QCoro::Task<std::expected<WebSignInResult, WebSignInFailure>> web_sign_in(std::string base_url,
                                                                          WebSessionRunner& runner);

// What the sign-in button does: the flow, then the account model's sign-in
// with the credential, or its failure handler (quiet when cancelled).
QCoro::Task<> sign_in_through_web(HostAccount& account, std::string base_url, WebSessionRunner& runner);

}  // namespace kova_host_kit::account
