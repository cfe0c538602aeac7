// The only form in which the application carries a typed host password:
// one shared, lock-protected buffer that is wiped after the save that uses
// it and, in any case, when the last holder lets go.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace kova_host_kit {

// Zeroes `n` bytes at `p` in a way the optimiser keeps.
void wipe_memory(void* p, std::size_t n);

// A byte buffer that zeroes itself when it goes, for copies taken out of a
// SecretBytes (the holder may wipe it earlier).
class WipedBuffer {
 public:
  WipedBuffer() = default;
  explicit WipedBuffer(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  WipedBuffer(WipedBuffer&& o) noexcept : bytes_(std::move(o.bytes_)) {}
  WipedBuffer& operator=(WipedBuffer&& o) noexcept;
  ~WipedBuffer() { wipe(); }

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  void wipe();

 private:
  std::vector<std::uint8_t> bytes_;
};

class SecretBytes {
 public:
  // The UTF-8 bytes of `text`; an empty text stores no bytes.
  static std::shared_ptr<SecretBytes> make(std::string_view text);

  explicit SecretBytes(std::string_view text);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  bool empty() const;
  WipedBuffer copy_bytes() const;
  // Overwrites every byte with zero, then leaves the storage empty.
  void wipe();

  // Never the bytes themselves.
  static constexpr std::string_view kDescription = "SecretBytes(redacted)";
  std::string_view description() const { return kDescription; }

 private:
  mutable std::mutex mu_;
  std::vector<std::uint8_t> storage_;
};

}  // namespace kova_host_kit
