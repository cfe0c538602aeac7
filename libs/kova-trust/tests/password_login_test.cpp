// Setting the host password and finishing password logins against the
// lockout, end to end with a viewer built from the same OPAQUE blocks.
#include <gtest/gtest.h>

#include "kova_trust/login_guard.hpp"
#include "kova_trust/opaque_protocol.hpp"
#include "kova_trust/password_record.hpp"

namespace kova_trust {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Stores a password record through HostCredentials and runs logins against it, with the test
// acting as both viewer and host. make_host places a FlakyStore under the credentials, so a test
// can read the stored bytes or make writes fail. begin_login stops just short of the host's last
// step and returns the server state with the viewer's KE3, leaving the test to decide when and how
// to finish. The lockout tests finish through finish_opaque_login with instants from at(), which
// makes the remaining lock time exact.
const Bytes kSpki(91, 0x33);
// Given to both sides in begin_login. The context is part of the OPAQUE transcript, so the two
// must agree for the MACs to match.
const Bytes kContext(45, 0x44);

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Built from the same bytes on each call, so a record sealed by the host's credentials can be
// opened by a separate password_record::load in the test.
crypto::Aes256Gcm at_rest_key() { return *crypto::Aes256Gcm::create(Bytes(32, 0x55)); }

// A store whose writes can be made to fail, over a memory store.
class FlakyStore final : public SecretStore {
 public:
  // Affects put alone; reads keep working, so a test can inspect what is stored after a failed
  // write.
  bool fail_writes = false;
  MemorySecretStore inner;

  std::expected<std::optional<crypto::SecretBytes>, std::string> get(std::string_view name) const override {
    return inner.get(name);
  }
  std::expected<void, std::string> put(std::string_view name, crypto::ByteView bytes) override {
    if (fail_writes) return std::unexpected(std::string("disk full"));
    return inner.put(name, bytes);
  }
};

struct Host {
  // Borrowed: make_host hands the store's ownership to `credentials`, so this pointer is good only
  // as long as they live.
  FlakyStore* store;
  std::unique_ptr<HostCredentials> credentials;
};

Host make_host() {
  auto store = std::make_unique<FlakyStore>();
  // Taken before the move, after which `store` is null.
  FlakyStore* raw = store.get();
  return {raw, std::make_unique<HostCredentials>(at_rest_key(), crypto::account_context(kSpki), std::move(store),
                                                 std::nullopt, std::nullopt)};
}

// The viewer's KE1, the host's KE2 from the password slot, the viewer's KE3.
struct Login {
  LoginStart start;
  Bytes ke3;
};

// Returns nullopt if the host cannot start, for instance with no record set, or if the viewer
// cannot finish, which is what a wrong password leads to.
std::optional<Login> begin_login(HostCredentials& host, const Bytes& password) {
  auto client = opaque::client_start(password, system_random_source());
  auto start = opaque_server_login(host.opaque_record(AuthMethod::Password), client->ke1, host.account_context(),
                                   kContext);
  if (!start) return std::nullopt;
  auto finished = opaque::client_finish(*client, password, start->ke2, opaque::Identities::of(host.account_context()),
                                        kContext, identity_stretch);
  if (!finished) return std::nullopt;
  return Login{*start, Bytes(finished->ke3.begin(), finished->ke3.end())};
}

// Tests reason in differences between these instants: at(2) is one second after at(1), whatever
// the base.
MonoInstant at(int s) { return MonoInstant{} + std::chrono::hours(10) + std::chrono::seconds(s); }

TEST(WritePasswordRecord, SetsPersistsAndClears) {
  Host host = make_host();
  const Bytes password = bytes_of("hunter2 but longer");
  ASSERT_TRUE(write_password_record(*host.credentials, password, system_random_source(), identity_stretch));

  const auto entry = host.store->get(kPasswordRecordEntry);
  // Two questions in one: whether the read succeeded, and whether an entry exists at all.
  ASSERT_TRUE(entry && *entry);
  // Pins the stored size, so a changed layout is noticed even when the writing and loading code
  // still agree with each other.
  EXPECT_EQ((*entry)->size(), 374u);
  // What a restart reads back is the record in the slot.
  const auto reloaded = password_record::load(*host.store, at_rest_key());
  ASSERT_TRUE(reloaded && reloaded->has_value());
  const auto slot = host.credentials->opaque_record(AuthMethod::Password);
  ASSERT_TRUE(slot);
  EXPECT_EQ((*reloaded)->file, slot->file);

  // The password logs in.
  auto login = begin_login(*host.credentials, password);
  ASSERT_TRUE(login);
  EXPECT_TRUE(opaque_server_finish(login->start.state, login->ke3));

  // Setting it again makes a fresh record; an empty password removes it.
  ASSERT_TRUE(write_password_record(*host.credentials, password, system_random_source(), identity_stretch));
  // `slot` was read before the second write. The password is the same, so the difference comes
  // from the fresh random values of the new registration.
  EXPECT_NE(host.credentials->opaque_record(AuthMethod::Password)->file, slot->file);
  ASSERT_TRUE(write_password_record(*host.credentials, Bytes{}));
  EXPECT_FALSE(host.credentials->opaque_record(AuthMethod::Password));
  // Clearing leaves an entry of zero bytes instead of removing it, and load reads that as success
  // with no record.
  EXPECT_EQ((*host.store->get(kPasswordRecordEntry))->size(), 0u);
  EXPECT_FALSE(password_record::load(*host.store, at_rest_key())->has_value());
}

TEST(WritePasswordRecord, FailedStoreWriteChangesNothing) {
  Host host = make_host();
  ASSERT_TRUE(write_password_record(*host.credentials, bytes_of("first"), system_random_source(), identity_stretch));
  const auto before = host.credentials->opaque_record(AuthMethod::Password);
  const auto stored = host.store->get(kPasswordRecordEntry);
  host.store->fail_writes = true;
  // Covers both replacing and clearing, since each has to write to the store.
  for (const Bytes& attempt : {bytes_of("second"), Bytes{}}) {
    const auto result = write_password_record(*host.credentials, attempt, system_random_source(), identity_stretch);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "disk full");
    // Holds only if the slot is changed after the store has accepted the write; in the other
    // order, the running host would disagree with what a restart loads.
    EXPECT_EQ(host.credentials->opaque_record(AuthMethod::Password)->file, before->file);
  }
  EXPECT_TRUE(crypto::constant_time_equal((*host.store->get(kPasswordRecordEntry))->view(), (*stored)->view()));
}

TEST(FinishOpaqueLogin, KeyLockedWhileKe3WasInFlightIsRefused) {
  Host host = make_host();
  const Bytes password = bytes_of("right one");
  ASSERT_TRUE(write_password_record(*host.credentials, password, system_random_source(), identity_stretch));
  Lockout lockout;
  const KeyDigest key = viewer_key_digest(Bytes{9, 9, 9});

  // The viewer starts a login while its key is still free...
  auto login = begin_login(*host.credentials, password);
  ASSERT_TRUE(login);
  ASSERT_FALSE(lockout.check(key, false, at(0)).locked());
  // ...and meanwhile other connections of the same key fail five times.
  for (int i = 0; i < 5; ++i) lockout.record_failure(key, false, false, at(1));
  const Ke3Verdict late = finish_opaque_login(lockout, *host.credentials, key, false, false, login->start.state,
                                              login->ke3, at(2));
  // The KE3 is right and its login began unlocked, yet the lock wins: it is judged when the login
  // finishes.
  EXPECT_EQ(late.kind, Ke3Verdict::Kind::LockedOut);
  EXPECT_EQ(late.retry_after_s, 299u);
  // The refusal also uses up the server state, so the same login cannot be finished later once the
  // lock has run out.
  EXPECT_FALSE(login->start.state.armed);

  // Once the lock has passed a right KE3 is accepted and a wrong one counted.
  auto again = begin_login(*host.credentials, password);
  ASSERT_TRUE(again);
  // at(400) is 399 seconds after the lock began, past its 300. A new login is needed because the
  // refused one is disarmed.
  EXPECT_EQ(finish_opaque_login(lockout, *host.credentials, key, false, false, again->start.state, again->ke3, at(400))
                .kind,
            Ke3Verdict::Kind::Accepted);
  auto wrong = begin_login(*host.credentials, bytes_of("wrong one"));
  if (wrong) {
    EXPECT_EQ(finish_opaque_login(lockout, *host.credentials, key, false, false, wrong->start.state, wrong->ke3, at(401))
                  .kind,
              Ke3Verdict::Kind::WrongSecret);
  }
}

TEST(FinishOpaqueLogin, FifthWrongKe3LocksAndReportsTheLock) {
  Host host = make_host();
  ASSERT_TRUE(write_password_record(*host.credentials, bytes_of("pw"), system_random_source(), identity_stretch));
  Lockout lockout;
  const KeyDigest key = viewer_key_digest(Bytes{1});
  // Declared outside the loop so that the checks below see the verdict of the fifth attempt.
  Ke3Verdict verdict;
  for (int i = 0; i < 5; ++i) {
    // The password is right on purpose, because the viewer has to get as far as producing a KE3
    // before it can be spoiled.
    auto login = begin_login(*host.credentials, bytes_of("pw"));
    ASSERT_TRUE(login);
    Bytes bad = login->ke3;
    // One flipped bit keeps the length valid, so what fails is the comparison of the MAC.
    bad[0] ^= 1;
    verdict = finish_opaque_login(lockout, *host.credentials, key, true, false, login->start.state, bad, at(i));
  }
  // The failure that reaches the limit is itself reported as a lock, not as a wrong secret. No
  // time has passed since the lock began, hence the full 300 seconds.
  EXPECT_EQ(verdict.kind, Ke3Verdict::Kind::LockedOut);
  EXPECT_EQ(verdict.retry_after_s, 300u);
}

}  // namespace
}  // namespace kova_trust
