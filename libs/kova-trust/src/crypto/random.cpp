/*
 * Provides two sources of random bytes, one reading the kernel through getentropy and one using
 * OpenSSL's RAND_bytes, behind the same RandomSource interface. Callers choose how failure is
 * handled: fill_os_random aborts the process, while fill_system_random logs and returns an error.
 * Either function works with whichever source it is given. A source that fails partway may already
 * have written some of the buffer, so its contents must not be used after an error.
 */
#include "kova_trust/crypto/random.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "kova_rt/log.hpp"

namespace kova_trust {
namespace {

constexpr kova_rt::log::Logger kRandomLog{"kova_trust::random"};

class OsRandomSource final : public RandomSource {
 public:
  std::expected<void, RandomFailure> fill(std::span<std::uint8_t> out) override {
    // getentropy serves at most 256 bytes per call.
    while (!out.empty()) {
      // A 600-byte request is served as 256, 256 and 88.
      const std::size_t chunk = out.size() < 256 ? out.size() : 256;
      if (::getentropy(out.data(), chunk) != 0) return std::unexpected(RandomFailure{errno});
      out = out.subspan(chunk);
    }
    return {};
  }
};

class SystemRandomSource final : public RandomSource {
 public:
  std::expected<void, RandomFailure> fill(std::span<std::uint8_t> out) override {
    while (!out.empty()) {
      // RAND_bytes takes its count as an int, so larger requests are split into pieces of 1 GiB
      // that fit.
      const std::size_t chunk = out.size() < (1u << 30) ? out.size() : (1u << 30);
      if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
        const unsigned long code = ERR_get_error();
        // Used when OpenSSL has queued no reason. The text is logged here because the
        // RandomFailure returned does not carry it.
        char text[256] = "RAND_bytes failed";
        if (code != 0) ERR_error_string_n(code, text, sizeof text);
        ERR_clear_error();
        kRandomLog.warn("RAND_bytes failed", kova_rt::log::kv("error", std::string_view(text)));
        return std::unexpected(RandomFailure{});
      }
      out = out.subspan(chunk);
    }
    return {};
  }
};

}  // namespace

// The object is created on first use and lives until the program exits, so the reference can be
// stored.
RandomSource& os_random_source() {
  static OsRandomSource source;
  return source;
}

RandomSource& system_random_source() {
  static SystemRandomSource source;
  return source;
}

std::string_view to_string(RandomError error) {
  switch (error) {
    case RandomError::SystemRandomFailed:
      return "system random failed";
  }
  return "system random failed";
}

// For callers that cannot go on without random bytes: it returns only when the buffer is full.
void fill_os_random(std::span<std::uint8_t> out, RandomSource& source) {
  auto filled = source.fill(out);
  if (filled) return;
  // Zero means the source gave no errno, so strerror is not asked to explain it.
  const int err = filled.error().os_error;
  const std::string message =
      std::string("OS random source failed: ") + (err != 0 ? std::strerror(err) : "no reason given");
  kRandomLog.error(message);
  // The log may be filtered; the reason must still reach standard error.
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

// Reduces the source's failure to one RandomError value; the errno survives only in the log line.
std::expected<void, RandomError> fill_system_random(std::span<std::uint8_t> out, RandomSource& source) {
  auto filled = source.fill(out);
  if (!filled) {
    kRandomLog.warn("system random failed", kova_rt::log::kv("os_error", filled.error().os_error));
    return std::unexpected(RandomError::SystemRandomFailed);
  }
  return {};
}

}  // namespace kova_trust
