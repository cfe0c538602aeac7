// The daemon's share of a password login: the login step (KE1 to KE2), for a
// stored record and for the decoy of an empty slot, and the KE3 check.
#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

#include "kova_trust/crypto/digests.hpp"
#include "kova_trust/opaque/opaque.hpp"
#include "kova_trust/opaque/opaque_protocol.hpp"

namespace {

using namespace kova_trust;
using Bytes = std::vector<std::uint8_t>;

struct Fixture {
  Bytes password{'h', 'u', 'n', 't', 'e', 'r', '2'};
  crypto::AccountContext ids = crypto::account_context(Bytes(91, 0x42));
  Bytes context = Bytes(45, 0x17);
  OpaqueRecord record;
  std::array<std::uint8_t, kOpaqueKe1Size> ke1{};

  Fixture() {
    // The stretching function is the viewer's and the registration's cost,
    // not the login step's; the identity keeps set-up short.
    record = *opaque_server_core(password, ids, system_random_source(), identity_stretch);
    ke1 = opaque::client_start(password, system_random_source())->ke1;
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_OpaqueServerLogin(benchmark::State& state) {
  const auto& f = fixture();
  const std::optional<OpaqueRecord> record = f.record;
  for (auto _ : state) {
    auto start = opaque_server_login(record, f.ke1, f.ids, f.context);
    benchmark::DoNotOptimize(start);
  }
}
BENCHMARK(BM_OpaqueServerLogin);

void BM_OpaqueServerLoginDecoy(benchmark::State& state) {
  const auto& f = fixture();
  const std::optional<OpaqueRecord> none;
  for (auto _ : state) {
    auto start = opaque_server_login(none, f.ke1, f.ids, f.context);
    benchmark::DoNotOptimize(start);
  }
}
BENCHMARK(BM_OpaqueServerLoginDecoy);

void BM_OpaqueServerFinish(benchmark::State& state) {
  const auto& f = fixture();
  auto client = opaque::client_start(f.password, system_random_source());
  auto start = opaque_server_login(f.record, client->ke1, f.ids, f.context);
  auto finished =
      opaque::client_finish(*client, f.password, start->ke2, opaque::Identities::of(f.ids), f.context, identity_stretch);
  const LoginState& armed = start->state;
  for (auto _ : state) {
    // The check wipes its state, and a state cannot be copied: arm a fresh
    // one with the same values.
    LoginState pending;
    pending.expected_client_mac = armed.expected_client_mac;
    pending.session_key = armed.session_key;
    pending.armed = true;
    bool ok = opaque_server_finish(pending, finished->ke3);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_OpaqueServerFinish);

}  // namespace
