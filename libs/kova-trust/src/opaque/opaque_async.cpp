// Registration on the runtime's blocking pool.
#include "kova_trust/opaque/opaque_async.hpp"

namespace kova_trust {

// Not a coroutine itself: the owned arguments are moved into the job here, in
// a plain function, and the job is what the blocking pool runs and destroys.
boost::asio::awaitable<std::expected<OpaqueRecord, OpaqueError>> opaque_server_core_async(
    kova_rt::Runtime& runtime, crypto::SecretBytes password, crypto::AccountContext ids, RandomSource& random,
    KeyStretch stretch) {
  return runtime.spawn_blocking(
      [password = std::move(password), ids = std::move(ids), &random, stretch = std::move(stretch)]() {
        return opaque_server_core(password.view(), ids, random, stretch);
      });
}

}  // namespace kova_trust
