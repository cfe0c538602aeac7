// The viewer's link as the handshake sees it: the session's link, plus the
// control stream's acceptance, the peers' keys, the TLS exporter of the
// channel binding, and the close. The daemon's QUIC link implements it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kova_rt/expected.hpp"
#include "kova_session/link/link_failure.hpp"
#include "kova_session/link/session_link.hpp"

namespace kova_session {

// The TLS keying-material exporter of a link.
class KeyingExporter {
 public:
  virtual ~KeyingExporter() = default;
  // Fills `out` from the exporter with `label` and `context`.
  [[nodiscard]] virtual std::expected<void, LinkFailure> export_keying_material(
      std::span<std::uint8_t> out, std::string_view label, std::span<const std::uint8_t> context) = 0;
};

// Both halves of the control stream.
struct ControlHalves {
  std::unique_ptr<ControlSend> send;
  std::unique_ptr<ControlRecv> recv;
};

// The viewer's link as the handshake uses it, besides datagrams and figures.
class ViewerLink : public SessionLink, public KeyingExporter {
 public:
  // The first bidirectional stream the viewer opens.
  virtual boost::asio::awaitable<std::expected<ControlHalves, LinkFailure>> accept_control() = 0;
  // The viewer's SubjectPublicKeyInfo from its TLS certificate, when usable.
  virtual std::optional<std::vector<std::uint8_t>> peer_key() = 0;
  // The host's own SubjectPublicKeyInfo (empty when unknown).
  virtual std::vector<std::uint8_t> local_key() = 0;
  virtual void close(std::uint32_t code, std::string_view reason) = 0;
};

}  // namespace kova_session
