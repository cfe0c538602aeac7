/*
 * Opens a Unix stream socket to the service and returns it only once the user id at the other end
 * has been accepted. connect_service checks the path, connects without blocking the executor's
 * thread, waits if the connection is pending, and then asks the kernel who the peer is. Each
 * failure comes back as text.
 */
#include "kova_agent/connect.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace kova_agent {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::expected<void, std::string> check_socket_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected("paths must not contain interior null bytes");
  // The bound of the smallest sun_path the agent runs with, so that a path
  // works the same on every system.
  if (path.size() >= 104) return std::unexpected("path must be shorter than SUN_LEN");
  return {};
}

// Without a known file owner only root and the agent's own user are accepted.
bool peer_trusted(uid_t peer_uid, uid_t own_uid, std::optional<uid_t> file_owner) {
  return peer_uid == 0 || peer_uid == own_uid || (file_owner && *file_owner == peer_uid);
}

boost::asio::awaitable<std::expected<boost::asio::local::stream_protocol::socket, std::string>> connect_service(
    std::string path) {
  using Socket = boost::asio::local::stream_protocol::socket;
  using Result = std::expected<Socket, std::string>;
  if (auto ok = check_socket_path(path); !ok) co_return Result(std::unexpect, ok.error());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // check_socket_path has limited the path to 103 bytes and `addr` starts zeroed, so the copy fits
  // and stays null-terminated.
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return Result(std::unexpect, os_error_text(errno));
  Socket socket(co_await boost::asio::this_coro::executor);
  boost::system::error_code ec;
  socket.assign(boost::asio::local::stream_protocol(), fd, ec);
  // The socket does not own the descriptor when assign fails, so it is closed by hand. After this
  // point the socket's destructor closes it on every return.
  if (ec) {
    ::close(fd);
    co_return Result(std::unexpect, ec.message());
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A full backlog (EAGAIN) is a refusal like any other: nothing was started.
    if (errno != EINPROGRESS) co_return Result(std::unexpect, os_error_text(errno));
    // Still connecting: wait until the socket is writable, then read the outcome.
    co_await socket.async_wait(Socket::wait_write, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Being writable only means the attempt is over; SO_ERROR tells whether it succeeded. It is
    // looked at before `ec` so that the system's reason is the one reported.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) co_return Result(std::unexpect, os_error_text(err));
    if (ec) co_return Result(std::unexpect, ec.message());
  }
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) co_return Result(std::unexpect, os_error_text(errno));
  std::optional<uid_t> owner;
  struct stat st{};
  // A failed stat is no error here: the owner stays empty and the check below has one case less.
  if (::stat(path.c_str(), &st) == 0) owner = st.st_uid;
  if (!peer_trusted(peer.uid, ::geteuid(), owner)) {
    co_return Result(std::unexpect, fmt::format("service peer uid {} is not trusted", peer.uid));
  }
  co_return Result(std::move(socket));
}

}  // namespace kova_agent
