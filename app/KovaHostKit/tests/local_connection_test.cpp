// The control socket's framing and transport: limits, exact reads, every
// failure's error, the peer check and the wiping of written secrets.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_kit/local_connection.hpp"
#include "kova_host_kit/local_framing.hpp"
#include "qt_loop.hpp"

namespace kova_host_kit {
namespace {

namespace lv1 = kova::local::v1;
using testing::run_task;

// A frame whose encoding is exactly `size` bytes.
lv1::LocalFrame frame_of_size(std::size_t size) {
  // The text sits inside nested fields whose tags and lengths add a few bytes, so the search
  // starts 16 below the target and grows until the encoding fits exactly. A size below 16 wraps
  // the unsigned start past the end, so the loop never runs and the failure is recorded.
  for (std::size_t text = size - 16; text <= size; ++text) {
    lv1::LocalFrame frame;
    frame.mutable_request()->mutable_send_chat()->set_text(std::string(text, 'x'));
    if (frame.encoded_size(kova_wire::Profile::Preserving) == size) return frame;
  }
  ADD_FAILURE() << "no frame of " << size << " bytes";
  return {};
}

// A connected socket pair with the connection under test on one end and a raw descriptor on the
// other. The destructor closes only the raw end, which is -1 once a test has closed it.
struct Pair {
  std::shared_ptr<LocalConnection> ours;
  int peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = *LocalConnection::adopt(fds[0]);
    peer = fds[1];
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
  }
  // Expects one write to take all the bytes. The descriptor is blocking, so a payload larger than
  // the socket buffer waits here until the other end reads.
  void peer_writes(std::string_view bytes) const {
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void peer_closes() {
    ::close(peer);
    // Keeps the destructor from closing the same number twice, when it may already belong to
    // another descriptor.
    peer = -1;
  }
};

// The length prefix, most significant byte first: 65537 becomes 00 01 00 01.
std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(LocalFraming, LimitIsInclusiveAndCheckedBeforeWriting) {
  const auto at_limit = frame_of_size(65536);
  auto bytes = LocalFraming::encode(at_limit);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 4u + 65536u);
  // 65536 is 0x00010000. The explicit length 4 is needed because the literal contains zero bytes,
  // where a plain C string would stop.
  EXPECT_EQ(bytes->substr(0, 4), std::string("\x00\x01\x00\x00", 4));
  auto back = LocalFraming::decode(std::string_view(*bytes).substr(4));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, at_limit);

  auto over = LocalFraming::encode(frame_of_size(65537));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), LocalAPIError::protocol("frame too large"));

  EXPECT_EQ(LocalFraming::decode("\xff\xff\xff").error(), LocalAPIError::protocol("malformed frame"));
  // No bytes at all decode to a default frame, which is why a header announcing length 0 is a
  // valid frame.
  EXPECT_EQ(*LocalFraming::decode(""), lv1::LocalFrame());
}

TEST(LocalConnection, ReadsFramesOfEveryAllowedLength) {
  Pair p;
  const auto big = frame_of_size(65536);
  p.peer_writes(header(0));
  std::string bytes = *LocalFraming::encode(big);
  std::thread writer([&] { p.peer_writes(bytes); });  // larger than the socket buffer
  auto empty = run_task(p.ours->read_frame(65536));
  // The outer test says the task produced a result, the inner one that the read succeeded; only
  // then may the frame be reached with a double dereference.
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, lv1::LocalFrame());
  auto full = run_task(p.ours->read_frame(65536));
  // Joined only after the second read, since the writer may be blocked until that read drains the
  // socket.
  writer.join();
  ASSERT_TRUE(full && *full);
  EXPECT_EQ(**full, big);
}

TEST(LocalConnection, EveryReadFailureHasItsError) {
  {  // an announced length over the limit leaves the body unread
    Pair p;
    p.peer_writes(header(65537) + "abc");
    auto r = run_task(p.ours->read_frame(65536));
    EXPECT_EQ(r->error(), LocalAPIError::protocol("frame of 65537 bytes"));
    // Getting these three bytes back shows that the refused read consumed the four header bytes
    // and nothing more.
    EXPECT_EQ(*run_task(p.ours->receive_exactly(3)).value(), "abc");
  }
  {
    Pair p;
    p.peer_writes(header(3) + "\xff\xff\xff");
    EXPECT_EQ(run_task(p.ours->read_frame(65536))->error(), LocalAPIError::protocol("malformed frame"));
  }
  {  // the peer closing right after a whole frame, and in the middle of one
    Pair p;
    // The first header is a complete empty frame. The second promises 10 bytes but only 3 follow,
    // and that early end is reported as closed, not as a malformed frame.
    p.peer_writes(header(0) + header(10) + "abc");
    p.peer_closes();
    EXPECT_TRUE(run_task(p.ours->read_frame(65536))->has_value());
    EXPECT_EQ(run_task(p.ours->read_frame(65536))->error(), LocalAPIError::closed());
  }
  {  // closing our side ends a waiting read with closed
    Pair p;
    // Started without waiting for the result, because nothing is ever written to this socket and a
    // plain run_task would not return.
    testing::Started<std::expected<lv1::LocalFrame, LocalAPIError>> reading(p.ours->read_frame(65536));
    testing::pump();
    // Still pending here, so the error below comes from the cancel and not from an earlier
    // failure.
    EXPECT_FALSE(reading.ready());
    p.ours->cancel();
    EXPECT_EQ(reading.wait()->error(), LocalAPIError::closed());
  }
}

TEST(LocalConnection, OpeningFailuresCarryTheSystemsText) {
  // The process id keeps test processes running side by side out of each other's directory.
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("kova-conn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto missing = LocalConnection::open((dir / "missing.sock").string(), PeerRule::own_user());
  EXPECT_EQ(missing.error(), LocalAPIError::unavailable(std::strerror(ENOENT)));

  // A socket file nobody listens on any more.
  const auto stale = (dir / "stale.sock").string();
  // Binding creates the socket file and closing leaves it on disk, so a later connect finds the
  // file but no listener.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the field holds keeps the terminating zero from the initialiser.
  std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_EQ(LocalConnection::open(stale, PeerRule::own_user()).error(),
            LocalAPIError::unavailable(std::strerror(ECONNREFUSED)));
  std::filesystem::remove_all(dir);
}

TEST(LocalConnection, PeerRuleFollowsTheSocketPath) {
  EXPECT_EQ(PeerRule::for_path("/home/a/.kova/run/control.sock").uids, std::vector<std::uint32_t>{::geteuid()});
  const auto system = PeerRule::for_path(kSystemControlSocket);
  EXPECT_TRUE(system.allows(0));
  EXPECT_EQ(system.uids.front(), 0u);
}

// A listener running as another user is refused before anything is sent.
TEST(LocalConnection, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) {
    // Without root no other user can listen here; the rule is what decides.
    Pair p;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Both ends of the pair were made by this process, so the peer has our own uid and a rule
    // naming only the next uid must refuse it.
    auto refused = LocalConnection::adopt(fds[0], PeerRule{{::geteuid() + 1}});
    ::close(fds[1]);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, LocalAPIError::Kind::refused);
    return;
  }
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  char tmpl[] = "/tmp/kova-peer-XXXXXX";
  // The new directory is open to its owner alone, so its mode is widened next; otherwise the child
  // could not create its socket there after giving up root.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::chmod(tmpl, 0777);
  const std::string path = std::string(tmpl) + "/control.sock";
  // The child writes one byte here after listen succeeds, so the parent does not connect too
  // early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Copied out because getpwnam returns static storage that a later call may overwrite.
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the uid is dropped, the process may no longer change its group.
    // Leaving through _exit skips the exit handlers inherited from the test process.
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // The test runs as root here, so the rule for the own user does not cover a listener running as
  // nobody.
  auto refused = LocalConnection::open(path, PeerRule::own_user());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  std::filesystem::remove_all(tmpl);
  // Checked after the clean-up, so a failed assertion does not leave the child or its directory
  // behind.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LocalAPIError::refused("the control socket belongs to uid " + std::to_string(uid) +
                                                    ", not to the host service"));
}

// A buffer written with `wipe` is zero by the time its completion runs,
// whether the write went through or failed.
TEST(LocalConnection, WipedWritesAreZeroOnEveryOutcome) {
  Pair p;
  auto all_zero = [](const char* data, std::size_t n) {
    return std::all_of(data, data + n, [](char c) { return c == 0; });
  };
  std::string sent(4096, 's');
  // Taken before the move. At 4096 bytes the text lives on the heap, so moving the string passes
  // the same block on and the pointer still watches it; a short string could sit inside the object
  // and be copied instead.
  const char* sent_at = sent.data();
  bool sent_zero = false;
  p.ours->write_bytes(std::move(sent), [&](std::optional<LocalAPIError> e) {
    EXPECT_FALSE(e);
    sent_zero = all_zero(sent_at, 4096);
  }, true);
  // No event loop runs in between, so the completion must have run inside write_bytes.
  EXPECT_TRUE(sent_zero);

  // Fill the socket so the next write waits in the queue, then close.
  const int flags = ::fcntl(p.peer, F_GETFL);
  (void)flags;
  // One mebibyte that the peer never reads, so part of it stays queued and holds up the next
  // write.
  std::string filler(1 << 20, 'f');
  p.ours->write_bytes(std::move(filler), nullptr);
  std::string queued(4096, 'q');
  const char* queued_at = queued.data();
  std::optional<LocalAPIError> failure;
  bool queued_zero = false;
  p.ours->write_bytes(std::move(queued), [&](std::optional<LocalAPIError> e) {
    failure = e;
    queued_zero = all_zero(queued_at, 4096);
  }, true);
  EXPECT_FALSE(failure);
  // The completion runs within this call, as the checks follow it directly.
  p.ours->cancel();
  EXPECT_EQ(failure, LocalAPIError::closed());
  EXPECT_TRUE(queued_zero);
}

}  // namespace
}  // namespace kova_host_kit
