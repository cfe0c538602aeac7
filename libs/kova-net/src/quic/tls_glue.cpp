#include "quic/tls_glue.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace kova_net::quic::detail {
namespace {

// The codepoints of quic_transport_parameters: 0x39 since version 1 (RFC
// 9001), 0xffa5 in the drafts 29 to 32.
constexpr int kParamsExt = 0x39;
constexpr int kDraftParamsExt = 0xffa5;

ngtcp2_conn* conn_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return ref->get_conn(ref);
}

int on_secret(gnutls_session_t session, gnutls_record_encryption_level_t glevel, const void* rx, const void* tx,
              size_t len) {
  ngtcp2_conn* conn = conn_of(session);
  const ngtcp2_crypto_level level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(glevel);
  if (rx != nullptr &&
      ngtcp2_crypto_derive_and_install_rx_key(conn, nullptr, nullptr, nullptr, level,
                                              static_cast<const uint8_t*>(rx), len) != 0) {
    return -1;
  }
  if (tx != nullptr &&
      ngtcp2_crypto_derive_and_install_tx_key(conn, nullptr, nullptr, nullptr, level,
                                              static_cast<const uint8_t*>(tx), len) != 0) {
    return -1;
  }
  return 0;
}

int on_handshake_out(gnutls_session_t session, gnutls_record_encryption_level_t glevel,
                     gnutls_handshake_description_t type, const void* data, size_t len) {
  // QUIC carries no ChangeCipherSpec.
  if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
  ngtcp2_conn* conn = conn_of(session);
  const ngtcp2_crypto_level level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(glevel);
  if (int rv = ngtcp2_conn_submit_crypto_data(conn, level, static_cast<const uint8_t*>(data), len); rv != 0) {
    ngtcp2_conn_set_tls_error(conn, rv);
    return -1;
  }
  return 0;
}

// GnuTLS hands us the alerts it would send; QUIC carries them in the close.
int on_alert(gnutls_session_t session, gnutls_record_encryption_level_t, gnutls_alert_level_t,
             gnutls_alert_description_t desc) {
  ngtcp2_conn_set_tls_alert(conn_of(session), static_cast<uint8_t>(desc));
  return 0;
}

// The codepoint the connection's version carries the parameters under; the
// other one means nothing to it, as any unknown extension.
int params_ext(ngtcp2_conn* conn) {
  const std::uint32_t v = ngtcp2_conn_get_client_chosen_version(conn);
  return v >= NGTCP2_PROTO_VER_DRAFT_MIN && v <= NGTCP2_PROTO_VER_DRAFT_MAX ? kDraftParamsExt : kParamsExt;
}

// A QUIC variable-length integer at `p`; false when it runs past the end.
bool read_param_varint(const unsigned char* data, size_t len, size_t& p, std::uint64_t& v) {
  if (p >= len) return false;
  const size_t n = size_t{1} << (data[p] >> 6);
  if (n > len - p) return false;
  v = data[p] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = (v << 8) | data[p + i];
  p += n;
  return true;
}

// A parameter sent twice is a TRANSPORT_PARAMETER_ERROR (RFC 9000, 7.4),
// which the stack's decoder does not check: it takes the last. Parameters
// that run past the end are left to the decoder, which refuses them.
bool has_duplicate_param(const unsigned char* data, size_t len) {
  std::vector<std::uint64_t> ids;
  for (size_t p = 0; p < len;) {
    std::uint64_t id = 0, size = 0;
    if (!read_param_varint(data, len, p, id) || !read_param_varint(data, len, p, size) || size > len - p) break;
    ids.push_back(id);
    p += static_cast<size_t>(size);
  }
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
}

template <int Ext>
int on_params_received(gnutls_session_t session, const unsigned char* data, size_t len) {
  ngtcp2_conn* conn = conn_of(session);
  if (params_ext(conn) != Ext) return 0;
  if (has_duplicate_param(data, len)) {
    ngtcp2_conn_set_tls_error(conn, NGTCP2_ERR_MALFORMED_TRANSPORT_PARAM);
    return -1;
  }
  if (int rv = ngtcp2_conn_decode_remote_transport_params(conn, data, len); rv != 0) {
    ngtcp2_conn_set_tls_error(conn, rv);
    return -1;
  }
  return 0;
}

// Our parameters, re-encoded with grease_quic_bit cleared: the QUIC stack
// always offers it, and a peer that took it up could clear the fixed bit that
// the path socket's demultiplexer relies on. Under the other codepoint
// nothing is appended, and GnuTLS then sends no extension at all.
template <int Ext>
int on_params_send(gnutls_session_t session, gnutls_buffer_t out) {
  ngtcp2_conn* conn = conn_of(session);
  if (params_ext(conn) != Ext) return 0;
  ngtcp2_transport_params params = *ngtcp2_conn_get_local_transport_params(conn);
  params.grease_quic_bit = 0;
  const auto type = ngtcp2_conn_is_server(conn) ? NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS
                                                : NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO;
  uint8_t buf[512];
  const ngtcp2_ssize n = ngtcp2_encode_transport_params(buf, sizeof(buf), type, &params);
  if (n < 0) return -1;
  if (gnutls_buffer_append_data(out, buf, static_cast<size_t>(n)) != 0) return -1;
  return 0;
}

// A peer must send its parameters (RFC 9001, 8.2): without them the QUIC
// stack has no negotiated version and asserts on its first 1-RTT packet, so
// the handshake ends with missing_extension before we answer. Nor is there a
// QUIC connection without an application protocol (RFC 9001, 8.1): a peer
// that offers none of ours, or no ALPN at all, is refused with
// no_application_protocol at once, not after a whole flight and a signature.
// A server's checks follow the ClientHello, whose extensions GnuTLS has read
// by then, before the ServerHello and its keys; a client's come with the
// message after EncryptedExtensions, as GnuTLS reads those extensions only
// after the hook of EncryptedExtensions itself.
int on_handshake_message(gnutls_session_t session, unsigned int type, unsigned int when, unsigned int incoming,
                         const gnutls_datum_t*) {
  if (incoming == 0) return 0;
  ngtcp2_conn* conn = conn_of(session);
  const bool due = ngtcp2_conn_is_server(conn) != 0
                       ? type == GNUTLS_HANDSHAKE_CLIENT_HELLO && when == GNUTLS_HOOK_POST
                       : when == GNUTLS_HOOK_PRE && (type == GNUTLS_HANDSHAKE_CERTIFICATE_REQUEST ||
                                                     type == GNUTLS_HANDSHAKE_CERTIFICATE_PKT ||
                                                     type == GNUTLS_HANDSHAKE_COMPRESSED_CERTIFICATE_PKT ||
                                                     type == GNUTLS_HANDSHAKE_FINISHED);
  if (!due) return 0;
  if (ngtcp2_conn_get_remote_transport_params(conn) == nullptr) return GNUTLS_E_MISSING_EXTENSION;
  gnutls_datum_t protocol{};
  if (gnutls_alpn_get_selected_protocol(session, &protocol) < 0 || protocol.size == 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

int register_params(gnutls_session_t session, const char* name, int ext, gnutls_ext_recv_func recv,
                    gnutls_ext_send_func send) {
  return gnutls_session_ext_register(session, name, ext, GNUTLS_EXT_TLS, recv, send, nullptr, nullptr, nullptr,
                                     GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
}

}  // namespace

int configure_quic_session(gnutls_session_t session, bool server) {
  gnutls_handshake_set_secret_function(session, on_secret);
  gnutls_handshake_set_read_function(session, on_handshake_out);
  gnutls_alert_set_read_function(session, on_alert);
  if (server) {
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, on_handshake_message);
  } else {
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_PRE, on_handshake_message);
  }
  if (int rv = register_params(session, "QUIC Transport Parameters", kParamsExt, on_params_received<kParamsExt>,
                               on_params_send<kParamsExt>);
      rv != 0) {
    return rv;
  }
  return register_params(session, "QUIC Transport Parameters (drafts)", kDraftParamsExt,
                         on_params_received<kDraftParamsExt>, on_params_send<kDraftParamsExt>);
}

std::uint8_t alert_for(int error) {
  switch (error) {
    case GNUTLS_E_NO_CERTIFICATE_FOUND:
    case GNUTLS_E_CERTIFICATE_REQUIRED:
      return GNUTLS_A_CERTIFICATE_REQUIRED;
    case GNUTLS_E_NO_APPLICATION_PROTOCOL:
      return GNUTLS_A_NO_APPLICATION_PROTOCOL;
    case GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR:
    case GNUTLS_E_CERTIFICATE_ERROR:
      return GNUTLS_A_BAD_CERTIFICATE;
    default:
      break;
  }
  int level = 0;
  const int alert = gnutls_error_to_alert(error, &level);
  if (alert < 0) return static_cast<std::uint8_t>(GNUTLS_A_INTERNAL_ERROR);
  return static_cast<std::uint8_t>(alert);
}

int feed_crypto_data(ngtcp2_conn* conn, ngtcp2_crypto_level level, const uint8_t* data, size_t len) {
  auto* session = static_cast<gnutls_session_t>(ngtcp2_conn_get_tls_native_handle(conn));
  if (len > 0) {
    const int rv = gnutls_handshake_write(session, ngtcp2_crypto_gnutls_from_ngtcp2_level(level), data, len);
    if (rv != 0 && gnutls_error_is_fatal(rv) != 0) {
      if (ngtcp2_conn_get_tls_alert(conn) == 0) ngtcp2_conn_set_tls_alert(conn, alert_for(rv));
      return rv;
    }
  }
  if (ngtcp2_conn_get_handshake_completed(conn) == 0) {
    const int rv = gnutls_handshake(session);
    if (rv < 0) {
      if (gnutls_error_is_fatal(rv) == 0) return 0;
      if (ngtcp2_conn_get_tls_alert(conn) == 0) ngtcp2_conn_set_tls_alert(conn, alert_for(rv));
      return rv;
    }
    ngtcp2_conn_handshake_completed(conn);
  }
  return 0;
}

}  // namespace kova_net::quic::detail
