#include "kova_wire/local/operation_digest.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kova_rt/log.hpp"

namespace kova_wire::local {
namespace {

constexpr kova_rt::log::Logger kOperationDigestLog("kova_wire::local");

// SHA-256 over pieces fed one after the other. A failing digest context means
// the process is out of memory; nothing sensible can be answered then.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      fail();
    }
  }

  void update(std::string_view bytes) {
    if (!bytes.empty() && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
      fail();
    }
  }

  std::string finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &n) != 1 || n != kOperationDigestSize) {
      fail();
    }
    return std::string(reinterpret_cast<const char*>(out), n);
  }

 private:
  [[noreturn]] static void fail() {
    kOperationDigestLog.error("SHA-256 unavailable");
    std::abort();
  }

  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Appends `v` as a varint.
void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace

std::string operation_digest(const kova::local::v1::WriteSecret& change) {
  // The encoding of {utf8_secret, expected_revision}: field 1 (key 0x0A,
  // length, bytes) when the secret is not empty, then field 3 (key 0x18,
  // varint) when the revision is not 0. Only the length is copied.
  Sha256 sha;
  const std::string& secret = change.utf8_secret();
  if (!secret.empty()) {
    std::string head(1, '\x0a');
    put_varint(head, secret.size());
    sha.update(head);
    sha.update(secret);
  }
  if (change.expected_revision() != 0) {
    std::string tail(1, '\x18');
    put_varint(tail, change.expected_revision());
    sha.update(tail);
  }
  return sha.finish();
}

std::string operation_digest(const kova::local::v1::UpdateSettings& change) {
  kova::local::v1::UpdateSettings digested;
  digested.set_expected_revision(change.expected_revision());
  if (change.has_patch()) {
    kova::local::v1::SettingsPatch patch = change.patch();
    patch.set_unknown_fields({});
    digested.set_patch(std::move(patch));
  }
  Sha256 sha;
  sha.update(digested.encode(kova_wire::Profile::Preserving));
  return sha.finish();
}

}  // namespace kova_wire::local
