/*
 * Lets a child process prove to the service that it holds a launch capability, a 32-byte secret,
 * without sending the secret over the link. connect_ipc() opens the link with the frame limit for
 * unauthenticated peers; child_handshake() then sends a Hello, answers a Challenge if one comes,
 * and raises the link to the authenticated limit once it is accepted. The proof is a keyed hash
 * that binds the service's nonce to the kind and pid of the child. capability_hex() and
 * parse_capability() turn the secret into a line of text and back.
 */
#include "kova_host/ipc/auth.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kova_trust/crypto/blake3.hpp"

namespace kova_host::ipc::auth {

namespace msg = kova_wire::compact::ipc;

// The hashed input is 53 bytes: protocol id at 0, nonce at 16, kind at 48, pid at 49. Both ends
// must build the same bytes, so any change of order or width makes the proofs differ.
ProofBytes expected_proof(const LaunchCapability& capability, const Nonce& nonce, msg::ChildKind kind,
                          std::uint32_t pid) {
  std::array<std::uint8_t, 16 + 32 + 1 + 4> input{};
  std::copy(kIpcProtocolId.begin(), kIpcProtocolId.end(), input.begin());
  std::copy(nonce.begin(), nonce.end(), input.begin() + 16);
  input[48] = static_cast<std::uint8_t>(kind);
  // Most significant byte first, whatever the host's byte order: pid 0x1234 is stored as 00 00 12
  // 34.
  for (int i = 0; i < 4; ++i) input[49 + i] = static_cast<std::uint8_t>(pid >> (8 * (3 - i)));
  return kova_trust::crypto::blake3_keyed_hash(capability, input);
}

bool proofs_equal(const ProofBytes& a, const ProofBytes& b) {
  // x86-64 offers no data-independent-timing mode to user code, so the
  // comparison itself is written to take the same path for any input: every
  // byte difference is folded in, and the compiler cannot see through the
  // volatile accumulator to add an early exit.
  volatile std::uint8_t diff = 0;
  // A bit once set stays set: 0x0f against 0x0d leaves 0x02 in `diff`, and no later byte can clear
  // it.
  for (std::size_t i = 0; i < a.size(); ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

std::string capability_hex(const LaunchCapability& capability) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const std::uint8_t b : capability) {
    // High half first, as parse_capability() expects: 0xa7 becomes "a7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Accepts 64 hex digits in either case, followed by at most one line ending.
std::optional<LaunchCapability> parse_capability(std::string_view line) {
  // The newline goes first, so that the carriage return of a "\r\n" is then at the end.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() != 64) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  LaunchCapability out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(line[2 * i]);
    const int lo = digit(line[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "a7" this is 10 << 4 | 7 = 167, which is 0xa7.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string ChildHandshakeError::to_string() const {
  switch (kind) {
    case Kind::ChallengedWithoutCapability: return "challenged without a capability";
    case Kind::Refused: return "service refused the agent";
    // A Codec error without details is reported as a closed link.
    case Kind::Codec: return codec ? codec->to_string() : "peer closed";
  }
  return "service refused the agent";
}

namespace {

ChildHandshakeError codec_failure(codec::CodecError e) {
  return ChildHandshakeError{ChildHandshakeError::Kind::Codec, std::move(e)};
}

}  // namespace

// The arguments are references, so the caller must keep them alive until the coroutine has
// finished.
boost::asio::awaitable<std::expected<std::array<std::uint8_t, 16>, ChildHandshakeError>> child_handshake(
    codec::IpcFramed& link, const msg::Hello& hello, const std::optional<LaunchCapability>& capability) {
  if (auto sent = co_await codec::write_agent_message(link, msg::AgentMessage(hello)); !sent) {
    co_return std::unexpected(codec_failure(sent.error()));
  }
  auto reply = co_await codec::read_service_message(link);
  if (!reply) co_return std::unexpected(codec_failure(reply.error()));
  // The challenge is optional: a service may accept straight after the Hello, and the capability
  // is then not used.
  if (const auto* challenge = std::get_if<msg::Challenge>(&*reply)) {
    if (!capability) {
      co_return std::unexpected(ChildHandshakeError{ChildHandshakeError::Kind::ChallengedWithoutCapability, {}});
    }
    // Kind and pid are taken from the Hello already sent, so the proof covers the same values the
    // service was told.
    const msg::Proof proof{expected_proof(*capability, challenge->nonce, hello.kind, hello.pid)};
    if (auto sent = co_await codec::write_agent_message(link, msg::AgentMessage(proof)); !sent) {
      co_return std::unexpected(codec_failure(sent.error()));
    }
    // This overwrites the message `challenge` points into, so the nonce must not be read after it.
    reply = co_await codec::read_service_message(link);
    if (!reply) co_return std::unexpected(codec_failure(reply.error()));
  }
  const auto* accepted = std::get_if<msg::Accepted>(&*reply);
  // Anything but Accepted counts as a refusal here, a second Challenge included.
  if (!accepted) co_return std::unexpected(ChildHandshakeError{ChildHandshakeError::Kind::Refused, {}});
  link.set_max_frame_length(codec::kMaxFrameAfterAuth);
  co_return accepted->token;
}

// Only the connect itself happens here; no message is exchanged until child_handshake() runs on
// the returned link.
boost::asio::awaitable<std::expected<codec::IpcFramed, std::error_code>> connect_ipc(
    boost::asio::any_io_executor executor, std::string path) {
  codec::Socket socket(executor);
  boost::system::error_code ec;
  co_await socket.async_connect(boost::asio::local::stream_protocol::endpoint(path),
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(std::error_code(ec));
  co_return codec::IpcFramed(std::move(socket), codec::kMaxFrameBeforeAuth);
}

}  // namespace kova_host::ipc::auth
