// OPAQUE logins end to end: the daemon's registration, login step and KE3
// check against a viewer built from the same blocks, real and decoy, with the
// edge cases of KE1, KE3, stored records and lengths.
#include "kova_trust/opaque/opaque.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/fake_random.hpp"
#include "fakes/hex.hpp"
#include "kova_trust/credentials/host_credentials.hpp"
#include "kova_trust/opaque/opaque_protocol.hpp"

namespace kova_trust {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::hex;

using testing::bytes_of;

// Two stand-ins for the host's 91-byte SubjectPublicKeyInfo, before and after
// a change of device key.
const Bytes kSpki(91, 0x11);
const Bytes kOtherSpki(91, 0x22);
const Bytes kPassword = bytes_of("correct horse battery staple");
const Bytes kContext = bytes_of("kova-auth-v1 digest stand-in, 45 bytes long..");

// Also true for an empty range, so it says something only about buffers of known size.
bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// What the viewer sends and sees in one login.
struct Viewer {
  // The defaults equal the host's defaults in login(), so an unchanged Viewer is one that should
  // succeed; each test alters just the field it is about.
  Bytes password = kPassword;
  crypto::AccountContext ids = crypto::account_context(kSpki);
  Bytes context = kContext;
};

struct LoginRun {
  std::expected<LoginStart, OpaqueError> start;
  // Starts as an error so that a run in which the host refused KE1 never looks like a completed
  // client.
  std::expected<opaque::ClientLoginResult, OpaqueError> client = std::unexpected(OpaqueError::MalformedKe2);
};

// One login: the viewer's KE1, the host's KE2 for `record`, the viewer's KE3.
// Key stretching is the identity here: the Argon2id path has its own test.
LoginRun login(const std::optional<OpaqueRecord>& record, const Viewer& viewer,
               const crypto::AccountContext& host_ids = crypto::account_context(kSpki),
               const Bytes& host_context = kContext) {
  auto client = opaque::client_start(viewer.password, system_random_source());
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function
  // returns one. Callers therefore assert on run.start themselves.
  EXPECT_TRUE(client);
  // The host computes with its own identities and context, separate from the viewer's, which lets
  // a test make the two sides disagree.
  LoginRun run{opaque_server_login(record, client->ke1, host_ids, host_context)};
  if (run.start) {
    run.client = opaque::client_finish(*client, viewer.password, run.start->ke2, opaque::Identities::of(viewer.ids),
                                       viewer.context, identity_stretch);
  }
  return run;
}

OpaqueRecord register_cheaply(const Bytes& password = kPassword,
                              const crypto::AccountContext& ids = crypto::account_context(kSpki)) {
  auto record = opaque_server_core(password, ids, system_random_source(), identity_stretch);
  EXPECT_TRUE(record);
  // On failure the test is already marked as failed, and an empty record lets it carry on without
  // reading a missing value.
  return record ? *record : OpaqueRecord{};
}

// The one run with the real key-stretching function on both sides.
TEST(OpaqueLogin, RealSuiteLoginWithArgon2id) {
  const auto ids = crypto::account_context(kSpki);
  // Leaves out the random source and the stretch, so the defaults run; the client below has to
  // name argon2id_stretch to match them.
  auto record = opaque_server_core(kPassword, ids);
  ASSERT_TRUE(record) << to_string(record.error());
  EXPECT_EQ(record->suite, kOpaqueSuite);

  auto client = opaque::client_start(kPassword, system_random_source());
  ASSERT_TRUE(client);
  auto start = opaque_server_login(*record, client->ke1, ids, kContext);
  ASSERT_TRUE(start) << to_string(start.error());
  EXPECT_EQ(start->credential_id, record->credential_id);
  auto finished =
      opaque::client_finish(*client, kPassword, start->ke2, opaque::Identities::of(ids), kContext, argon2id_stretch);
  ASSERT_TRUE(finished) << to_string(finished.error());
  // Equal session keys show that both sides derived the same secrets, which the KE3 check alone
  // would show only indirectly.
  EXPECT_EQ(hex(finished->session_key), hex(start->state.session_key));
  EXPECT_TRUE(opaque_server_finish(start->state, finished->ke3));
}

// Each case changes one viewer input and expects the first check that input reaches. The password
// and the identities go into the envelope, which is opened first; the context enters only the key
// exchange, so the envelope still opens and the server's MAC is what fails.
TEST(OpaqueLogin, OutcomesOfTheViewersInputs) {
  const OpaqueRecord record = register_cheaply();
  struct Case {
    const char* name;
    Viewer viewer;
    std::optional<OpaqueError> client_error;  // none: the viewer completes
  };
  Viewer wrong_password;
  // One letter longer than the registered password, so a comparison that stopped at the registered
  // length would wrongly accept it.
  wrong_password.password = bytes_of("correct horse battery stapler");
  Viewer other_context;
  other_context.context = bytes_of("another TLS session");
  Viewer other_identity;
  other_identity.ids.label = bytes_of("kova-account-v2");
  const Case cases[] = {
      {"right password", Viewer{}, std::nullopt},
      {"wrong password", wrong_password, OpaqueError::EnvelopeMismatch},
      {"context of another session", other_context, OpaqueError::ServerMacMismatch},
      {"other client identity", other_identity, OpaqueError::EnvelopeMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = login(record, c.viewer);
    ASSERT_TRUE(run.start);
    // Checked before the outcomes split, so KE2 has the same size whether or not the viewer goes
    // on to succeed.
    EXPECT_EQ(run.start->ke2.size(), kOpaqueKe2Size);
    if (!c.client_error) {
      ASSERT_TRUE(run.client);
      EXPECT_EQ(hex(run.client->session_key), hex(run.start->state.session_key));
      EXPECT_TRUE(opaque_server_finish(run.start->state, run.client->ke3));
    } else {
      ASSERT_FALSE(run.client);
      EXPECT_EQ(run.client.error(), *c.client_error);
      // Whatever the viewer sends instead fails.
      EXPECT_FALSE(opaque_server_finish(run.start->state, Bytes(64, 0x5a)));
    }
  }
}

// The record was registered under the first key, while the host now logs in with the identities of
// the second.
TEST(OpaqueLogin, RecordOfAnotherDeviceKeyNoLongerVerifies) {
  const OpaqueRecord record = register_cheaply(kPassword, crypto::account_context(kSpki));
  const auto new_ids = crypto::account_context(kOtherSpki);
  // A viewer that knows the new key fails the envelope (it binds the server
  // identity); one still holding the old key fails the server's MAC.
  Viewer current;
  current.ids = new_ids;
  auto run = login(record, current, new_ids);
  ASSERT_TRUE(run.start);
  EXPECT_EQ(run.client.error(), OpaqueError::EnvelopeMismatch);
  // Its default identities are those of the registration, so the envelope opens. The host mixed
  // the new identities into its MAC, and there the two sides part.
  Viewer stale;
  auto stale_run = login(record, stale, new_ids);
  ASSERT_TRUE(stale_run.start);
  EXPECT_EQ(stale_run.client.error(), OpaqueError::ServerMacMismatch);
}

// With no usable record the host still answers with a KE2 of the normal size instead of an error,
// so the reply does not give away that the slot is empty or of another suite.
TEST(OpaqueLogin, DecoyForAnEmptySlotOrAnotherSuite) {
  OpaqueRecord other_suite = register_cheaply();
  // Everything else in this record is valid, so the suite number alone must send the login to the
  // decoy.
  other_suite.suite = 2;
  const std::optional<OpaqueRecord> slots[] = {std::nullopt, other_suite};
  for (const auto& slot : slots) {
    SCOPED_TRACE(slot ? "suite 2" : "empty slot");
    auto first = login(slot, Viewer{});
    auto second = login(slot, Viewer{});
    ASSERT_TRUE(first.start && second.start);
    EXPECT_EQ(first.start->ke2.size(), kOpaqueKe2Size);
    // The decoy's identifier is drawn anew for each login, and for the suite 2 slot it must also
    // differ from the stored one.
    EXPECT_NE(hex(first.start->credential_id), hex(second.start->credential_id));
    if (slot) {
      EXPECT_NE(hex(first.start->credential_id), hex(slot->credential_id));
    }
    // Even the right password cannot open the decoy's envelope.
    EXPECT_EQ(first.client.error(), OpaqueError::EnvelopeMismatch);
    EXPECT_FALSE(opaque_server_finish(first.start->state, Bytes(64, 0)));
    EXPECT_FALSE(opaque_server_finish(second.start->state, Bytes(64, 0xff)));
  }
}

// KE1 is 96 bytes: the blinded element at 0, the client nonce at 32 and the key share at 64, each
// 32 bytes long. Both group elements must decode and must not be the identity.
TEST(OpaqueLogin, Ke1Edges) {
  const OpaqueRecord record = register_cheaply();
  const auto ids = crypto::account_context(kSpki);
  auto client = opaque::client_start(kPassword, system_random_source());
  ASSERT_TRUE(client);
  const Bytes ke1(client->ke1.begin(), client->ke1.end());

  EXPECT_EQ(opaque_server_login(record, Bytes(ke1.begin(), ke1.end() - 1), ids, kContext).error(),
            OpaqueError::MalformedKe1);
  EXPECT_EQ(opaque_server_login(record, Bytes{}, ids, kContext).error(), OpaqueError::MalformedKe1);

  // Identity and undecodable elements, in the blinded element and in the key share.
  struct Bad {
    const char* name;
    std::size_t offset;
    std::uint8_t fill;
  };
  // In this group's encoding 32 zero bytes are the identity, while 32 bytes of 0xff are not a
  // canonical encoding. Each fill is tried at both element offsets, so neither check can stand in
  // for the other.
  for (const Bad bad : {Bad{"identity blinded element", 0, 0x00}, Bad{"identity key share", 64, 0x00},
                        Bad{"non-canonical blinded element", 0, 0xff}, Bad{"non-canonical key share", 64, 0xff}}) {
    Bytes broken = ke1;
    std::fill_n(broken.begin() + static_cast<std::ptrdiff_t>(bad.offset), 32, bad.fill);
    EXPECT_EQ(opaque_server_login(record, broken, ids, kContext).error(), OpaqueError::MalformedKe1) << bad.name;
  }
  // The client nonce is not an element: any bytes do.
  Bytes zero_nonce = ke1;
  std::fill_n(zero_nonce.begin() + 32, 32, 0);
  EXPECT_TRUE(opaque_server_login(record, zero_nonce, ids, kContext));

  // Bytes after the 96th are not read: with the same draws, the same KE2.
  Bytes longer = ke1;
  longer.insert(longer.end(), {1, 2, 3, 4});
  // Two sources with the same seed give both logins identical draws; with real randomness the two
  // KE2 messages would differ anyway and the comparison would prove nothing.
  testing::CountingRandomSource random_a(7), random_b(7);
  auto exact = opaque_server_login(record, ke1, ids, kContext, random_a);
  auto extended = opaque_server_login(record, longer, ids, kContext, random_b);
  ASSERT_TRUE(exact && extended);
  EXPECT_EQ(hex(exact->ke2), hex(extended->ke2));
  EXPECT_EQ(hex(exact->state.expected_client_mac), hex(extended->state.expected_client_mac));
}

// A login state is good for one check. Whether KE3 was right, short or empty, the check wipes the
// expected MAC and the session key, so a second attempt fails even with the correct KE3. A caller
// that needs the session key must take it before the check.
TEST(OpaqueLogin, Ke3CheckAndWiping) {
  const OpaqueRecord record = register_cheaply();
  struct Case {
    const char* name;
    std::size_t keep;   // bytes of the right KE3 sent
    Bytes extra;        // appended after them
    bool accepted;
  };
  const Case cases[] = {
      {"exact", 64, {}, true},
      {"63 bytes", 63, {}, false},
      {"followed by more bytes", 64, {9, 9, 9}, true},
      {"empty", 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = login(record, Viewer{});
    ASSERT_TRUE(run.start && run.client);
    Bytes ke3(run.client->ke3.begin(), run.client->ke3.begin() + static_cast<std::ptrdiff_t>(c.keep));
    ke3.insert(ke3.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(opaque_server_finish(run.start->state, ke3), c.accepted);
    EXPECT_TRUE(all_zero(run.start->state.expected_client_mac));
    EXPECT_TRUE(all_zero(run.start->state.session_key));
    // A checked state holds zeros; it must not take them as a MAC.
    EXPECT_FALSE(opaque_server_finish(run.start->state, Bytes(64, 0)));
    EXPECT_FALSE(opaque_server_finish(run.start->state, run.client->ke3));
  }
  // No login step has armed this state, so it must refuse whatever its MAC field happens to hold.
  LoginState never_armed;
  EXPECT_FALSE(opaque_server_finish(never_armed, Bytes(64, 0)));
}

// One login step leaves exactly one state that can accept its KE3.
static_assert(!std::is_copy_constructible_v<LoginState> && !std::is_copy_assignable_v<LoginState>);

// Moving hands over the right to accept KE3: the source is disarmed and wiped, and only the
// destination completes the login. Without that, one login step could leave two states accepting
// the same KE3.
TEST(OpaqueLogin, MovedFromLoginStateIsDisarmed) {
  const OpaqueRecord record = register_cheaply();
  for (const bool assign : {false, true}) {
    SCOPED_TRACE(assign ? "move assignment" : "move construction");
    auto run = login(record, Viewer{});
    ASSERT_TRUE(run.start && run.client);
    std::optional<LoginState> moved;
    if (assign) {
      // The optional needs a value first. Assigning to an empty optional would run the move
      // constructor again and leave move assignment untested.
      moved.emplace();
      *moved = std::move(run.start->state);
    } else {
      moved.emplace(std::move(run.start->state));
    }
    const LoginState& from = run.start->state;
    EXPECT_FALSE(from.armed);
    EXPECT_TRUE(all_zero(from.expected_client_mac));
    EXPECT_TRUE(all_zero(from.session_key));
    // Tried with the correct KE3, so the refusal comes from the state being disarmed and not from
    // a wrong message.
    EXPECT_FALSE(opaque_server_finish(run.start->state, run.client->ke3));
    EXPECT_TRUE(opaque_server_finish(*moved, run.client->ke3));
  }
}

// Overwrites one 32-byte field of a good record at a time and expects the login to refuse it. A
// damaged decoy key is refused as well, although this record is not a decoy, so the setup is
// checked as a whole and not just the parts a real login uses.
TEST(OpaqueLogin, UnusableStoredRecords) {
  const OpaqueRecord good = register_cheaply();
  auto client = opaque::client_start(kPassword, system_random_source());
  ASSERT_TRUE(client);
  const auto ids = crypto::account_context(kSpki);
  struct Case {
    const char* name;
    std::size_t offset;  // into setup (0..127) or file (128..319)
    std::size_t length;
    std::uint8_t fill;
  };
  const Case cases[] = {
      {"zero private key", 64, 32, 0x00},
      {"private key above the group order", 64, 32, 0xff},
      {"undecodable decoy key", 96, 32, 0xff},
      {"identity decoy key", 96, 32, 0x00},
      {"undecodable client key", 128, 32, 0xff},
      {"identity client key", 128, 32, 0x00},
  };
  for (const auto& c : cases) {
    OpaqueRecord broken = good;
    auto target = c.offset < kOpaqueSetupSize ? std::span<std::uint8_t>(broken.setup)
                                               : std::span<std::uint8_t>(broken.file);
    // Offsets count through setup and file as if joined: 96 stays an offset into setup, while 128
    // becomes 0 in file.
    const std::size_t at = c.offset < kOpaqueSetupSize ? c.offset : c.offset - kOpaqueSetupSize;
    std::fill_n(target.begin() + static_cast<std::ptrdiff_t>(at), c.length, c.fill);
    EXPECT_EQ(opaque_server_login(broken, client->ke1, ids, kContext).error(), OpaqueError::BadRecord) << c.name;
  }
}

// OPAQUE writes these lengths in two bytes, so 65535 is the largest that fits and 65536 must be
// refused rather than wrap to 0.
TEST(OpaqueLogin, LengthLimitsOfIdentitiesAndContext) {
  const OpaqueRecord record = register_cheaply();
  auto client = opaque::client_start(kPassword, system_random_source());
  ASSERT_TRUE(client);
  const auto ids = crypto::account_context(kSpki);
  EXPECT_TRUE(opaque_server_login(record, client->ke1, ids, Bytes(65535, 'c')));
  EXPECT_EQ(opaque_server_login(record, client->ke1, ids, Bytes(65536, 'c')).error(), OpaqueError::FieldTooLong);
  auto long_ids = ids;
  long_ids.digest.assign(65536, 's');
  EXPECT_EQ(opaque_server_login(record, client->ke1, long_ids, kContext).error(), OpaqueError::FieldTooLong);
  // Registration applies the same limit, so no record can be created under identities that a login
  // would then reject.
  EXPECT_EQ(opaque_server_core(kPassword, long_ids, system_random_source(), identity_stretch).error(),
            OpaqueError::FieldTooLong);
}

TEST(OpaqueRegistration, EveryRegistrationIsFresh) {
  // Same password and same identities in both calls, so any difference between the records comes
  // from the random draws.
  const OpaqueRecord a = register_cheaply();
  const OpaqueRecord b = register_cheaply();
  EXPECT_EQ(a.suite, b.suite);
  EXPECT_NE(hex(a.setup), hex(b.setup));
  EXPECT_NE(hex(a.file), hex(b.file));
  EXPECT_NE(hex(a.credential_id), hex(b.credential_id));
  // The stored private key is canonical and non-zero.
  EXPECT_TRUE(opaque::parse_setup(a.setup));
}

TEST(OpaqueRegistration, PasswordLengthLimits) {
  // The longest accepted password is taken through a whole login, which shows that the client side
  // handles it too.
  const Bytes longest(65535, 'p');
  const OpaqueRecord record = register_cheaply(longest);
  Viewer viewer;
  viewer.password = longest;
  auto run = login(record, viewer);
  ASSERT_TRUE(run.start && run.client);
  EXPECT_TRUE(opaque_server_finish(run.start->state, run.client->ke3));

  EXPECT_EQ(opaque_server_core(Bytes(65536, 'p'), crypto::account_context(kSpki), system_random_source(),
                               identity_stretch)
                .error(),
            OpaqueError::PasswordTooLong);
  // An empty password is a valid OPRF input; refusing it is the caller's business.
  EXPECT_TRUE(opaque_server_core(Bytes{}, crypto::account_context(kSpki), system_random_source(), identity_stretch));
}

// Fails the draw whose length is `fail_size`, serves the others.
class FailOnSize final : public RandomSource {
 public:
  explicit FailOnSize(std::size_t fail_size) : fail_size_(fail_size) {}
  std::expected<void, RandomFailure> fill(std::span<std::uint8_t> out) override {
    // Matches the exact length of a request, which lets a test fail one kind of draw while the
    // rest of the registration proceeds.
    if (out.size() == fail_size_) return std::unexpected(RandomFailure{EIO});
    return system_random_source().fill(out);
  }

 private:
  std::size_t fail_size_;
};

// Two errors are told apart by which draw failed: the 16-byte one reports SystemRandomFailed, the
// 64-byte and 32-byte ones report RngFailed.
TEST(OpaqueRegistration, RandomFailures) {
  const auto ids = crypto::account_context(kSpki);
  // The credential identifier is the only 16-byte draw.
  FailOnSize credential_id(16);
  EXPECT_EQ(opaque_server_core(kPassword, ids, credential_id, identity_stretch).error(),
            OpaqueError::SystemRandomFailed);
  EXPECT_EQ(to_string(OpaqueError::SystemRandomFailed), "system random failed");
  // Key pairs, seeds and nonces: the internal error.
  for (std::size_t size : {64u, 32u}) {
    FailOnSize other(size);
    EXPECT_EQ(opaque_server_core(kPassword, ids, other, identity_stretch).error(), OpaqueError::RngFailed) << size;
  }
  testing::FailingRandomSource failing;
  // The client draws from the working source, so the failure expected below can only arise in the
  // host's step.
  auto client = opaque::client_start(kPassword, system_random_source());
  ASSERT_TRUE(client);
  // No record is given, so the failure is met on the decoy path, which must report it rather than
  // answer with predictable values.
  EXPECT_EQ(opaque_server_login(std::nullopt, client->ke1, ids, kContext, failing).error(), OpaqueError::RngFailed);
  EXPECT_EQ(to_string(OpaqueError::RngFailed), "the system RNG never fails on supported platforms");
}

TEST(HostCredentials, SlotsByMethod) {
  auto key = crypto::Aes256Gcm::create(Bytes(32, 7));
  ASSERT_TRUE(key);
  const OpaqueRecord record = register_cheaply();
  // Only the password slot gets a record here, which is why the other methods below must come back
  // empty.
  HostCredentials credentials(*key, crypto::account_context(kSpki), nullptr, record, std::nullopt);

  auto copy = credentials.opaque_record(AuthMethod::Password);
  ASSERT_TRUE(copy);
  EXPECT_EQ(hex(copy->setup), hex(record.setup));
  // Includes a raw number cast to the enum: a method without a slot yields no record instead of
  // falling through to the password's.
  for (auto method : {AuthMethod::OneTimeCode, AuthMethod::Approval, AuthMethod::DeviceGrant,
                      AuthMethod::Unspecified, static_cast<AuthMethod>(9)}) {
    EXPECT_FALSE(credentials.opaque_record(method)) << static_cast<unsigned>(method);
  }
  // The one-time-code slot starts empty, so its login runs the decoy.
  auto run = login(credentials.opaque_record(AuthMethod::OneTimeCode), Viewer{});
  ASSERT_TRUE(run.start);
  EXPECT_FALSE(run.client);
  // Clearing a slot that is already empty must be harmless.
  credentials.clear_one_time_code();
  EXPECT_FALSE(credentials.opaque_record(AuthMethod::OneTimeCode));

  credentials.set_password_record(std::nullopt);
  EXPECT_FALSE(credentials.opaque_record(AuthMethod::Password));
  // A copy handed out earlier is unaffected.
  EXPECT_EQ(hex(copy->file), hex(record.file));

  const PermissionFlags flags = credentials.unattended_permissions();
  // Nothing in this test narrows the permissions, so each flag is expected to be set.
  EXPECT_TRUE(std::all_of(flags.begin(), flags.end(), [](bool f) { return f; }));
  EXPECT_EQ(hex(credentials.account_context().digest), hex(crypto::account_context(kSpki).digest));
  EXPECT_EQ(credentials.account_context().label, bytes_of("kova-account-v1"));
  EXPECT_FALSE(credentials.totp().enabled());
}

}  // namespace
}  // namespace kova_trust
