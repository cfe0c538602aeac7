// The TLS side of a QUIC connection on GnuTLS: our own replacement of the
// QUIC stack's session set-up, so that the transport parameters we send never
// offer grease_quic_bit (the path socket tells QUIC from other traffic by the
// fixed bit), and so that GnuTLS's own error is kept for the close code.
#pragma once

#include <cstdint>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

namespace kova_net::quic::detail {

// Installs the secret, handshake-read and alert hooks, the session's one
// handshake hook (the check that the peer's transport parameters came and an
// application protocol was agreed), and the transport parameters extension
// under both codepoints (0x39 for version 1, 0xffa5 for the drafts), of which
// the connection's version reads and sends its own, refusing a parameter
// sent twice. The session's pointer must be an ngtcp2_crypto_conn_ref
// whose connection is alive while the session is used. Returns a GnuTLS
// error code (0 on success). Call once per session: the extensions cannot be
// registered twice.
int configure_quic_session(gnutls_session_t session, bool server);

// Feeds received crypto data to GnuTLS and steps the handshake. Returns 0, or
// the fatal GnuTLS error; the alert to send is then set on the connection.
int feed_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, const uint8_t* data, size_t len);

// The TLS alert that tells the peer why GnuTLS refused the handshake.
std::uint8_t alert_for(int gnutls_error);

}  // namespace kova_net::quic::detail
