// The control socket as the local API client uses it: a Unix-domain stream
// socket on the GUI thread's event loop, with exact reads, whole-frame
// writes and every failure reported as a LocalAPIError.
//
// After connecting, the peer is checked with SO_PEERCRED before a byte is
// sent: the app hands the host password and approval decisions to whatever
// listens on the path, so a socket of the wrong owner is refused.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QCoro/QCoroTask>

#include "kova_host_kit/async.hpp"
#include "kova_host_kit/control_socket.hpp"
#include "kova_host_kit/local_api_error.hpp"
#include "kova_rt/expected.hpp"

class QSocketNotifier;

namespace kova::local::v1 {
class LocalFrame;
}

namespace kova_host_kit {

// Who may hold the far end of the control socket.
struct PeerRule {
  std::vector<std::uint32_t> uids;  // empty: anyone (a socket the caller made itself)

  // Our own effective uid: the per-user daemon runs as the logged-in user.
  static PeerRule own_user();
  // uid 0 or the service user "_kova", when that account exists.
  static PeerRule system_daemon();
  // The system daemon's rule for kSystemControlSocket, our own for any
  // other path (the per-user socket or one named in the environment).
  static PeerRule for_path(std::string_view path);

  bool allows(std::uint32_t uid) const;
};

class LocalConnection : public std::enable_shared_from_this<LocalConnection> {
 public:
  struct Private {};

  // Connects to `path` and checks the peer. ENOENT, ECONNREFUSED and the
  // like give `unavailable` with the system's text; a peer that `rule` does
  // not allow gives `refused`. Nothing is left open on failure.
  [[nodiscard]] static std::expected<std::shared_ptr<LocalConnection>, LocalAPIError> open(std::string_view path,
                                                                                           const PeerRule& rule);
  // Adopts a connected stream socket (one end of a socketpair in tests),
  // checking its peer against `rule`.
  [[nodiscard]] static std::expected<std::shared_ptr<LocalConnection>, LocalAPIError> adopt(int fd,
                                                                                            const PeerRule& rule = {});

  LocalConnection(Private, int fd);
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;
  ~LocalConnection();

  // Exactly `n` bytes (n >= 1). End of stream gives `closed`, also in the
  // middle; a socket error `unavailable`. One reader at a time.
  QCoro::Task<std::expected<std::string, LocalAPIError>> receive_exactly(std::size_t n);
  // One frame: its header, then exactly its body. A length above
  // `max_length` fails with "frame of <n> bytes" before any body byte is
  // read; a length of 0 is the empty frame, read with no second read.
  QCoro::Task<std::expected<kova::local::v1::LocalFrame, LocalAPIError>> read_frame(std::size_t max_length);

  // Encodes and writes one frame; returns once the kernel has all of it.
  QCoro::Task<std::expected<void, LocalAPIError>> send(const kova::local::v1::LocalFrame& frame);
  // Encodes and writes one frame without waiting; `on_failure` gets the
  // encoding error or the write's error, and is not called on success.
  void send(const kova::local::v1::LocalFrame& frame, std::function<void(LocalAPIError)> on_failure);

  // Writes `bytes` whole, after whatever was queued before. `done` gets
  // nothing on success, else the error. With `wipe`, the buffer is zeroed
  // once the write has finished or failed.
  void write_bytes(std::string bytes, std::function<void(std::optional<LocalAPIError>)> done, bool wipe = false);

  // Closes the socket: a waiting read ends with `closed`, queued writes fail
  // with `closed`. Safe to call again and from inside a completion.
  void cancel();
  bool cancelled() const { return fd_ < 0; }

 private:
  struct Outgoing {
    std::string bytes;
    std::size_t written = 0;
    std::function<void(std::optional<LocalAPIError>)> done;
    bool wipe = false;
  };

  Completion<bool> wait_readable();
  void on_readable();
  void on_writable();
  // Writes what it can; false when the socket failed (queue already failed).
  void flush();
  void fail_queue(const LocalAPIError& error);

  // Frames queued while received ones are handled, at most, before a send.
  static constexpr std::size_t kBurstFrames = 64;
  static constexpr std::size_t kBurstBytes = 65536;

  int fd_;
  bool bursting_ = false;  // received bytes are being handled; writes wait
  std::size_t queued_bytes_ = 0;
  std::unique_ptr<QSocketNotifier> read_notifier_;
  std::unique_ptr<QSocketNotifier> write_notifier_;
  std::optional<Completion<bool>> read_waiter_;
  std::deque<Outgoing> queue_;
};

}  // namespace kova_host_kit
