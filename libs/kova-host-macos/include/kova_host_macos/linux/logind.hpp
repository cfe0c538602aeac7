// The Linux stand-in's reader of logind's session files, apart from the watch
// so that tests can point it at a fixture directory.
//
// Each file in the directory (named by the session id) holds KEY=VALUE lines;
// the reader uses UID, USER, SEAT, ACTIVE, STATE, REMOTE and LEADER. A session
// is on the console when it sits on seat0, is active and is not remote; its
// login is done once its state is "online" or "active". The audit session id
// is the leader's /proc sessionid (the id logind names the session after),
// else the session id itself when it is a number.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "kova_host_macos/console.hpp"

namespace kova_host_macos::console {

// One session file's text, named `id`; none when it has no usable UID.
// `proc` is the /proc root used to read the leader's audit session.
[[nodiscard]] std::optional<ConsoleSession> parse_logind_session(std::string_view id, std::string_view text,
                                                                const std::filesystem::path& proc = "/proc");

// Every session of the directory, in the order of their ids (numbers first,
// by value); a missing or unreadable directory gives an empty list.
[[nodiscard]] std::vector<ConsoleSession> read_logind_sessions(const std::filesystem::path& dir,
                                                               const std::filesystem::path& proc = "/proc");

// The process's own login session as a console entry (uid, audit session).
[[nodiscard]] ConsoleSession own_login_session();

}  // namespace kova_host_macos::console
