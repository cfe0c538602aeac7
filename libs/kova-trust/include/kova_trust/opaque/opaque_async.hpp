// Registration run on the runtime's blocking pool.
//
// Registration costs one Argon2id run over 64 MiB; run on an async worker it
// would stall every session on that worker for the duration. This wrapper
// moves it to the blocking pool and resumes the caller on its own executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kova_rt/runtime.hpp"
#include "kova_trust/crypto/crypto.hpp"
#include "kova_trust/opaque/opaque.hpp"

namespace kova_trust {

// opaque_server_core(password, ids) on `runtime`'s blocking pool. The password
// is taken by value and wiped when the registration ends; `ids` is copied.
// `random` must outlive the call.
boost::asio::awaitable<std::expected<OpaqueRecord, OpaqueError>> opaque_server_core_async(
    kova_rt::Runtime& runtime, crypto::SecretBytes password, crypto::AccountContext ids,
    RandomSource& random = system_random_source(), KeyStretch stretch = argon2id_stretch);

}  // namespace kova_trust
