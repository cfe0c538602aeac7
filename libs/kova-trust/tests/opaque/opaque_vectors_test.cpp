// OPAQUE-3DH against RFC 9807 Appendix C (ristretto255-SHA512, identity KSF).
//
// The vectors fix every random draw; a scripted source hands them out in the
// order the RFC draws them and the test checks that each draw takes exactly
// the next value, so the order of draws is part of what is tested.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fakes/hex.hpp"
#include "kova_trust/opaque/opaque.hpp"
#include "kova_trust/opaque/opaque_protocol.hpp"

namespace kova_trust::opaque {
namespace {

using testing::hex;
using testing::unhex;
using Bytes = std::vector<std::uint8_t>;

// Replays OPAQUE registration and login against JSON vectors and compares the messages and keys as
// hex. check_real plays both client and server, feeding each step's output into the next, while
// check_fake runs only the server's answer for a record that no registration produced. Both push
// values into a ScriptedRandom just ahead of the call that consumes them, so a draw moved to
// another step meets the wrong entry or an empty queue. The queue must be empty at the end, which
// catches a draw that was never made.
class ScriptedRandom final : public RandomSource {
 public:
  void push(Bytes bytes) { script_.push_back(std::move(bytes)); }
  // A 32-byte scalar as a 64-byte draw that reduces to it.
  void push_scalar(const Bytes& scalar) {
    // ristretto255 scalars are little-endian, so the 32 zero bytes added at the end are the high
    // half. The number is unchanged, and a scalar already below the group order survives the
    // reduction as it is.
    Bytes wide = scalar;
    wide.resize(64, 0);
    push(std::move(wide));
  }
  std::expected<void, RandomFailure> fill(std::span<std::uint8_t> out) override {
    // Failing the test is not enough here: the caller also needs the error, or it would go on as
    // if `out` had been filled.
    if (script_.empty()) {
      ADD_FAILURE() << "unscripted draw of " << out.size() << " bytes";
      return std::unexpected(RandomFailure{});
    }
    Bytes next = std::move(script_.front());
    script_.pop_front();
    EXPECT_EQ(next.size(), out.size()) << "draw out of order";
    // EXPECT_EQ does not stop the function, so after a size mismatch the copy is held to the
    // shorter of the two buffers.
    std::copy_n(next.begin(), std::min(next.size(), out.size()), out.begin());
    return {};
  }
  bool exhausted() const { return script_.empty(); }

 private:
  std::deque<Bytes> script_;
};

nlohmann::json load_opaque_vectors() {
  const auto path = std::filesystem::path(KOVA_TEST_DATA) / "opaque-ristretto255-sha512.json";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("missing " + path.string());
  auto doc = nlohmann::json::parse(in);
  // An empty list would otherwise only show up as zero counts at the end; throwing names the data
  // file at fault.
  if (doc.at("vectors").empty()) throw std::runtime_error(path.string() + " holds no case");
  return doc;
}

Bytes field(const nlohmann::json& object, const char* name) { return unhex(object.at(name).get<std::string>()); }

// The size check is non-fatal because ASSERT macros cannot be used in a function that returns a
// value. A wrong length therefore fails the test but still yields N bytes, cut off or padded with
// zeros.
template <std::size_t N>
std::array<std::uint8_t, N> fixed_opaque(const Bytes& bytes) {
  EXPECT_EQ(bytes.size(), N);
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// The returned view refers to `storage`, so the caller must keep that buffer alive and unchanged
// while the identity is in use. A missing key gives nullopt, which is distinct from a key that is
// present with an empty string.
std::optional<ByteView> identity(const nlohmann::json& inputs, const char* name, Bytes& storage) {
  if (!inputs.contains(name)) return std::nullopt;
  storage = field(inputs, name);
  return ByteView(storage);
}

void check_real(const nlohmann::json& v) {
  const auto& in = v.at("inputs");
  const auto& mid = v.at("intermediates");
  const auto& out = v.at("outputs");
  const Bytes context = unhex(v.at("config").at("Context").get<std::string>());
  const Bytes password = field(in, "password");
  const Bytes credential_id = field(in, "credential_identifier");
  // Two buffers, declared before `ids`: with a shared one, reading the server identity would
  // overwrite the client's.
  Bytes client_id_storage, server_id_storage;
  const Identities ids{identity(in, "client_identity", client_id_storage),
                       identity(in, "server_identity", server_id_storage)};

  ServerKeys keys;
  keys.private_key = fixed_opaque<32>(field(in, "server_private_key"));
  keys.public_key = fixed_opaque<32>(field(in, "server_public_key"));
  keys.oprf_seed = fixed_opaque<64>(field(in, "oprf_seed"));
  // Checks that the vector's key pair fits together, so a bad key shows up here and not as an
  // unexplained KE2 mismatch later.
  EXPECT_EQ(hex(*ristretto::mul_base(keys.private_key)), hex(keys.public_key));
  auto oprf_key = derive_oprf_key(keys.oprf_seed, credential_id);
  ASSERT_TRUE(oprf_key);
  EXPECT_EQ(hex(*oprf_key), mid.at("oprf_key"));

  // Registration.
  ScriptedRandom random;
  // Only the blind is queued at this point. The envelope nonce follows just before finalization,
  // so a request that drew more than its blind would find the script empty.
  random.push_scalar(field(in, "blind_registration"));
  auto request = create_registration_request(password, random);
  ASSERT_TRUE(request);
  EXPECT_EQ(hex(request->request), out.at("registration_request"));
  auto response = create_registration_response(request->request, keys.public_key, credential_id, keys.oprf_seed);
  ASSERT_TRUE(response);
  EXPECT_EQ(hex(*response), out.at("registration_response"));
  random.push(field(in, "envelope_nonce"));
  // Needs the blind from the same request, since it undoes the blinding of the server's answer.
  // identity_stretch matches the vectors' KSF; another stretch would change the envelope and the
  // keys derived from it.
  auto registered = finalize_registration_request(password, request->blind, *response, ids, identity_stretch, random);
  ASSERT_TRUE(registered);
  EXPECT_EQ(hex(registered->record.serialize()), out.at("registration_upload"));
  EXPECT_EQ(hex(registered->record.client_public_key), mid.at("client_public_key"));
  EXPECT_EQ(hex(registered->record.masking_key), mid.at("masking_key"));
  EXPECT_EQ(hex(registered->record.envelope), mid.at("envelope"));
  EXPECT_EQ(hex(registered->export_key), out.at("export_key"));

  // Login: KE1.
  random.push_scalar(field(in, "blind_login"));
  random.push(field(in, "client_nonce"));
  random.push(field(in, "client_keyshare_seed"));
  auto client = client_start(password, random);
  ASSERT_TRUE(client);
  EXPECT_EQ(hex(client->ke1), out.at("KE1"));

  // KE2 from the server.
  random.push(field(in, "masking_nonce"));
  random.push(field(in, "server_nonce"));
  random.push(field(in, "server_keyshare_seed"));
  // Uses the record made by the registration above, not one read from the vector, so the two
  // phases are tested as a chain.
  auto server = server_login(keys, registered->record, credential_id, client->ke1, ids, context, random);
  ASSERT_TRUE(server);
  EXPECT_EQ(hex(server->ke2), out.at("KE2"));
  // The server works out the client's MAC before KE3 arrives; it is compared with the same vector
  // value that the client must produce below.
  EXPECT_EQ(hex(server->expected_client_mac), out.at("KE3"));
  EXPECT_EQ(hex(server->session_key), out.at("session_key"));

  // KE3 from the client.
  auto finished = client_finish(*client, password, server->ke2, ids, context, identity_stretch);
  ASSERT_TRUE(finished) << to_string(finished.error());
  EXPECT_EQ(hex(finished->ke3), out.at("KE3"));
  EXPECT_EQ(hex(finished->session_key), out.at("session_key"));
  // Login has to recover the same export key that registration returned.
  EXPECT_EQ(hex(finished->export_key), out.at("export_key"));
  EXPECT_TRUE(random.exhausted());
}

// There is no client here: KE1 comes straight from the vector, and KE2 is the one output compared.
void check_fake(const nlohmann::json& v) {
  const auto& in = v.at("inputs");
  const Bytes context = unhex(v.at("config").at("Context").get<std::string>());
  Bytes client_id_storage, server_id_storage;
  const Identities ids{identity(in, "client_identity", client_id_storage),
                       identity(in, "server_identity", server_id_storage)};
  ServerKeys keys;
  keys.private_key = fixed_opaque<32>(field(in, "server_private_key"));
  keys.public_key = fixed_opaque<32>(field(in, "server_public_key"));
  keys.oprf_seed = fixed_opaque<64>(field(in, "oprf_seed"));
  // The record of an unknown credential: a client key, a masking key and an
  // all-zero envelope.
  RegistrationRecord record;
  record.client_public_key = fixed_opaque<32>(field(in, "client_public_key"));
  record.masking_key = fixed_opaque<64>(field(in, "masking_key"));

  ScriptedRandom random;
  random.push(field(in, "masking_nonce"));
  random.push(field(in, "server_nonce"));
  random.push(field(in, "server_keyshare_seed"));
  auto server = server_login(keys, record, field(in, "credential_identifier"), field(in, "KE1"), ids, context, random);
  ASSERT_TRUE(server);
  EXPECT_EQ(hex(server->ke2), v.at("outputs").at("KE2"));
  EXPECT_TRUE(random.exhausted());
}

TEST(OpaqueVectors, Rfc9807AppendixC) {
  const auto doc = load_opaque_vectors();
  int real = 0, fake = 0;
  for (const auto& v : doc.at("vectors")) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    // The helpers are fixed to identity_stretch and 32-byte ristretto255 keys, so a vector for
    // another suite has to stop the test instead of being run with the wrong settings.
    ASSERT_EQ(v.at("config").at("KSF"), "Identity");
    ASSERT_EQ(v.at("config").at("Group"), "ristretto255");
    if (v.at("kind") == "real") {
      check_real(v);
      ++real;
    } else {
      check_fake(v);
      ++fake;
    }
  }
  // Guards against a data file that lacks one of the two kinds, where the loop would pass without
  // having run one of the checks.
  EXPECT_GT(real, 0);
  EXPECT_GT(fake, 0);
}

}  // namespace
}  // namespace kova_trust::opaque
