// The peer's /proc entry as the IPC admission reads it into the audit token:
// loginuid, status, sessionid and stat, separated by zero bytes, after a byte
// whose low four bits say which of them could be read. The ids SO_PEERCRED gives stay
// as given, a real id comes from status or falls back to the effective one,
// and the audit session and login uid read as the files' leading numbers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "kova_host_macos/linux/proc_credentials.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kova_host_macos::ProcTexts;
  if (size < 1) return 0;
  // Bit i of the first byte: file i could be read.
  const std::uint8_t readable = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<std::string_view> parts[4];
  for (int i = 0; i < 4; ++i) {
    const auto zero = rest.find('\0');
    if ((readable >> i & 1) != 0) parts[i] = rest.substr(0, zero);
    rest = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
  }
  const kova_host_macos::PeerIds peer{4242, 1000, 100};
  const auto token = kova_host_macos::audit_token_from_proc(peer, ProcTexts{parts[0], parts[1], parts[2], parts[3]});
  if (token.euid() != 1000 || token.egid() != 100 || token.pid() != 4242) std::abort();
  if (!parts[1] && (token.ruid() != 1000 || token.rgid() != 100)) std::abort();
  if (!parts[0] && token.audit_uid() != 0xFFFF'FFFF) std::abort();
  if (!parts[2] && token.audit_session() != 0xFFFF'FFFF) std::abort();
  if (!parts[3] && token.pid_version() != 0) std::abort();
  return 0;
}
