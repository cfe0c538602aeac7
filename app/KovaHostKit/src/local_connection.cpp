/*
 * Carries frames over a non-blocking Unix socket, driven by the Qt event loop. Opening or adopting
 * a socket checks the peer's uid before any frame passes. Reads try the socket first and wait for
 * the read notifier when it is empty; writes join a queue that flush sends in batches, with the
 * write notifier taking over when the kernel's buffer is full. While received frames are being
 * handled, small writes are held back and leave together. Closing sets fd_ to -1, fails what is
 * queued and releases the waiting reader.
 */
#include "kova_host_kit/local_connection.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <QSocketNotifier>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_kit/local_framing.hpp"
#include "kova_host_kit/secret_bytes.hpp"

namespace kova_host_kit {

namespace {

LocalAPIError system_error(int err) { return LocalAPIError::unavailable(std::strerror(err)); }

// Drops a notifier from outside its own signal: the last owner may let go
// of the connection inside a completion that the notifier's signal runs.
void retire(std::unique_ptr<QSocketNotifier>& n) {
  if (!n) return;
  // Disabled at once, as the object lives on until the event loop deletes it and must not signal
  // in the meantime.
  n->setEnabled(false);
  n.release()->deleteLater();
}

std::expected<void, LocalAPIError> check_peer(int fd, const PeerRule& rule) {
  // An empty rule lets any peer pass, without asking the kernel.
  if (rule.uids.empty()) return {};
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(system_error(errno));
  if (!rule.allows(cred.uid)) {
    return std::unexpected(
        LocalAPIError::refused("the control socket belongs to uid " + std::to_string(cred.uid) + ", not to the host service"));
  }
  return {};
}

}  // namespace

PeerRule PeerRule::own_user() { return PeerRule{{static_cast<std::uint32_t>(::geteuid())}}; }

PeerRule PeerRule::system_daemon() {
  PeerRule rule{{0}};
  passwd pw{};
  passwd* found = nullptr;
  char buf[1024];
  // Root is accepted in any case. If the account exists with, say, uid 87, the rule is {0, 87}; if
  // the lookup fails it stays {0}.
  if (::getpwnam_r("_kova", &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_uid != 0) {
    rule.uids.push_back(found->pw_uid);
  }
  return rule;
}

PeerRule PeerRule::for_path(std::string_view path) {
  return path == kSystemControlSocket ? system_daemon() : own_user();
}

bool PeerRule::allows(std::uint32_t uid) const {
  return uids.empty() || std::find(uids.begin(), uids.end(), uid) != uids.end();
}

std::expected<std::shared_ptr<LocalConnection>, LocalAPIError> LocalConnection::open(std::string_view path,
                                                                                     const PeerRule& rule) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length must stay below the array's size so that a zero byte, left from the zeroed struct,
  // ends the path. An empty path gets the same error.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return std::unexpected(system_error(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(system_error(errno));
  // A Unix-domain connect completes or fails at once; a full backlog
  // (EAGAIN) fails too rather than waiting for the path to change.
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(system_error(err));
  }
  if (auto checked = check_peer(fd, rule); !checked) {
    ::close(fd);
    return std::unexpected(checked.error());
  }
  return std::make_shared<LocalConnection>(Private{}, fd);
}

// Takes ownership of fd from the start: it is closed on the failing paths too, so the caller must
// not close it afterwards.
std::expected<std::shared_ptr<LocalConnection>, LocalAPIError> LocalConnection::adopt(int fd, const PeerRule& rule) {
  if (auto checked = check_peer(fd, rule); !checked) {
    ::close(fd);
    return std::unexpected(checked.error());
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(system_error(err));
  }
  return std::make_shared<LocalConnection>(Private{}, fd);
}

LocalConnection::LocalConnection(Private, int fd) : fd_(fd) {
  read_notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  // Both notifiers start switched off; they are turned on when a reader waits or when the kernel
  // refuses more data.
  read_notifier_->setEnabled(false);
  QObject::connect(read_notifier_.get(), &QSocketNotifier::activated, read_notifier_.get(),
                   [this] { on_readable(); });
  write_notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
  write_notifier_->setEnabled(false);
  QObject::connect(write_notifier_.get(), &QSocketNotifier::activated, write_notifier_.get(),
                   [this] { on_writable(); });
}

LocalConnection::~LocalConnection() {
  retire(read_notifier_);
  retire(write_notifier_);
  if (fd_ >= 0) ::close(fd_);
  // Writes still queued are dropped without running their callbacks, but those marked for wiping
  // are zeroed first.
  for (auto& out : queue_) {
    if (out.wipe) wipe_memory(out.bytes.data(), out.bytes.size());
  }
}

// Completes with true when the socket is readable and with false when it is closed. There is room
// for one waiter, so there may be one reader at a time; a second would replace the first.
Completion<bool> LocalConnection::wait_readable() {
  Completion<bool> c;
  if (fd_ < 0) {
    c.complete(false);
    return c;
  }
  read_waiter_ = c;
  if (!read_notifier_->isEnabled()) read_notifier_->setEnabled(true);
  return c;
}

// The notifier stays on while reads keep coming (turning it on and off for
// every frame costs more than the frame); it goes off only when readiness
// finds nobody waiting.
void LocalConnection::on_readable() {
  // Emptied before completing, because the resumed reader may come back to wait_readable and store
  // a new waiter.
  auto waiter = std::exchange(read_waiter_, std::nullopt);
  if (!waiter) {
    read_notifier_->setEnabled(false);
    return;
  }
  auto self = shared_from_this();
  waiter->complete(true);
}

QCoro::Task<std::expected<std::string, LocalAPIError>> LocalConnection::receive_exactly(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    if (fd_ < 0) co_return std::unexpected(LocalAPIError::closed());
    // A read may bring less than asked: with n at 10 and 6 bytes received, the next round asks for
    // the other 4.
    const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    // The peer has closed its side. Bytes of a half-received frame are thrown away with out.
    if (r == 0) co_return std::unexpected(LocalAPIError::closed());
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Everything received so far has been handled: what it made us write
      // leaves now, in one go.
      bursting_ = false;
      // If the write notifier is on, the kernel's buffer is full and on_writable will carry on
      // with the queue.
      if (!queue_.empty() && !write_notifier_->isEnabled()) flush();
      if (!co_await wait_readable()) co_return std::unexpected(LocalAPIError::closed());
      // Data has arrived: from here until the socket runs dry again, write_bytes holds small
      // writes back.
      bursting_ = true;
      continue;
    }
    co_return std::unexpected(system_error(errno));
  }
  co_return out;
}

QCoro::Task<std::expected<kova::local::v1::LocalFrame, LocalAPIError>> LocalConnection::read_frame(
    std::size_t max_length) {
  auto header = co_await receive_exactly(LocalFraming::kHeaderSize);
  if (!header) co_return std::unexpected(header.error());
  const std::uint32_t n = LocalFraming::body_length(reinterpret_cast<const unsigned char*>(header->data()));
  // Checked before a buffer of that size is made. The body stays unread, so the stream cannot be
  // read on after this error.
  if (n > max_length) co_return std::unexpected(LocalAPIError::protocol("frame of " + std::to_string(n) + " bytes"));
  if (n == 0) co_return kova::local::v1::LocalFrame();
  auto body = co_await receive_exactly(n);
  if (!body) co_return std::unexpected(body.error());
  co_return LocalFraming::decode(*body);
}

QCoro::Task<std::expected<void, LocalAPIError>> LocalConnection::send(const kova::local::v1::LocalFrame& frame) {
  auto bytes = LocalFraming::encode(frame);
  if (!bytes) co_return std::unexpected(bytes.error());
  Completion<std::optional<LocalAPIError>> written;
  write_bytes(std::move(*bytes), [written](std::optional<LocalAPIError> e) mutable { written.complete(std::move(e)); });
  if (auto error = co_await written) co_return std::unexpected(std::move(*error));
  co_return std::expected<void, LocalAPIError>{};
}

// Reports failures only: if the frame cannot be encoded, on_failure runs before this returns, and
// after a successful write it is not called.
void LocalConnection::send(const kova::local::v1::LocalFrame& frame, std::function<void(LocalAPIError)> on_failure) {
  auto bytes = LocalFraming::encode(frame);
  if (!bytes) {
    on_failure(bytes.error());
    return;
  }
  write_bytes(std::move(*bytes), [on_failure = std::move(on_failure)](std::optional<LocalAPIError> e) {
    if (e) on_failure(std::move(*e));
  });
}

void LocalConnection::write_bytes(std::string bytes, std::function<void(std::optional<LocalAPIError>)> done,
                                  bool wipe) {
  // Queued even when the connection is closed, so that fail_queue wipes the bytes and runs the
  // callback as for any other failed write.
  queue_.push_back(Outgoing{std::move(bytes), 0, std::move(done), wipe});
  if (fd_ < 0) {
    fail_queue(LocalAPIError::closed());
    return;
  }
  // Counts whole messages, including parts already sent; flush takes a message's full size off
  // once it is finished.
  queued_bytes_ += queue_.back().bytes.size();
  // While received frames are being handled, writes wait for the reader to
  // run dry (or for enough of them), so one send carries many frames.
  if (bursting_ && queue_.size() < kBurstFrames && queued_bytes_ < kBurstBytes) return;
  // An enabled write notifier means that the kernel took no more last time; sending then waits for
  // on_writable.
  if (!write_notifier_->isEnabled()) flush();
}

void LocalConnection::flush() {
  // fd_ is tested again on each round, since a callback run below may have cancelled the
  // connection.
  while (!queue_.empty() && fd_ >= 0) {
    iovec iov[kBurstFrames];
    int count = 0;
    for (auto it = queue_.begin(); it != queue_.end() && count < static_cast<int>(kBurstFrames); ++it, ++count) {
      // A message that went out in part continues at its first unsent byte.
      iov[count].iov_base = it->bytes.data() + it->written;
      iov[count].iov_len = it->bytes.size() - it->written;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and could end the
    // process; this way it is an ordinary error.
    ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        write_notifier_->setEnabled(true);
        return;
      }
      fail_queue(system_error(errno));
      return;
    }
    // Completions run after the queue is settled: they may write or close.
    std::vector<Outgoing> finished;
    // Spreads the bytes sent over the queue from the front: with messages of 10 and 20 bytes and r
    // at 15, the first is finished, and the second stays with written at 5 and 15 bytes to go.
    while (r > 0) {
      Outgoing& out = queue_.front();
      const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(r), out.bytes.size() - out.written);
      out.written += take;
      r -= static_cast<ssize_t>(take);
      if (out.written < out.bytes.size()) break;
      queued_bytes_ -= out.bytes.size();
      finished.push_back(std::move(out));
      queue_.pop_front();
    }
    for (auto& done : finished) {
      if (done.wipe) wipe_memory(done.bytes.data(), done.bytes.size());
      if (done.done) done.done(std::nullopt);
    }
  }
  if (write_notifier_ && queue_.empty()) write_notifier_->setEnabled(false);
}

void LocalConnection::on_writable() {
  // Switched off first; flush turns it on again if the kernel's buffer fills up once more.
  write_notifier_->setEnabled(false);
  auto self = shared_from_this();
  flush();
}

void LocalConnection::fail_queue(const LocalAPIError& error) {
  // The queue is emptied before the callbacks run, so a callback that writes again adds to a fresh
  // queue and not to the one being walked.
  auto failed = std::exchange(queue_, {});
  queued_bytes_ = 0;
  if (write_notifier_) write_notifier_->setEnabled(false);
  for (auto& out : failed) {
    if (out.wipe) wipe_memory(out.bytes.data(), out.bytes.size());
    if (out.done) out.done(error);
  }
}

void LocalConnection::cancel() {
  if (fd_ < 0) return;
  read_notifier_->setEnabled(false);
  write_notifier_->setEnabled(false);
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // Set before any completion runs, so that code called from there finds the connection closed,
  // and a second cancel returns at once.
  fd_ = -1;
  // Holds the connection until the end of this function, as a callback may drop the last other
  // owner. Unlike shared_from_this, this does not throw when there is no owner left.
  auto self = weak_from_this().lock();
  fail_queue(LocalAPIError::closed());
  if (auto waiter = std::exchange(read_waiter_, std::nullopt)) waiter->complete(false);
}

}  // namespace kova_host_kit
