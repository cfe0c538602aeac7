#include "kova_host_kit/secret_bytes.hpp"

#include <cstring>

namespace kova_host_kit {

void wipe_memory(void* p, std::size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  // The barrier tells the compiler the zeroed memory may be read, so the
  // stores are not dropped as dead.
  asm volatile("" : : "r"(p) : "memory");
}

WipedBuffer& WipedBuffer::operator=(WipedBuffer&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
  }
  return *this;
}

void WipedBuffer::wipe() {
  wipe_memory(bytes_.data(), bytes_.size());
  bytes_.clear();
}

std::shared_ptr<SecretBytes> SecretBytes::make(std::string_view text) {
  return std::make_shared<SecretBytes>(text);
}

SecretBytes::SecretBytes(std::string_view text) : storage_(text.begin(), text.end()) {}

SecretBytes::~SecretBytes() { wipe(); }

bool SecretBytes::empty() const {
  std::lock_guard lock(mu_);
  return storage_.empty();
}

WipedBuffer SecretBytes::copy_bytes() const {
  std::lock_guard lock(mu_);
  return WipedBuffer(storage_);
}

void SecretBytes::wipe() {
  std::lock_guard lock(mu_);
  wipe_memory(storage_.data(), storage_.size());
  // Give the zeroed allocation back rather than keep it.
  std::vector<std::uint8_t>().swap(storage_);
}

}  // namespace kova_host_kit
