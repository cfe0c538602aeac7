// Linux stand-in of the peer audit token: SO_PEERCRED gives the pid and the
// effective ids at connect time; the peer's /proc entry gives the rest.
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>

#include "kova_host_macos/linux/proc_credentials.hpp"
#include "kova_host_macos/platform.hpp"

namespace kova_host_macos {

namespace {

constexpr std::uint32_t kUnset = 0xFFFF'FFFF;

std::optional<std::string> slurp_proc(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::uint64_t> leading_number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p == s.data()) return std::nullopt;
  return v;
}

// The real id (first column) of a "Uid:" or "Gid:" line of /proc/<pid>/status.
std::optional<std::uint32_t> status_real_id(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    auto end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    auto line = status.substr(at, end - at);
    if (line.starts_with(key)) {
      auto v = leading_number(line.substr(key.size()));
      if (v && *v <= kUnset) return static_cast<std::uint32_t>(*v);
      return std::nullopt;
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Field 22 of /proc/<pid>/stat (start time in clock ticks), cut to 32 bits:
// it tells a reused pid from the process that held it before.
std::optional<std::uint32_t> start_time(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // After the command come field 3 (state) onwards; the start time is field 22.
  for (int field = 3; field < 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(sp);
  }
  auto v = leading_number(rest);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::uint32_t proc_u32(const std::optional<std::string_view>& text) {
  if (!text) return kUnset;
  auto v = leading_number(*text);
  return v && *v <= kUnset ? static_cast<std::uint32_t>(*v) : kUnset;
}

class LinuxPeerCredentials final : public PeerCredentials {
 public:
  // PeerCredentials
  std::expected<AuditToken, std::error_code> audit_token(int fd) const override {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
      return std::unexpected(std::error_code(errno, std::system_category()));
    const std::string dir = "/proc/" + std::to_string(cred.pid);
    const auto loginuid = slurp_proc(dir + "/loginuid");
    const auto status = slurp_proc(dir + "/status");
    const auto sessionid = slurp_proc(dir + "/sessionid");
    const auto stat = slurp_proc(dir + "/stat");
    const auto view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    return audit_token_from_proc(PeerIds{cred.pid, cred.uid, cred.gid},
                                 ProcTexts{view(loginuid), view(status), view(sessionid), view(stat)});
  }
};

}  // namespace

AuditToken audit_token_from_proc(const PeerIds& peer, const ProcTexts& proc) {
  AuditToken token;
  token.words[0] = proc_u32(proc.loginuid);
  token.words[1] = peer.uid;
  token.words[2] = peer.gid;
  token.words[3] = proc.status ? status_real_id(*proc.status, "Uid:").value_or(peer.uid) : peer.uid;
  token.words[4] = proc.status ? status_real_id(*proc.status, "Gid:").value_or(peer.gid) : peer.gid;
  token.words[5] = static_cast<std::uint32_t>(peer.pid);
  token.words[6] = proc_u32(proc.sessionid);
  token.words[7] = proc.stat ? start_time(*proc.stat).value_or(0) : 0;
  return token;
}

std::shared_ptr<PeerCredentials> make_peer_credentials() { return std::make_shared<LinuxPeerCredentials>(); }

}  // namespace kova_host_macos
