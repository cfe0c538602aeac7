// One connection to the signalling server and the host's registration on it:
// URL, TCP, TLS, WebSocket, then ServerInfo, Register, Challenge, Prove and
// Registered. The proof signs a transcript that binds the registration to
// this very TLS connection through a keying-material export.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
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
#include "kova_rt/mpsc.hpp"
#include "kova_rt/notify.hpp"
#include "kova_rt/oneshot.hpp"
#include "kova_rt/watch.hpp"
#include "kova_signal/error.hpp"
#include "kova_signal/messages.hpp"
#include "kova_signal/status.hpp"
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

  // Longest wait for a response to a request.
  std::chrono::milliseconds request_timeout{10'000};
  // Longest wait for a connection before a request is sent.
  std::chrono::milliseconds connect_wait{10'000};
  // The reconnect back-off's first delay and its upper bound.
  std::chrono::milliseconds reconnect_min{500};
  std::chrono::milliseconds reconnect_max{30'000};
  // Capacity of the events broadcast.
  std::size_t event_capacity = 64;
};

// One encoded frame, ready to be written as one binary WebSocket message.
using SignalFrame = std::vector<std::uint8_t>;
// Capacity of a connection's send queue.
inline constexpr std::size_t kSendQueueCapacity = 256;

// What a request's waiter receives: the response or the reason there is none.
using SignalReply = std::expected<pb::SignalToClient, SignalClientError>;

// The client's state, shared by the run loop, the client handle and every
// request in flight. Each guarded field has a lock of its own, taken only for
// a copy or a swap and never together with another.
struct SignalShared {
  SignalShared(std::string url, SignalClientConfig config, std::shared_ptr<const kova_trust::Signer> identity,
               kova_rt::broadcast::Sender<pb::SignalToClient> events)
      : url(std::move(url)), config(std::move(config)), identity(std::move(identity)), events(std::move(events)) {}

  // The shared state with an events broadcast of `config.event_capacity`.
  static std::shared_ptr<SignalShared> create(std::string url, SignalClientConfig config,
                                              std::shared_ptr<const kova_trust::Signer> identity);

  const std::string url;
  const SignalClientConfig config;
  const std::shared_ptr<const kova_trust::Signer> identity;

  std::optional<pb::Registered> last_registered() const;
  void set_last_registered(pb::Registered registered);
  std::optional<pb::ServerInfo> server_info() const;
  void set_server_info(pb::ServerInfo info);
  std::vector<pb::Candidate> candidates() const;
  void set_candidates(std::vector<pb::Candidate> candidates);
  std::string reg_extra() const;
  void set_reg_extra(std::string text);
  // The trusted-viewer list last published; sent again on every new connection.
  std::vector<std::string> trusted_viewers() const;
  void set_trusted_viewers(std::vector<std::string> viewers);

  // The current connection's send queue (none while disconnected).
  std::optional<kova_rt::mpsc::Sender<SignalFrame>> queue() const;
  void set_queue(std::optional<kova_rt::mpsc::Sender<SignalFrame>> sender);

  // Requests waiting for their response, by id.
  using ReplySlot = kova_rt::oneshot::Sender<SignalReply>;
  // Enters `slot` under `id`; one already there is dropped (its waiter sees
  // its slot closed).
  void add_pending(std::uint64_t id, ReplySlot slot);
  std::optional<ReplySlot> take_pending(std::uint64_t id);
  // Delivers NotConnected to every waiting request and empties the map.
  void fail_pending();

  // Request ids: 1, 2, 3, ... for the life of the client.
  std::uint64_t next_request_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Server messages that answer nothing; a send without subscribers is fine.
  kova_rt::broadcast::Sender<pb::SignalToClient> events;
  // Every change wakes all watchers.
  kova_rt::watch::Sender<SignalStatus> status{kova_rt::watch::channel(SignalStatus{SignalStatus::Connecting{}}).first};
  // Ends a reconnect wait at once; one stored permit.
  kova_rt::Notify reconnect_now;

 private:
  mutable std::mutex registered_mutex_;
  std::optional<pb::Registered> last_registered_;
  mutable std::mutex server_info_mutex_;
  std::optional<pb::ServerInfo> server_info_;
  mutable std::mutex candidates_mutex_;
  std::vector<pb::Candidate> candidates_;
  mutable std::mutex extra_mutex_;
  std::string reg_extra_;
  mutable std::mutex trusted_mutex_;
  std::vector<std::string> trusted_viewers_;
  mutable std::mutex queue_mutex_;
  std::optional<kova_rt::mpsc::Sender<SignalFrame>> queue_;
  mutable std::mutex pending_mutex_;
  std::map<std::uint64_t, ReplySlot> pending_;
  std::atomic<std::uint64_t> next_id_{1};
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
