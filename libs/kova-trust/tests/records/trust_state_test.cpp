/*
 * Runs the loader of the trust state against a temporary folder and checks what a start creates,
 * keeps, refuses or treats as unset. Each load on the same folder stands for one start of the
 * host, so a test lays out or damages files, loads, and then looks at both the returned state and
 * the bytes on disk. The password, the identity and the at-rest key depend on each other: a record
 * opens again only under the at-rest key that sealed it. Starts that must fail are checked for
 * their exact error and, where key files are involved, for what they left in the folder.
 */
#include "kova_trust/state/trust_state.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <type_traits>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "fakes/fake_random.hpp"
#include "fakes/temp_dir.hpp"
#include "kova_trust/credentials/password_record.hpp"
#include "kova_trust/crypto/sealed.hpp"

namespace kova_trust {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty vector, not an error, so a missing file shows up as
// a failed comparison or size check.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content but creates no folders: the parent must be there already, through an
// earlier load or create_directories.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The same bytes on every call, so a test can compare a loaded record with a fresh sample. `setup`
// counts up from 0 and `file` counts down from 255 (255, 254, 253 and so on), so one taken for the
// other would not compare equal.
OpaqueRecord sample_password_record() {
  OpaqueRecord r;
  for (std::size_t i = 0; i < r.setup.size(); ++i) r.setup[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < r.file.size(); ++i) r.file[i] = static_cast<std::uint8_t>(255 - i);
  r.credential_id.fill(0xC1);
  return r;
}

// A PKCS#8 document holding a P-384 key: well formed, but not the identity's curve.
std::string p384_pkcs8() {
  EVP_PKEY* key = EVP_EC_gen("P-384");
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the buffer itself and stores its address there. The bytes
  // therefore have to be copied into `out` before OPENSSL_free, and the key and the PKCS#8
  // structure are freed separately.
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(key);
  return out;
}

// Every member the loader builds is always there: a trust state has no empty
// form to hand out.
static_assert(!std::is_default_constructible_v<TrustState>);

class TrustStateTest : public ::testing::Test {
 protected:
  // Lies beside the data folder, not in it, so the settings can be written before any data folder
  // exists. Tests that write no such file start with the default settings.
  fs::path settings() const { return dir_.path() / "host.toml"; }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path keys() const { return data() / "keys"; }

  // May be called repeatedly in one test: every call uses the same paths and clock, so the next
  // one finds what the last one left on disk.
  std::expected<TrustState, TrustStateError> load(TrustStateEnv env = {}) {
    return load_trust_state(settings(), data(), clock_, std::move(env));
  }

  // A first start that sets a password (sealed under the at-rest key it
  // made); the identity's SPKI, empty when the start failed.
  std::vector<std::uint8_t> first_start_with_a_password() {
    fs::create_directories(data());
    auto state = load();
    if (!state) return {};
    auto sealed = seal_password(state->credentials->at_rest_key(), password_record::encode(sample_password_record()));
    if (!sealed || !state->credentials->secret_store()->put(kPasswordRecordEntry, *sealed)) return {};
    // Copied out because the state, and the identity with it, ends when this returns.
    return {state->identity->spki().begin(), state->identity->spki().end()};
  }

  testing::TempDir dir_;
  kova_rt::ManualClock clock_;
};

// The first start must make the keys, and the second must find them together with the password,
// the grant and the audit record written in between. Only the boot id may differ.
TEST_F(TrustStateTest, FirstStartThenRestartKeepsTheState) {
  fs::create_directories(data());
  std::string first_boot;
  std::vector<std::uint8_t> spki;
  {
    // The enclosing block destroys this state before the second load, as the end of a process
    // would. What is needed later is copied to `first_boot` and `spki`.
    auto state = load();
    ASSERT_TRUE(state) << to_string(state.error());
    // The mask drops the set-id and sticky bits, so this compares just the rwx bits: the owner has
    // all of them, group and others none (0700).
    EXPECT_EQ(fs::status(keys()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(read_file(keys() / "kova-at-rest-key").size(), 32u);
    EXPECT_FALSE(fs::exists(data() / "grants.bin"));
    EXPECT_FALSE(fs::exists(data() / "audit.log"));
    EXPECT_FALSE(state->credentials->opaque_record(AuthMethod::Password));
    EXPECT_FALSE(state->credentials->totp().enabled());
    PermissionFlags all;
    all.fill(true);
    EXPECT_EQ(state->credentials->unattended_permissions(), all);
    EXPECT_EQ(state->settings, TrustSettings{});
    EXPECT_EQ(state->approvals->limits().timeout, 30s);
    // Seven days: 7 × 24 × 3600 = 604800 seconds, the default when no settings file is there.
    EXPECT_EQ(state->kept_sessions->keep_time(), 604'800s);
    EXPECT_FALSE(state->host->current().has_value());
    EXPECT_EQ(state->local_hub->boot_id().size(), 16u);
    // The account context follows from the identity's public key alone, so computing it again here
    // must give the digest that the credentials hold.
    const auto account = crypto::account_context(state->identity->spki());
    EXPECT_EQ(state->credentials->account_context().digest, account.digest);
    EXPECT_EQ(state->credentials->account_context().label.size(), 15u);

    // What the first run leaves behind: a password, a grant, an audit record.
    auto sealed = seal_password(state->credentials->at_rest_key(), password_record::encode(sample_password_record()));
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(state->credentials->secret_store()->put(kPasswordRecordEntry, *sealed));
    grants::Grant grant;
    grant.key.assign(91, 3);
    ASSERT_TRUE(state->grants->put(grant));
    state->audit->append("session.start", "started", {}, 501);
    first_boot = state->local_hub->boot_id();
    spki.assign(state->identity->spki().begin(), state->identity->spki().end());
  }
  const auto at_rest = read_file(keys() / "kova-at-rest-key");

  auto again = load();
  ASSERT_TRUE(again) << to_string(again.error());
  EXPECT_EQ(read_file(keys() / "kova-at-rest-key"), at_rest);
  EXPECT_EQ(std::vector<std::uint8_t>(again->identity->spki().begin(), again->identity->spki().end()), spki);
  const auto password = again->credentials->opaque_record(AuthMethod::Password);
  ASSERT_TRUE(password);
  EXPECT_EQ(password->file, sample_password_record().file);
  EXPECT_EQ(again->grants->list().size(), 1u);
  // One record was appended before the restart, so a last number of 1 shows that the log was read
  // back and that the start itself added no record.
  EXPECT_EQ(again->audit->last_seq(), 1u);
  EXPECT_NE(again->local_hub->boot_id(), first_boot);
}

// A backup that gives every key file a second name (as `cp -al` does) changes
// nothing: the next start reads the same identity, at-rest key and password,
// and moves nothing aside.
TEST_F(TrustStateTest, KeyFilesWithASecondNameAreReadAndKept) {
  const auto spki = first_start_with_a_password();
  ASSERT_FALSE(spki.empty());
  const auto at_rest = read_file(keys() / "kova-at-rest-key");
  const auto backup = dir_.path() / "backup";
  fs::create_directory(backup);
  for (const auto& entry : fs::directory_iterator(keys()))
    ASSERT_EQ(::link(entry.path().c_str(), (backup / entry.path().filename()).c_str()), 0);

  // The second round shows that the first start on the linked files left them as it found them.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto state = load();
    ASSERT_TRUE(state) << to_string(state.error());
    EXPECT_EQ(std::vector<std::uint8_t>(state->identity->spki().begin(), state->identity->spki().end()), spki);
    EXPECT_EQ(read_file(keys() / "kova-at-rest-key"), at_rest);
    const auto password = state->credentials->opaque_record(AuthMethod::Password);
    ASSERT_TRUE(password);
    EXPECT_EQ(password->file, sample_password_record().file);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(keys())) names.insert(entry.path().filename().string());
    // The exact set of names: a leftover temporary file or a key moved aside would add one and
    // fail here.
    EXPECT_EQ(names, (std::set<std::string>{"kova-at-rest-key", "kova-identity-p256", "password.record"}));
    // Still the inode that the backup links to. Had the start replaced the file by a new one, the
    // count would be back at 1.
    EXPECT_EQ(fs::hard_link_count(keys() / "kova-identity-p256"), 2u);
  }
}

// The folder opened at start is the one every key comes from: a `keys` put
// in its place once the store has it open (someone who may write the data
// folder, racing the start) neither gives the identity one at-rest key and
// password and the credentials another, nor receives anything.
TEST_F(TrustStateTest, KeysReplacedAfterTheOpenLeaveEveryKeyFromTheFolderOpened) {
  const auto spki = first_start_with_a_password();
  ASSERT_FALSE(spki.empty());
  const auto at_rest = read_file(keys() / "kova-at-rest-key");
  const auto held = data() / "held";
  int opens = 0;
  TrustStateEnv env;
  env.open_store = [&](const std::optional<fs::path>& data_dir) {
    auto store = open_secret_store(data_dir);
    // The swap comes after the real open and only once. A second open by path would get the new,
    // empty folder and make fresh keys there, which the count below and the comparisons with the
    // first start rule out.
    if (++opens == 1) {
      fs::rename(keys(), held);
      fs::create_directory(keys());
    }
    return store;
  };
  auto state = load(std::move(env));
  ASSERT_TRUE(state) << to_string(state.error());
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(state->identity->spki().begin(), state->identity->spki().end()), spki);
  const auto password = state->credentials->opaque_record(AuthMethod::Password);
  ASSERT_TRUE(password);
  EXPECT_EQ(password->file, sample_password_record().file);
  EXPECT_EQ(read_file(held / "kova-at-rest-key"), at_rest);
  EXPECT_TRUE(fs::is_empty(keys()));
}

TEST_F(TrustStateTest, AtRestKeyOfABadLengthStopsTheStartUntouched) {
  ASSERT_TRUE(load());
  // Empty, one byte short and one byte over the 32 that a key has. An empty file counts as a bad
  // key, not as a missing one, so no new key takes its place.
  for (std::size_t size : {0u, 31u, 33u}) {
    const std::string bad(size, '\x11');
    write_file(keys() / "kova-at-rest-key", bad);
    auto state = load();
    ASSERT_FALSE(state) << size;
    EXPECT_EQ(state.error(), TrustStateError::AtRestKeyBadLength) << size;
    EXPECT_EQ(read_file(keys() / "kova-at-rest-key"), std::vector<std::uint8_t>(bad.begin(), bad.end())) << size;
  }
}

TEST_F(TrustStateTest, IdentityKeyThatIsNotP256StopsTheStartUntouched) {
  // No load has run yet, so the folder for the planted key has to be made here.
  fs::create_directories(keys());
  const std::string foreign = p384_pkcs8();
  write_file(keys() / "kova-identity-p256", foreign);
  auto state = load();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), TrustStateError::Identity);
  EXPECT_EQ(read_file(keys() / "kova-identity-p256"), std::vector<std::uint8_t>(foreign.begin(), foreign.end()));
  EXPECT_FALSE(fs::exists(keys() / "kova-at-rest-key"));  // nothing after the identity ran
}

TEST_F(TrustStateTest, EntriesSealedUnderAnotherKeyLeaveNoPasswordAndNoTotp) {
  ASSERT_TRUE(load());
  // A valid key of the right length, but not the one the first start made. Both entries are
  // well-formed sealed data that this host cannot open; the start goes on and treats them as not
  // set.
  auto other = crypto::Aes256Gcm::create(crypto::Bytes(32, 0x77));
  ASSERT_TRUE(other);
  auto sealed = seal_password(*other, password_record::encode(sample_password_record()));
  auto totp = seal_password(*other, crypto::Bytes(20, 0x01));
  ASSERT_TRUE(sealed && totp);
  write_file(keys() / "password.record", std::string(sealed->begin(), sealed->end()));
  write_file(keys() / "totp.secret", std::string(totp->begin(), totp->end()));
  auto state = load();
  ASSERT_TRUE(state) << to_string(state.error());
  EXPECT_FALSE(state->credentials->opaque_record(AuthMethod::Password));
  EXPECT_FALSE(state->credentials->totp().enabled());
}

TEST_F(TrustStateTest, FailingSystemRandomStopsTheFirstStart) {
  testing::FailingRandomSource failing;
  TrustStateEnv env;
  // Only a pointer is handed over, so `failing` has to outlive the load.
  env.system_random = &failing;
  auto state = load(env);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), TrustStateError::SystemRandomFailed);
  EXPECT_FALSE(fs::exists(keys() / "kova-at-rest-key"));
}

TEST_F(TrustStateTest, SettingsFile) {
  struct Case {
    std::string text;
    std::optional<TrustSettings> expected;  // nullopt: the start stops
    kova_rt::Duration timeout;
    SettingsError error = SettingsError::Syntax;  // when the start stops
  };
  // Settings keep the number as written, while the approvals use a bounded one: 0 is stored as 0
  // but gives 5 s, 1000 gives 120 s, and 45 stays 45 s. 4294967296 is 2^32, one more than 32
  // unsigned bits hold.
  const Case cases[] = {
      {"", TrustSettings{}, 30s},
      {"approval_timeout_s = 0\n", TrustSettings{0, 604'800}, 5s},
      {"approval_timeout_s = 1000\nsession_keep_s = 60\n", TrustSettings{1000, 60}, 120s},
      {"access_mode = \"approval\"\napproval_timeout_s = 45\n", TrustSettings{45, 604'800}, 45s},
      {"approval_timeout_s = \"soon\"\n", std::nullopt, {}, SettingsError::BadNumber},
      {"approval_timeout_s = -1\n", std::nullopt, {}, SettingsError::BadNumber},
      {"session_keep_s = 4294967296\n", std::nullopt, {}, SettingsError::BadNumber},
      {"approval_timeout_s = = 3\n", std::nullopt, {}, SettingsError::Syntax},
      {"approval_timeout_s = 1 # \xff\n", std::nullopt, {}, SettingsError::NotUtf8},
      // Code points the TOML library cannot tell from whitespace without
      // undefined behaviour: in a key, in a value, in a string and a comment.
      {"_\u03f0 = 1\napproval_timeout_s = 7\n", TrustSettings{7, 604'800}, 7s},
      {"approval_timeout_s = \u00e9\n", std::nullopt, {}, SettingsError::Syntax},
      {"name = \"Caf\u00e9 \u2c90\" # \u00a1\napproval_timeout_s = 8\n", TrustSettings{8, 604'800}, 8s},
  };
  // The rows share one data folder, so from the second successful start on the keys are already
  // there; only the settings text changes.
  for (const Case& c : cases) {
    write_file(settings(), c.text);
    auto state = load();
    if (!c.expected) {
      ASSERT_FALSE(state) << c.text;
      EXPECT_EQ(state.error(), TrustStateError::SettingsInvalid) << c.text;
      // The loader reports any bad text as SettingsInvalid, so the text is parsed once more
      // directly to check the precise reason.
      EXPECT_EQ(parse_trust_settings(c.text, settings()).error(), c.error) << c.text;
      // Needed because the checks below dereference `expected`, which is empty for these rows.
      continue;
    }
    ASSERT_TRUE(state) << c.text << to_string(state.error());
    EXPECT_EQ(state->settings, *c.expected) << c.text;
    EXPECT_EQ(state->approvals->limits().timeout, c.timeout) << c.text;
    EXPECT_EQ(state->kept_sessions->keep_time(), std::chrono::seconds(c.expected->session_keep_s));
  }
  // A settings file that exists but cannot be read.
  fs::remove(settings());
  // A directory at the path exists but cannot be read as a file. Unlike a missing file, which
  // means defaults, this stops the start.
  fs::create_directory(settings());
  auto state = load();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), TrustStateError::SettingsUnreadable);
}

TEST_F(TrustStateTest, WithoutADataDirectoryEverythingLivesInMemory) {
  auto state = load_trust_state(settings(), std::nullopt, clock_);
  ASSERT_TRUE(state) << to_string(state.error());
  // The credentials write through the same store that holds the identity key.
  auto key = state->credentials->secret_store()->get(kAtRestKeyEntry);
  // Two levels: the outer one says that the lookup worked, the inner one that the entry exists.
  // Both must hold before the bytes are reached.
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->size(), 32u);
  auto identity = state->credentials->secret_store()->get(kIdentityKeyEntry);
  ASSERT_TRUE(identity && *identity);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace
}  // namespace kova_trust
