// One connection to the signalling server and the host's registration on it:
// URL, TCP, TLS, WebSocket, then ServerInfo, Register, Challenge, Prove and
// Registered. The proof signs a transcript that binds the registration to
// this very TLS connection through a keying-material export.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "kova_net/tls/stream.hpp"
#include "kova_rt/broadcast.hpp"
#include "kova_rt/expected.hpp"
#include "kova_signal/error.hpp"
#include "kova_signal/messages.hpp"
#include "kova_trust/credentials/identity.hpp"

namespace kova_signal {

inline constexpr std::string_view kExporterLabel = "EXPORTER-kova-signal-v1";
inline constexpr std::string_view kProveContext = "kova-signal-prove-v1";
// 64 KiB of envelope plus room for its prefix.
inline constexpr std::size_t kMaxWsMessage = 65552;

struct SignalClientConfig {
  std::string server_name;
  std::vector<pb::SignalFeatureVersion> features;
  // DER certificates; when not empty they replace the built-in web roots.
  std::vector<std::vector<std::uint8_t>> extra_roots;
  std::string device_cert;
  std::string reg_text;
  std::string reg_bytes;
  std::string version = "0.1.0";
  std::string name;
  std::int32_t reg_kind = 1;
  bool reg_flag = false;
};

// The client's state shared by its attempts.
struct SignalShared {
  SignalShared(std::string url, SignalClientConfig config, std::shared_ptr<const kova_trust::Signer> identity,
               kova_rt::broadcast::Sender<pb::SignalToClient> events)
      : url(std::move(url)), config(std::move(config)), identity(std::move(identity)), events(std::move(events)) {}

  const std::string url;
  const SignalClientConfig config;
  const std::shared_ptr<const kova_trust::Signer> identity;

  // Each under its own lock, taken briefly.
  std::optional<pb::Registered> last_registered() const;
  void set_last_registered(pb::Registered registered);
  std::vector<pb::Candidate> candidates() const;
  void set_candidates(std::vector<pb::Candidate> candidates);
  std::string reg_extra() const;
  void set_reg_extra(std::string text);

  // Server messages that answer nothing; a send without subscribers is fine.
  kova_rt::broadcast::Sender<pb::SignalToClient> events;

 private:
  mutable std::mutex registered_mutex_;
  std::optional<pb::Registered> last_registered_;
  mutable std::mutex candidates_mutex_;
  std::vector<pb::Candidate> candidates_;
  mutable std::mutex extra_mutex_;
  std::string reg_extra_;
};

using SignalWebSocket = boost::beast::websocket::stream<kova_net::tls::TlsStream>;

struct SignalConnection {
  std::unique_ptr<SignalWebSocket> ws;
  pb::ServerInfo server_info;
  pb::Registered registered;
};

using ConnectResult = std::expected<SignalConnection, SignalClientError>;

// One full attempt on the caller's executor; no overall deadline.
boost::asio::awaitable<ConnectResult> signal_connect(SignalShared& shared);

// `signal_connect` under a deadline (20 s in the daemon); when it passes the
// attempt is abandoned, its connection closed, and the result is Timeout.
boost::asio::awaitable<ConnectResult> connect_with_timeout(
    SignalShared& shared, std::chrono::steady_clock::duration deadline = std::chrono::seconds(20));

// The signed transcript: four fields, each after its u32 big-endian length.
std::vector<std::uint8_t> signal_transcript(std::string_view origin, std::span<const std::uint8_t> nonce,
                                            std::span<const std::uint8_t, 32> register_digest,
                                            std::span<const std::uint8_t, 32> exporter);

// Removes control characters (below 32, 127 to 159), cuts to 64 bytes on a
// character boundary, trims white space at both ends.
std::string sanitize_device_name(std::string_view name);

// The feature check on `Registered.features` against what was offered.
bool features_accepted(const std::vector<pb::SignalFeatureVersion>& granted,
                       const std::vector<pb::SignalFeatureVersion>& configured,
                       const std::vector<pb::SignalFeatureVersion>& server);

}  // namespace kova_signal
