#include "kova_net/tls/tls_peer_key.hpp"

#include <cstddef>

#include <gnutls/x509.h>

namespace kova_net::tls {
namespace {

using crypto::ByteView;

// One DER element: its tag, where its contents start and how long they are.
struct Element {
  std::uint8_t tag = 0;
  std::size_t header = 0;
  std::size_t length = 0;
  std::size_t total() const { return header + length; }
  ByteView contents(ByteView in) const { return in.subspan(header, length); }
};

// Reads the element at the start of `in`: single-byte tags, definite lengths
// of up to four bytes. Anything else, or a length past the end, is refused.
std::optional<Element> read_element(ByteView in) {
  if (in.size() < 2) return std::nullopt;
  Element e;
  e.tag = in[0];
  if ((e.tag & 0x1f) == 0x1f) return std::nullopt;
  const std::uint8_t first = in[1];
  if (first < 0x80) {
    e.header = 2;
    e.length = first;
  } else {
    const std::size_t count = first & 0x7f;
    if (count == 0 || count > 4 || in.size() < 2 + count) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | in[2 + i];
    e.header = 2 + count;
    e.length = length;
  }
  if (e.length > in.size() - e.header) return std::nullopt;
  return e;
}

// The SubjectPublicKeyInfo element of a certificate, as a view into `der`:
// Certificate ::= SEQUENCE { tbsCertificate, ... }, and in tbsCertificate the
// optional [0] version, serial, signature, issuer, validity, subject, then
// the key.
std::optional<ByteView> find_spki(ByteView der) {
  auto cert = read_element(der);
  if (!cert || cert->tag != 0x30 || cert->total() != der.size()) return std::nullopt;
  ByteView body = cert->contents(der);
  auto tbs = read_element(body);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  ByteView fields = tbs->contents(body);
  auto next = read_element(fields);
  if (next && next->tag == 0xa0) {
    fields = fields.subspan(next->total());
    next = read_element(fields);
  }
  // serial, signature, issuer, validity, subject
  for (int skipped = 0; skipped < 5; ++skipped) {
    if (!next) return std::nullopt;
    fields = fields.subspan(next->total());
    next = read_element(fields);
  }
  if (!next || next->tag != 0x30) return std::nullopt;
  return fields.first(next->total());
}

}  // namespace

std::optional<crypto::Bytes> peer_key_from_cert(ByteView der) {
  // The library's parser decides what counts as a certificate; the key bytes
  // are then cut from the input itself so that they are never re-encoded.
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return std::nullopt;
  gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  const bool parsed = der.size() <= 0xffffffffu && gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER) >= 0;
  gnutls_x509_crt_deinit(crt);
  if (!parsed) return std::nullopt;
  auto spki = find_spki(der);
  if (!spki) return std::nullopt;
  return crypto::Bytes(spki->begin(), spki->end());
}

}  // namespace kova_net::tls
