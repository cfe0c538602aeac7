// Setting the host password and finishing password logins against the
// lockout, end to end with a viewer built from the same OPAQUE blocks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "kova_trust/credentials/login_guard.hpp"
#include "kova_trust/opaque/opaque_protocol.hpp"
#include "kova_trust/credentials/password_record.hpp"
#include "fakes/hex.hpp"

namespace kova_trust {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kLoginSpki(91, 0x33);
const Bytes kLoginContext(45, 0x44);

using testing::bytes_of;

crypto::Aes256Gcm at_rest_key() { return *crypto::Aes256Gcm::create(Bytes(32, 0x55)); }

// A store whose writes can be made to fail, over a memory store.
class FlakyStore final : public SecretStore {
 public:
  bool fail_writes = false;
  MemorySecretStore inner;

  std::expected<std::optional<crypto::SecretBytes>, SecretStoreError> get(std::string_view name) const override {
    return inner.get(name);
  }
  std::expected<void, SecretStoreError> put(std::string_view name, crypto::ByteView bytes) override {
    if (fail_writes) return std::unexpected(SecretStoreError::WriteFailed);
    return inner.put(name, bytes);
  }
  std::expected<StoredSecret, SecretStoreError> put_if_absent(std::string_view name, crypto::ByteView bytes) override {
    if (fail_writes) return std::unexpected(SecretStoreError::WriteFailed);
    return inner.put_if_absent(name, bytes);
  }
};

struct Host {
  FlakyStore* store;
  std::unique_ptr<HostCredentials> credentials;
};

Host make_host() {
  auto store = std::make_unique<FlakyStore>();
  FlakyStore* raw = store.get();
  return {raw, std::make_unique<HostCredentials>(at_rest_key(), crypto::account_context(kLoginSpki), std::move(store),
                                                 std::nullopt, std::nullopt)};
}

// The viewer's KE1, the host's KE2 from the password slot, the viewer's KE3.
// The viewer can make a KE3 only when its password opens the envelope.
struct Login {
  LoginStart start;
  std::optional<Bytes> ke3;
};

Login login_without_lockout(HostCredentials& host, const Bytes& password) {
  auto client = opaque::client_start(password, system_random_source());
  auto start = opaque_server_login(host.opaque_record(AuthMethod::Password), client->ke1, host.account_context(),
                                   kLoginContext);
  EXPECT_TRUE(start);
  Login login{std::move(*start), std::nullopt};
  auto finished = opaque::client_finish(*client, password, login.start.ke2,
                                        opaque::Identities::of(host.account_context()), kLoginContext,
                                        identity_stretch);
  if (finished) login.ke3 = Bytes(finished->ke3.begin(), finished->ke3.end());
  return login;
}

// The same through the lockout, as a session runs it.
struct GuardedLogin {
  Ke2Verdict ke2;
  std::optional<Bytes> ke3;  // none: the viewer saw from KE2 that it was wrong
};

GuardedLogin guarded_login(Lockout& lockout, HostCredentials& host, const KeyDigest& key, bool valid_grant,
                           const Bytes& password, MonoInstant now) {
  auto client = opaque::client_start(password, system_random_source());
  GuardedLogin login{start_opaque_login(lockout, host, AuthMethod::Password, key, valid_grant, client->ke1,
                                        kLoginContext, now),
                     std::nullopt};
  if (login.ke2.kind != Ke2Verdict::Kind::Answered) return login;
  auto finished = opaque::client_finish(*client, password, login.ke2.start->ke2,
                                        opaque::Identities::of(host.account_context()), kLoginContext,
                                        identity_stretch);
  if (finished) login.ke3 = Bytes(finished->ke3.begin(), finished->ke3.end());
  return login;
}

MonoInstant login_at(int s) { return MonoInstant{} + std::chrono::hours(10) + std::chrono::seconds(s); }

Ke3Verdict finish(Lockout& lockout, GuardedLogin& login, const Bytes& ke3, MonoInstant now) {
  return finish_opaque_login(lockout, login.ke2.attempt, login.ke2.start->state, ke3, now);
}

TEST(WritePasswordRecord, SetsPersistsAndClears) {
  Host host = make_host();
  const Bytes password = bytes_of("hunter2 but longer");
  ASSERT_TRUE(write_password_record(*host.credentials, password, system_random_source(), identity_stretch));

  const auto entry = host.store->get(kPasswordRecordEntry);
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->size(), 374u);
  // What a restart reads back is the record in the slot.
  const auto reloaded = password_record::load(*host.store, at_rest_key());
  ASSERT_TRUE(reloaded && reloaded->has_value());
  const auto slot = host.credentials->opaque_record(AuthMethod::Password);
  ASSERT_TRUE(slot);
  EXPECT_EQ((*reloaded)->file, slot->file);

  // The password logs in.
  auto login = login_without_lockout(*host.credentials, password);
  ASSERT_TRUE(login.ke3);
  EXPECT_TRUE(opaque_server_finish(login.start.state, *login.ke3));

  // Setting it again makes a fresh record; an empty password removes it.
  ASSERT_TRUE(write_password_record(*host.credentials, password, system_random_source(), identity_stretch));
  EXPECT_NE(host.credentials->opaque_record(AuthMethod::Password)->file, slot->file);
  ASSERT_TRUE(write_password_record(*host.credentials, Bytes{}));
  EXPECT_FALSE(host.credentials->opaque_record(AuthMethod::Password));
  EXPECT_EQ((*host.store->get(kPasswordRecordEntry))->size(), 0u);
  EXPECT_FALSE(password_record::load(*host.store, at_rest_key())->has_value());
}

TEST(WritePasswordRecord, FailedStoreWriteChangesNothing) {
  Host host = make_host();
  ASSERT_TRUE(write_password_record(*host.credentials, bytes_of("first"), system_random_source(), identity_stretch));
  const auto before = host.credentials->opaque_record(AuthMethod::Password);
  const auto stored = host.store->get(kPasswordRecordEntry);
  host.store->fail_writes = true;
  for (const Bytes& attempt : {bytes_of("second"), Bytes{}}) {
    const auto result = write_password_record(*host.credentials, attempt, system_random_source(), identity_stretch);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), PasswordWriteError::WriteFailed);
    EXPECT_EQ(host.credentials->opaque_record(AuthMethod::Password)->file, before->file);
  }
  EXPECT_TRUE(crypto::constant_time_equal((*host.store->get(kPasswordRecordEntry))->view(), (*stored)->view()));
}

// A viewer knows the host only by its key: the identities of the login and
// the host key inside the login's context come from the SPKI alone, and must
// be exactly what the host registered the password under.
TEST(StartOpaqueLogin, ViewerKnowingOnlyTheHostKeyLogsIn) {
  Host host = make_host();  // registered under account_context(kLoginSpki)
  const Bytes password = bytes_of("only the key is shared");
  ASSERT_TRUE(write_password_record(*host.credentials, password, system_random_source(), identity_stretch));
  const Bytes exporter(32, 0x61);
  const Bytes viewer_key(91, 0x62);
  const auto context =
      crypto::auth_digest(exporter, kLoginSpki, viewer_key, 1, static_cast<std::uint32_t>(AuthMethod::Password));

  const crypto::AccountContext viewer_ids = crypto::account_context(kLoginSpki);
  EXPECT_EQ(viewer_ids.label, host.credentials->account_context().label);
  EXPECT_EQ(viewer_ids.digest, host.credentials->account_context().digest);

  Lockout lockout;
  const KeyDigest key = viewer_key_digest(viewer_key);
  auto client = opaque::client_start(password, system_random_source());
  Ke2Verdict ke2 = start_opaque_login(lockout, *host.credentials, AuthMethod::Password, key, false, client->ke1,
                                      context, login_at(0));
  ASSERT_EQ(ke2.kind, Ke2Verdict::Kind::Answered);
  auto finished = opaque::client_finish(*client, password, ke2.start->ke2, opaque::Identities::of(viewer_ids), context,
                                        identity_stretch);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finish_opaque_login(lockout, ke2.attempt, ke2.start->state, finished->ke3, login_at(0)).kind,
            Ke3Verdict::Kind::Accepted);
}

TEST(FinishOpaqueLogin, KeyLockedWhileKe3WasInFlightIsRefused) {
  Host host = make_host();
  const Bytes password = bytes_of("right one");
  ASSERT_TRUE(write_password_record(*host.credentials, password, system_random_source(), identity_stretch));
  Lockout lockout;
  const KeyDigest key = viewer_key_digest(Bytes{9, 9, 9});

  // The viewer starts a login while its key is still free...
  auto login = guarded_login(lockout, *host.credentials, key, false, password, login_at(0));
  ASSERT_EQ(login.ke2.kind, Ke2Verdict::Kind::Answered);
  ASSERT_TRUE(login.ke3);
  // ...and meanwhile other connections of the same key fail four more times.
  for (int i = 0; i < 4; ++i) lockout.record_failure(key, false, false, login_at(1));
  const Ke3Verdict late = finish(lockout, login, *login.ke3, login_at(2));
  EXPECT_EQ(late.kind, Ke3Verdict::Kind::LockedOut);
  EXPECT_EQ(late.retry_after_s, 299u);
  EXPECT_FALSE(login.ke2.start->state.armed);
  // While locked the host does not even answer.
  const auto refused = guarded_login(lockout, *host.credentials, key, false, password, login_at(3));
  EXPECT_EQ(refused.ke2.kind, Ke2Verdict::Kind::LockedOut);
  EXPECT_EQ(refused.ke2.retry_after_s, 298u);

  // Once the lock has passed a right KE3 is accepted...
  auto again = guarded_login(lockout, *host.credentials, key, false, password, login_at(400));
  ASSERT_TRUE(again.ke3);
  EXPECT_EQ(finish(lockout, again, *again.ke3, login_at(400)).kind, Ke3Verdict::Kind::Accepted);

  // ...and a wrong password is seen by the viewer from KE2 alone; whatever it
  // sends as KE3 is refused as a wrong secret.
  auto wrong = guarded_login(lockout, *host.credentials, key, false, bytes_of("wrong one"), login_at(401));
  ASSERT_EQ(wrong.ke2.kind, Ke2Verdict::Kind::Answered);
  EXPECT_FALSE(wrong.ke3);
  EXPECT_EQ(finish(lockout, wrong, Bytes(64, 0x5A), login_at(401)).kind, Ke3Verdict::Kind::WrongSecret);
}

TEST(FinishOpaqueLogin, FifthAnsweredGuessLocksAndItsRightKe3StillCounts) {
  Host host = make_host();
  ASSERT_TRUE(write_password_record(*host.credentials, bytes_of("pw"), system_random_source(), identity_stretch));
  Lockout lockout;
  const KeyDigest key = viewer_key_digest(Bytes{1});
  // Four guesses that the viewers abandon after KE2 count all the same.
  for (int i = 0; i < 4; ++i) {
    auto guess = guarded_login(lockout, *host.credentials, key, true, bytes_of("guess"), login_at(i));
    ASSERT_EQ(guess.ke2.kind, Ke2Verdict::Kind::Answered);
    EXPECT_FALSE(guess.ke3);
  }
  // The fifth is answered and locks; a wrong KE3 on it reports the lock...
  auto fifth = guarded_login(lockout, *host.credentials, key, true, bytes_of("pw"), login_at(4));
  ASSERT_TRUE(fifth.ke3);
  Bytes bad = *fifth.ke3;
  bad[0] ^= 1;
  const Ke3Verdict verdict = finish(lockout, fifth, bad, login_at(4));
  EXPECT_EQ(verdict.kind, Ke3Verdict::Kind::LockedOut);
  EXPECT_EQ(verdict.retry_after_s, 300u);
  EXPECT_TRUE(lockout.check(key, true, login_at(5)).locked());

  // ...while a right KE3 on a fifth attempt is a success that takes its own
  // lock back.
  Lockout other;
  for (int i = 0; i < 4; ++i) guarded_login(other, *host.credentials, key, false, bytes_of("guess"), login_at(i));
  auto right = guarded_login(other, *host.credentials, key, false, bytes_of("pw"), login_at(4));
  ASSERT_TRUE(right.ke3);
  EXPECT_EQ(finish(other, right, *right.ke3, login_at(5)).kind, Ke3Verdict::Kind::Accepted);
  EXPECT_FALSE(other.check(key, false, login_at(5)).locked());
  // The four guesses before it still count until the caller resets the key
  // after the whole authentication: one more failure locks.
  EXPECT_TRUE(other.record_failure(key, false, false, login_at(6)).lock);
}

// Many connections guessing at once, each stopping after KE2: no more of
// them are answered than the per-key and the host-wide limits allow.
TEST(StartOpaqueLogin, ConcurrentGuessesAreCountedBeforeTheyAreAnswered) {
  Host host = make_host();
  ASSERT_TRUE(write_password_record(*host.credentials, bytes_of("secret"), system_random_source(), identity_stretch));
  struct Case {
    const char* what;
    bool one_key;
    std::size_t answered;
  };
  const Case cases[] = {
      {"one viewer key", true, Lockout::kKeyFailureLimit},
      {"a new key per connection", false, Lockout::kHostFailureLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Lockout lockout;
    constexpr int kConnections = 64;
    std::atomic<int> answered{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      threads.emplace_back([&, i] {
        const KeyDigest key = viewer_key_digest(Bytes{static_cast<std::uint8_t>(c.one_key ? 0 : i), 7});
        auto client = opaque::client_start(bytes_of("guess " + std::to_string(i)), system_random_source());
        while (!go.load()) std::this_thread::yield();
        const Ke2Verdict v = start_opaque_login(lockout, *host.credentials, AuthMethod::Password, key, false,
                                                client->ke1, kLoginContext, login_at(0));
        if (v.kind == Ke2Verdict::Kind::Answered) ++answered;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(static_cast<std::size_t>(answered.load()), c.answered);
  }
}

}  // namespace
}  // namespace kova_trust
