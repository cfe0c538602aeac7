/*
 * Runs a web sign-in from fresh random values to a signed-in account. web_sign_in makes a nonce
 * and a state, builds the start URL, waits for the runner's callback and has result_from check it
 * against the same state; sign_in_through_web passes the outcome to the account.
 */
#include "kova_host_kit/account/web_sign_in.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "kova_host_kit/account/account_api.hpp"
#include "kova_host_kit/account/host_account.hpp"
#include "kova_trust/crypto/crypto.hpp"

namespace kova_host_kit::account {

std::uint64_t secure_random_word() {
  std::uint64_t word = 0;
  auto* p = reinterpret_cast<unsigned char*>(&word);
  std::size_t got = 0;
  while (got < sizeof word) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop fills
    // the word piece by piece.
    const ssize_t n = ::getrandom(p + got, sizeof word - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness: nothing safe to hand out
    }
    got += std::size_t(n);
  }
  return word;
}

std::string random_string(std::size_t length, std::string_view alphabet, const RandomWords& words) {
  const std::uint64_t n = alphabet.size();
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    // The top 64 bits of word * n are an index from 0 to n - 1: with n = 64 the word 2^63 gives
    // 2^69, and 2^69 >> 64 is 32. The alphabet must not be empty.
    unsigned __int128 m = static_cast<unsigned __int128>(words()) * n;
    auto low = static_cast<std::uint64_t>(m);
    if (low < n) {
      // This is 2^64 mod n, the number of words left over when they are shared out evenly;
      // redrawing that many keeps each letter equally likely. For n = 10 it is 6, for n = 64 it is
      // 0.
      const std::uint64_t threshold = (0 - n) % n;
      while (low < threshold) {
        m = static_cast<unsigned __int128>(words()) * n;
        low = static_cast<std::uint64_t>(m);
      }
    }
    out += alphabet[static_cast<std::size_t>(m >> 64)];
  }
  return out;
}

// A length below the minimum is raised to it, so the result can be longer than asked.
std::string make_nonce(std::size_t length) {
  return random_string(std::max(length, kMinNativeNonceLength), kNativeNonceAlphabet);
}

std::string sha256_hex(std::string_view text) {
  const auto digest = kova_trust::crypto::sha256(
      kova_trust::crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (auto b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<std::string> start_url(std::string_view base_url, std::string_view state, std::string_view nonce_hash) {
  auto base = parse_web_address(base_url);
  // A base with its own query is refused, because the "?" added below has to be the only one.
  if (!base || !base->query.empty()) return std::nullopt;
  std::string path = base->path;
  while (path.ends_with('/')) path.pop_back();
  const auto& o = base->origin;
  const bool default_port = (o.scheme == "https" && o.port == 443) || (o.scheme == "http" && o.port == 80);
  std::string out = o.scheme + "://" + (o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host);
  if (!default_port) out += ":" + std::to_string(o.port);
  out += path;
  out += kWebStartPath;
  out += "?state=" + encode_path_segment(state) + "&nonce=" + encode_path_segment(nonce_hash);
  return out;
}

QCoro::Task<std::expected<WebSignInResult, WebSignInFailure>> web_sign_in(std::string base_url,
                                                                          WebSessionRunner& runner) {
  const std::string nonce = random_string(kWebTokenLength);
  const std::string state = random_string(kWebTokenLength);
  // The URL carries just the nonce's hash; the plain nonce stays in this coroutine until it goes
  // into the result.
  auto url = start_url(base_url, state, sha256_hex(nonce));
  if (!url) co_return std::unexpected(WebSignInFailure::Failed);
  auto callback = co_await runner.run(std::move(*url), std::string(kCallbackScheme));
  if (!callback) co_return std::unexpected(callback.error());
  co_return result_from(*callback, state, nonce);
}

// The account and the runner are held by reference across the waits, so both must outlive the
// task.
QCoro::Task<> sign_in_through_web(HostAccount& account, std::string base_url, WebSessionRunner& runner) {
  auto result = co_await web_sign_in(std::move(base_url), runner);
  if (!result) {
    account.sign_in_did_fail(result.error() == WebSignInFailure::Cancelled);
    co_return;
  }
  co_await account.sign_in(result->credential());
}

}  // namespace kova_host_kit::account
