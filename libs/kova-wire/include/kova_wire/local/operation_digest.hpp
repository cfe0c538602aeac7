// Operation digests of the administrator-guarded changes.
//
// An administrator proof covers one exactly described change: the client
// sends the digest in BeginAdmin, and the daemon recomputes it from the change
// it receives before it spends the capability. Both sides call these
// functions, so they agree byte for byte. The digest is the SHA-256 of the
// change encoded with its admin_capability empty and without unknown fields.
#pragma once

#include <string>
#include <string_view>

#include "kova/local/v1/local.kova.hpp"

namespace kova_wire::local {

// BeginAdmin.method of each guarded change.
inline constexpr std::string_view kWriteSecretMethod = "write_secret";
inline constexpr std::string_view kUpdateSettingsMethod = "update_settings";

// Length of an operation digest, of a nonce and of a capability token.
inline constexpr std::size_t kOperationDigestSize = 32;

// 32 bytes. The password is hashed in place: no copy of it is made.
std::string operation_digest(const kova::local::v1::WriteSecret& change);
// 32 bytes.
std::string operation_digest(const kova::local::v1::UpdateSettings& change);

}  // namespace kova_wire::local
