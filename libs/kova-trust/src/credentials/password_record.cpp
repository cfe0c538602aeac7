/*
 * Stores a host password as an encoded, sealed OPAQUE record and reads it back, together with the
 * sealed TOTP secret. Writing runs from opaque_server_core through encode and seal_password to the
 * secret store, and only then to the credentials in memory; load goes the other way, through
 * open_sealed_password and decode. An empty entry stands for no password. Failures of the store
 * come back as errors, while an entry that does not open or decode is logged and treated as
 * absent. The record uses the protobuf wire format, written and parsed by hand here.
 */
#include "kova_trust/credentials/password_record.hpp"

#include <algorithm>

#include "kova_rt/log.hpp"
#include "kova_trust/crypto/sealed.hpp"

namespace kova_trust::password_record {
namespace {

constexpr kova_rt::log::Logger kPasswordRecordLog("kova_trust::password");

// Writes seven bits at a time, lowest group first, with the top bit set on each byte but the last.
// For example 300 becomes 0xAC 0x02: the cast keeps the low byte of 300 | 0x80, then the shift
// leaves 2.
void record_put_varint(crypto::Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Writes one length-delimited field. The key is pushed as a single byte, so it must already hold
// field number and wire type and stay below 0x80.
template <std::size_t N>
void record_put_bytes(crypto::Bytes& out, std::uint8_t key, const std::array<std::uint8_t, N>& bytes) {
  out.push_back(key);
  record_put_varint(out, N);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// A cursor over the encoded record; every read checks the bytes that remain.
struct RecordReader {
  crypto::ByteView in;
  // Never passes in.size(): varint and take check before they advance. The subtraction in take
  // relies on this.
  std::size_t pos = 0;

  std::optional<std::uint64_t> varint() {
    std::uint64_t v = 0;
    // At most ten bytes are read, at shifts 0 to 63. A tenth byte that still has its top bit set
    // ends the loop and fails the read, so a run of continuation bytes cannot shift past 64 bits.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= in.size()) return std::nullopt;
      const std::uint8_t b = in[pos++];
      v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return std::nullopt;
  }

  std::optional<crypto::ByteView> take(std::uint64_t n) {
    // Compares with what is left instead of adding n to pos, because a huge length read from the
    // record could wrap the sum.
    if (n > in.size() - pos) return std::nullopt;
    crypto::ByteView out = in.subspan(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return out;
  }

  // Steps over the value of an unknown field by its wire type: varint, 8 bytes, length-prefixed or
  // 4 bytes. Other types, groups among them, return false, since their end cannot be found here.
  bool skip(std::uint32_t wire_type) {
    switch (wire_type) {
      case 0: return varint().has_value();
      case 1: return take(8).has_value();
      case 2: {
        auto n = varint();
        return n && take(*n);
      }
      case 5: return take(4).has_value();
      default: return false;
    }
  }
};

template <std::size_t N>
bool copy_exact(crypto::ByteView from, std::array<std::uint8_t, N>& to) {
  if (from.size() != N) return false;
  std::copy(from.begin(), from.end(), to.begin());
  return true;
}

}  // namespace

crypto::Bytes encode(const OpaqueRecord& record) {
  crypto::Bytes out;
  out.reserve(8 + record.setup.size() + record.file.size() + record.credential_id.size());
  // Suite 0 is left out, as protobuf does with default values; decode starts from 0 and so gets
  // the same record back.
  if (record.suite != 0) {
    out.push_back(0x08);
    record_put_varint(out, record.suite);
  }
  // The key bytes are (field << 3) | wire type: 0x12, 0x1a and 0x22 are fields 2, 3 and 4 with
  // wire type 2. They must match the field numbers decode tests for, or stored records stop
  // loading.
  record_put_bytes(out, 0x12, record.setup);
  record_put_bytes(out, 0x1a, record.file);
  record_put_bytes(out, 0x22, record.credential_id);
  return out;
}

std::optional<OpaqueRecord> decode(crypto::ByteView bytes) {
  OpaqueRecord record;
  record.suite = 0;
  bool have_setup = false, have_file = false, have_id = false;
  RecordReader r{bytes};
  while (r.pos < bytes.size()) {
    const auto tag = r.varint();
    // Field number 0 is not valid in this format, and one above 32 bits is refused as well.
    if (!tag || (*tag >> 3) == 0 || (*tag >> 3) > UINT32_MAX) return std::nullopt;
    const std::uint64_t field = *tag >> 3;
    const auto wire_type = static_cast<std::uint32_t>(*tag & 7);
    if (field == 1) {
      if (wire_type != 0) return std::nullopt;
      const auto v = r.varint();
      if (!v) return std::nullopt;
      record.suite = static_cast<std::uint32_t>(*v);
    } else if (field >= 2 && field <= 4) {
      if (wire_type != 2) return std::nullopt;
      const auto len = r.varint();
      if (!len) return std::nullopt;
      const auto value = r.take(*len);
      if (!value) return std::nullopt;
      // The assignment inside each branch sets the field's have_ flag and gives ok the same value.
      // A wrong length rejects the whole record; a repeated field of the right length overwrites
      // the earlier one.
      const bool ok = field == 2   ? (have_setup = copy_exact(*value, record.setup))
                      : field == 3 ? (have_file = copy_exact(*value, record.file))
                                   : (have_id = copy_exact(*value, record.credential_id));
      if (!ok) return std::nullopt;
    } else if (!r.skip(wire_type)) {
      return std::nullopt;
    }
  }
  // A record without its keys cannot serve a login.
  if (!have_setup || !have_file || !have_id) return std::nullopt;
  return record;
}

// The outer error means the store could not be read; an empty optional means no usable password.
// Callers can thus tell a failing store from a host without a password.
std::expected<std::optional<OpaqueRecord>, SecretStoreError> load(const SecretStore& store,
                                                             const crypto::Aes256Gcm& at_rest_key) {
  auto entry = store.get(kPasswordRecordEntry);
  if (!entry) return std::unexpected(entry.error());
  // write_password_record clears a password by storing zero bytes, so an empty entry counts the
  // same as a missing one and is not passed on to be opened.
  if (!*entry || (*entry)->empty()) return std::optional<OpaqueRecord>{};
  auto plain = open_sealed_password(at_rest_key, (*entry)->view());
  if (!plain) {
    kPasswordRecordLog.warn("host password record does not open; no password is set",
                            kova_rt::log::kv("error", to_string(plain.error())));
    return std::optional<OpaqueRecord>{};
  }
  auto record = decode(plain->view());
  if (!record) {
    kPasswordRecordLog.warn("host password record does not decode; no password is set");
    return std::optional<OpaqueRecord>{};
  }
  return record;
}

// Follows the same steps as load, except that the opened bytes are the secret itself and need no
// decoding.
std::expected<std::optional<crypto::SecretBytes>, SecretStoreError> load_totp_secret(const SecretStore& store,
                                                                               const crypto::Aes256Gcm& at_rest_key) {
  auto entry = store.get(kTotpSecretEntry);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry || (*entry)->empty()) return std::optional<crypto::SecretBytes>{};
  auto plain = open_sealed_password(at_rest_key, (*entry)->view());
  if (!plain) {
    kPasswordRecordLog.warn("TOTP secret does not open; TOTP is off",
                            kova_rt::log::kv("error", to_string(plain.error())));
    return std::optional<crypto::SecretBytes>{};
  }
  return std::optional<crypto::SecretBytes>(std::move(*plain));
}

}  // namespace kova_trust::password_record

namespace kova_trust {

std::string_view to_string(PasswordWriteError error) {
  switch (error) {
    case PasswordWriteError::NoStore:
      return "no secret store";
    case PasswordWriteError::TooLong:
      return "password longer than 65,535 bytes";
    case PasswordWriteError::RegistrationFailed:
      return "password registration failed";
    case PasswordWriteError::SealFailed:
      return "seal failed";
    case PasswordWriteError::WriteFailed:
      return "secret entry could not be written";
  }
  // Reached only by a value outside the enumerators.
  return "password registration failed";
}

std::expected<void, PasswordWriteError> write_password_record(HostCredentials& credentials, crypto::ByteView password,
                                                               RandomSource& random, const KeyStretch& stretch) {
  SecretStore* store = credentials.secret_store();
  if (store == nullptr) return std::unexpected(PasswordWriteError::NoStore);
  // Held until the function returns, so the store write and the update in memory of one call are
  // not interleaved with those of another caller that takes this lock.
  const auto serial = credentials.lock_password_writes();

  if (password.empty()) {
    // An empty password removes the current one: it never reaches registration, and the empty
    // entry makes the next load report no password.
    if (auto written = store->put(kPasswordRecordEntry, crypto::ByteView{}); !written) {
      return std::unexpected(PasswordWriteError::WriteFailed);
    }
    credentials.set_password_record(std::nullopt);
    return {};
  }

  auto record = opaque_server_core(password, credentials.account_context(), random, stretch);
  if (!record) {
    // Reported on its own, so that the caller can tell a password that is too long from other
    // registration failures.
    if (record.error() == OpaqueError::PasswordTooLong) return std::unexpected(PasswordWriteError::TooLong);
    password_record::kPasswordRecordLog.warn("host password not registered",
                                             kova_rt::log::kv("error", to_string(record.error())));
    return std::unexpected(PasswordWriteError::RegistrationFailed);
  }
  crypto::Bytes plain = password_record::encode(*record);
  auto sealed = seal_password(credentials.at_rest_key(), plain, random);
  // Wiped before the result of sealing is checked, so the encoded record is cleared on the failure
  // path too.
  crypto::secure_clear(plain);
  if (!sealed) {
    password_record::kPasswordRecordLog.warn("host password record not sealed",
                                             kova_rt::log::kv("error", to_string(sealed.error())));
    return std::unexpected(PasswordWriteError::SealFailed);
  }
  // The store comes before memory: if the write fails, the function returns with the record in
  // memory unchanged.
  if (auto written = store->put(kPasswordRecordEntry, *sealed); !written) {
    return std::unexpected(PasswordWriteError::WriteFailed);
  }
  credentials.set_password_record(std::move(*record));
  return {};
}

}  // namespace kova_trust
