// Connecting to the service's IPC socket.
//
// The agent has one connection and never reconnects. Connecting is checked
// twice: the path must fit a Unix socket address, and the process that
// accepted must be one the agent may trust with its input and its screen
// (root, the agent's own user, or the owner of the socket file), so that a
// socket planted at the path by another user is refused.
#pragma once

#include <string>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "kova_rt/expected.hpp"

namespace kova_agent {

// The text of an operating-system error as the agent reports it.
std::string os_error_text(int err);

// Checks the path of a Unix socket address ("paths must not contain interior
// null bytes", "path must be shorter than SUN_LEN").
std::expected<void, std::string> check_socket_path(std::string_view path);

// Whether a peer of `peer_uid` may be the service: root, `own_uid`, or
// `file_owner` (the socket file's owner, when known).
bool peer_trusted(uid_t peer_uid, uid_t own_uid, std::optional<uid_t> file_owner);

// Connects a non-blocking, close-on-exec stream socket to `path` and checks
// its peer. Fails with the texts above or the operating system's error text.
boost::asio::awaitable<std::expected<boost::asio::local::stream_protocol::socket, std::string>> connect_service(
    std::string path);

}  // namespace kova_agent
