// A signalling server for tests, on its own thread and an ephemeral loopback
// port, with a test CA whose leaf names localhost, 127.0.0.1 and ::1.
//
// Its script: ServerInfo, then Register (kept as raw bytes), Challenge, and
// the Prove checked with its own exporter value and transcript, answered by
// Registered or SignalError. After that it logs every frame, answers
// requests through `on_request`, and sends what `inject` is given. Options
// make it misbehave.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kova/signal/v1/client.kova.hpp"
#include "kova/signal/v1/server.kova.hpp"

namespace kova_test {

namespace spb = kova::signal::v1;

struct FakeSignalOptions {
  enum class Script {
    Normal,
    ChallengeFirst,      // sends Challenge where ServerInfo belongs
    ErrorFirst,          // sends SignalError where ServerInfo belongs
    ErrorOnRegister,     // answers Register with `error`
    EmptyReplyToRegister,
    RegisteredForRegister,  // answers Register with Registered
    ErrorOnProve,        // answers Prove with `error`
    ChallengeForProve,   // answers Prove with a second Challenge
    MalformedFrame,      // a binary message that is no valid frame
    TextFrame,           // a text message where ServerInfo belongs
    CloseAfterHandshake, // WebSocket close frame instead of ServerInfo
    DropAfterHandshake,  // TCP closed instead of ServerInfo
    DropInTls,           // TCP closed during the TLS handshake
    Silence,             // never sends ServerInfo
  };
  Script script = Script::Normal;
  // 0x0303 (TLS 1.2) or 0x0304 (TLS 1.3): the highest version offered.
  int max_version = 0x0304;
  bool disable_ems = false;
  // A leaf that names only "other.invalid".
  bool wrong_certificate = false;
  spb::ServerInfo server_info;
  std::vector<spb::SignalFeatureVersion> registered_features;
  spb::SignalError error;
  // Sent with id 0 between Register and Challenge.
  std::optional<spb::SignalToClient> offer_before_challenge;
  // Answers a request after registration; nullopt sends nothing.
  std::function<std::optional<spb::SignalToClient>(const spb::ClientToSignal&)> on_request;
  // After registration the server reads nothing more, so the client's
  // writes block once the socket buffers are full.
  bool stop_reading = false;
  // Headers added to the 101 answer (empty: left out), as a server that picks
  // a subprotocol or an extension the client never offered.
  std::string answer_protocol;
  std::string answer_extensions;
};

class FakeSignalServer {
 public:
  explicit FakeSignalServer(FakeSignalOptions options = {});
  ~FakeSignalServer();
  FakeSignalServer(const FakeSignalServer&) = delete;
  FakeSignalServer& operator=(const FakeSignalServer&) = delete;

  std::uint16_t port() const;
  // "wss://127.0.0.1:<port>/signal".
  std::string url() const;
  // The DER of the test CA, for the client's extra roots.
  std::vector<std::uint8_t> ca_der() const;
  // A second leaf of the test CA, naming 127.0.0.1, for another server of
  // the test that the client must trust too (a relay): the certificate's
  // DER and its key as PKCS#8 DER.
  struct Leaf {
    std::vector<std::uint8_t> cert;
    std::vector<std::uint8_t> pkcs8;
  };
  Leaf loopback_leaf() const;

  // Sends a message to the connected client (after registration). Injected
  // messages and `on_request` answers are written in the order given.
  void inject(const spb::SignalToClient& message);
  // Sends raw bytes as one WebSocket message, binary or text.
  void inject_raw(std::string bytes, bool binary);
  // The script of the connections accepted from now on.
  void set_script(FakeSignalOptions::Script script);
  // Closes the registered connection's TCP socket without a WebSocket close.
  void drop();

  struct Record {
    std::string register_bytes;  // exactly as received inside the envelope
    std::optional<spb::Register> reg;
    bool proof_verified = false;
    std::vector<std::uint8_t> exporter;
    std::string negotiated_version;  // "TLSv1.2", "TLSv1.3"
    std::vector<spb::ClientToSignal> frames;  // after registration
    std::size_t connections = 0;
    std::size_t registrations = 0;  // connections that reached Registered
    // The client's WebSocket close on the registered connection.
    bool close_received = false;
    std::uint16_t close_code = 0;  // 0: a close frame without a code
  };
  Record record() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kova_test
