#include "kova_host_macos/console.hpp"

#include "kova_host_macos/code_signing.hpp"

namespace kova_host_macos {

namespace console {

std::optional<ConsoleUser> select_console_user(std::span<const ConsoleSession> sessions) {
  const ConsoleSession* chosen = nullptr;
  for (const auto& s : sessions) {
    if (!s.on_console || !s.login_done || s.uid == 0) continue;
    // Two console sessions at once is not a state to guess from.
    if (chosen != nullptr) return std::nullopt;
    chosen = &s;
  }
  if (chosen == nullptr) return std::nullopt;
  return ConsoleUser{chosen->session_uuid, chosen->uid, chosen->session_id};
}

}  // namespace console

std::optional<std::string> own_team_identifier(const CodeSigning& signing) {
  auto info = signing.self_info();
  if (!info.valid) return std::nullopt;
  return std::move(info.team_identifier);
}

}  // namespace kova_host_macos
