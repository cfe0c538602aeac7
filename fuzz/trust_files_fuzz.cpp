// The files the daemon's trust state is loaded from at start, as a crash, a
// full disk, a restore or a hand edit may leave them: host.toml, the secret
// store's entries (device key, at-rest key, password record, TOTP secret),
// grants.bin and audit.log. The loader refuses or starts; it never crashes.
//
// Each record: a file byte, a 16-bit big-endian length and the file's bytes.
// Files 4 and 5 are the password record and the TOTP secret sealed under the
// at-rest key the harness writes, so their contents are read past the seal.
// The device key and the at-rest key are valid ones unless a record replaces
// them.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "kova_rt/clock.hpp"
#include "kova_rt/log.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/secret_store.hpp"
#include "kova_trust/crypto/sealed.hpp"
#include "kova_trust/state/trust_state.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A fixed generator, so that one input loads the same way every time.
class FixedRandom final : public kova_trust::RandomSource {
 public:
  std::expected<void, kova_trust::RandomFailure> fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(++n_ * 131);
    return {};
  }

 private:
  std::uint32_t n_ = 0;
};

struct Fixture {
  fs::path dir;
  Bytes identity;  // a device key as the daemon stores it
  Bytes at_rest = Bytes(32, 0x5a);

  Fixture() {
    kova_rt::log::init(kova_rt::log::Filter::from_env_value(""));
    std::string dir_template = (fs::temp_directory_path() / "trust_files_fuzz.XXXXXX").string();
    if (!::mkdtemp(dir_template.data())) std::abort();
    dir = dir_template;
    kova_trust::MemorySecretStore store;
    if (!kova_trust::load_identity_key(store)) std::abort();
    auto entry = store.get(kova_trust::kIdentityKeyEntry);
    if (!entry || !*entry) std::abort();
    identity.assign((*entry)->view().begin(), (*entry)->view().end());
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  static const auto key = kova_trust::crypto::Aes256Gcm::create(fixture.at_rest);
  if (!key) std::abort();
  FixedRandom random;

  std::map<std::string, Bytes> files{
      {"keys/" + std::string(kova_trust::kIdentityKeyEntry), fixture.identity},
      {"keys/" + std::string(kova_trust::kAtRestKeyEntry), fixture.at_rest},
  };
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 3) {
    const std::uint8_t which = in[0] % 8;
    const std::size_t len = std::min<std::size_t>(std::size_t{in[1]} << 8 | in[2], in.size() - 3);
    const std::span<const std::uint8_t> bytes = in.subspan(3, len);
    in = in.subspan(3 + len);
    Bytes content(bytes.begin(), bytes.end());
    if (which == 4 || which == 5) {
      auto sealed = kova_trust::seal_password(*key, bytes, random);
      if (!sealed) std::abort();
      content.assign(sealed->begin(), sealed->end());
    }
    static const char* const kNames[] = {"host.toml", "keys/kova-identity-p256", "keys/kova-at-rest-key",
                                         "keys/password.record", "keys/password.record", "keys/totp.secret",
                                         "grants.bin", "audit.log"};
    files[kNames[which]] = std::move(content);
  }

  std::error_code ec;
  fs::remove_all(fixture.dir, ec);
  fs::create_directories(fixture.dir / "keys");
  for (const auto& [name, content] : files) write_file(fixture.dir / name, content);

  kova_rt::ManualClock clock;
  kova_trust::TrustStateEnv env;
  env.os_random = &random;
  env.system_random = &random;
  auto state = kova_trust::load_trust_state(fixture.dir / "host.toml", fixture.dir, clock, env);
  if (!state && state.error() == kova_trust::TrustStateError::AtRestKeyBadLength &&
      files["keys/" + std::string(kova_trust::kAtRestKeyEntry)].size() == 32) {
    std::abort();
  }
  return 0;
}
