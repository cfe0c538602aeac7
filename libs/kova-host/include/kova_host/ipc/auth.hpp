// The capability proof of the child handshake, and the child's side of that
// handshake, shared by kova-agent, the test agent and the test worker.
//
// The daemon hands each child it starts a fresh 32-byte launch capability (64
// lowercase hexadecimal digits on the child's standard input). When the child
// connects and says Hello, the daemon may send a 32-byte Challenge; the child
// answers with the keyed BLAKE3 hash, keyed with the capability, of
//   kIpcProtocolId (16 bytes) || nonce (32) || kind value (1) || pid (4, big-endian).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kova_host/ipc/codec.hpp"
#include "kova_rt/expected.hpp"
#include "kova_wire/compact/ipc_messages.hpp"

namespace kova_host::ipc::auth {

// Names this IPC protocol and its version as the first input of every proof.
// A peer built from another label fails every proof.
inline constexpr std::array<std::uint8_t, 16> kIpcProtocolId = {'k', 'o', 'v', 'a', '-', 'h', 'o', 's',
                                                                't', '-', 'i', 'p', 'c', '-', 'v', '1'};

using LaunchCapability = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 32>;
using ProofBytes = std::array<std::uint8_t, 32>;

[[nodiscard]] ProofBytes expected_proof(const LaunchCapability& capability, const Nonce& nonce,
                                        kova_wire::compact::ipc::ChildKind kind, std::uint32_t pid);

// Compares all 32 bytes without a data-dependent branch or early exit.
[[nodiscard]] bool proofs_equal(const ProofBytes& a, const ProofBytes& b);

// 64 lowercase hexadecimal digits, high nibble first.
[[nodiscard]] std::string capability_hex(const LaunchCapability& capability);
// The capability from the first line a child reads: exactly 64 hexadecimal
// digits (a trailing "\n" or "\r\n" is allowed); nothing otherwise.
[[nodiscard]] std::optional<LaunchCapability> parse_capability(std::string_view line);

// Why a child's handshake ended without admission. Texts: "challenged without
// a capability", "service refused the agent", or the codec error's text.
struct ChildHandshakeError {
  enum class Kind : std::uint8_t { ChallengedWithoutCapability, Refused, Codec };
  Kind kind;
  std::optional<codec::CodecError> codec;
  std::string to_string() const;
};

// The child's side on a link framed with the 1 MiB limit: sends `hello`,
// answers a Challenge with the proof over `hello.kind` and `hello.pid`, and on
// Accepted raises the link's limit to the admitted size and returns the
// acceptance token.
boost::asio::awaitable<std::expected<std::array<std::uint8_t, 16>, ChildHandshakeError>> child_handshake(
    codec::IpcFramed& link, const kova_wire::compact::ipc::Hello& hello,
    const std::optional<LaunchCapability>& capability);

// Connects to the IPC socket at `path` and frames the stream with the 1 MiB limit.
boost::asio::awaitable<std::expected<codec::IpcFramed, std::error_code>> connect_ipc(
    boost::asio::any_io_executor executor, std::string path);

}  // namespace kova_host::ipc::auth
