// The control socket: binding, the admission rules, the client limits, the
// refusal reply, and an accept loop that outlives running out of descriptors.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kova_host_api/server.hpp"
#include "kova_rt/log.hpp"
#include "kova_test/rt.hpp"
#include "kova_wire/local/errors.hpp"
#include "local_client.hpp"

namespace {

using namespace local_test;
namespace server = kova_host_api::server;
using kova::local::v1::LocalErrorCode;
using kova_host_macos::PeerCode;
using namespace std::chrono_literals;

// The pid is derived from the uid, so uid 501 gives pid 10501, and the audit session is fixed at
// 3; SignatureRules checks the admitted peer against exactly these numbers. A `team` of nullopt
// stands for a client without a valid signature.
PeerCode code_of(std::uint32_t uid, std::optional<std::string> team, std::optional<std::string> identifier = "com.app") {
  PeerCode c;
  c.uid = uid;
  c.pid = static_cast<std::int32_t>(uid) + 10000;
  c.audit_session = 3;
  c.team_identifier = std::move(team);
  c.signing_identifier = std::move(identifier);
  return c;
}

// Peer codes handed out one per connection, in the order of admission.
class ScriptedSigning final : public kova_host_macos::CodeSigning {
 public:
  kova_host_macos::SigningInfo self_info() const override { return {}; }
  std::expected<PeerCode, std::error_code> peer_code(int) const override {
    // The listener asks for codes from its task on the runtime while the test body pushes them, so
    // both sides take the lock.
    std::lock_guard lock(m_);
    // With nothing pushed the peer is uid 501 of TEAMA, so a test that doesn't care about identity
    // can simply connect.
    if (next_.empty()) return code_of(501, "TEAMA");
    auto r = next_.front();
    next_.pop_front();
    return r;
  }
  void push(std::expected<PeerCode, std::error_code> code) {
    std::lock_guard lock(m_);
    next_.push_back(std::move(code));
  }

 private:
  // `peer_code` is const in the interface but uses up an entry per call, hence the mutable
  // members.
  mutable std::mutex m_;
  mutable std::deque<std::expected<PeerCode, std::error_code>> next_;
};

TEST(LocalAdmission, SignatureRules) {
  const auto normal = server::daemon_listener_config("TEAMA", {}, std::nullopt, false);
  const auto dev = server::daemon_listener_config("TEAMA", {"com.app"}, std::nullopt, true);
  const auto listed = server::daemon_listener_config("TEAMA", {"com.app", "com.other"}, std::nullopt, false);
  const auto own_team = server::daemon_listener_config("", {}, "TEAMO", false);
  const auto no_team = server::daemon_listener_config("", {}, std::nullopt, false);
  // Differs from `normal` only in the uid list, so the last row's TEAMA client can be refused for
  // its uid alone.
  auto uids = normal;
  uids.allowed_uids = {0};
  const struct {
    const char* name;
    // A reference to one of the configurations above, which therefore have to outlive the table.
    const server::ListenerConfig& config;
    PeerCode code;
    const char* refusal;  // nullptr: admitted
  } table[] = {
      {"unsigned", normal, code_of(501, std::nullopt), "client is not validly signed"},
      {"unsigned, development mode", dev, code_of(501, std::nullopt, std::nullopt), nullptr},
      {"other team", normal, code_of(501, "TEAMB"), "client signed by another team"},
      {"the team", normal, code_of(501, "TEAMA", "anything"), nullptr},
      {"identifier listed", listed, code_of(501, "TEAMA", "com.other"), nullptr},
      {"identifier not listed", listed, code_of(501, "TEAMA", "com.evil"), "client signing identifier not allowed"},
      {"no identifier", listed, code_of(501, "TEAMA", std::nullopt), "client signing identifier not allowed"},
      {"the daemon's own team", own_team, code_of(501, "TEAMO"), nullptr},
      {"no team known", no_team, code_of(501, "TEAMB"), "client signed by another team"},
      {"uid not listed", uids, code_of(501, "TEAMA"), "uid not allowed"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    auto peer = server::check_local_peer(row.code, row.config);
    if (row.refusal) {
      // The assertion leaves the test when it fails, so error() is never read from a peer that was
      // admitted.
      ASSERT_FALSE(peer);
      EXPECT_EQ(peer.error(), row.refusal);
    } else {
      ASSERT_TRUE(peer) << peer.error();
      EXPECT_EQ(*peer, (server::LocalPeer{row.code.signing_identifier, row.code.team_identifier, 501, 10501, 3}));
    }
  }
}

// Runs the real listener on a Unix socket in a temporary directory of its own. A test calls
// `start`, then scripts a peer code and connects; `outcome` turns the reply into a string to
// compare. Time moves only when a test advances the manual clock.
class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/kova-control-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir = dir_template;
    path = dir / "control.sock";
  }
  void TearDown() override {
    for (int fd : clients) ::close(fd);
    // The guard goes while the runtime its listener task runs on still exists; the directory is
    // removed last, once nothing uses the socket in it.
    guard = {};
    rt.reset();
    std::filesystem::remove_all(dir);
  }

  void start(server::ListenerConfig config) {
    // Binding is done here and not in the spawned task, so a test can connect as soon as `start`
    // returns.
    auto listener = server::bind_control_socket(rt->executor(), path, config.socket_mode);
    ASSERT_TRUE(listener) << listener.error().to_string();
    server::ListenerDeps deps{signing, &clock};
    guard = server::SocketGuard(
        kova_rt::spawn(rt->executor(), server::local_api_listen(std::move(*listener), config, handler, counts, deps),
                       "listener"),
        path);
  }

  // The descriptor stays owned by `clients`, which TearDown closes; callers only borrow it. Until
  // then the connection stays open and an admitted one keeps its slot.
  int connect_client() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying one byte less than the array holds keeps the terminating zero from the
    // initialisation.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    clients.push_back(fd);
    return fd;
  }

  // "admitted" when the hello is answered, else the refusal text (after
  // which the connection must be at its end).
  std::string outcome(int fd) {
    // A refused peer may be gone before the hello is out; its reply is still there.
    (void)send_request(fd, hello(1));
    auto r = read_response(fd);
    if (!r) return "no answer";
    if (r->has_hello()) return "admitted";
    // The hello was sent with id 1, so id 0 marks a reply that answers no request.
    EXPECT_EQ(r->id(), 0u);
    EXPECT_EQ(r->error().code(), LocalErrorCode::LOCAL_ERROR_FORBIDDEN);
    EXPECT_TRUE(at_end(fd));
    return fallback(*r);
  }
  std::string admit(std::uint32_t uid) {
    // Pushed before connecting, as the listener may ask for the code as soon as it accepts.
    // Waiting for the outcome before returning keeps codes and connections paired across calls.
    signing->push(code_of(uid, "TEAMA"));
    return outcome(connect_client());
  }

  // Declared before the runtime and therefore destroyed after it, since the handler and the
  // listener's tasks refer to this clock.
  kova_rt::ManualClock clock;
  std::unique_ptr<kova_rt::Runtime> rt = kova_rt::testing::make_runtime(2);
  std::shared_ptr<ScriptedSigning> signing = std::make_shared<ScriptedSigning>();
  std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>(clock);
  std::shared_ptr<server::LocalClientCounts> counts = std::make_shared<server::LocalClientCounts>();
  std::filesystem::path dir;
  std::filesystem::path path;
  server::SocketGuard guard;
  std::vector<int> clients;
};

TEST_F(ControlSocket, StaleFileReplacedAndModeOpen) {
  std::ofstream(path) << "left by a crashed daemon";
  ::umask(022);
  start(server::daemon_listener_config("TEAMA", {}, std::nullopt, false));
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // A umask of 022 alone would turn 0666 into 0644, so this fails if the mode is left to the
  // umask.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(admit(501), "admitted");
  // Dropping the guard stops the listener and removes the file.
  guard = {};
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ControlSocket, RefusalIsOneFrameThenTheEnd) {
  start(server::daemon_listener_config("TEAMA", {}, std::nullopt, false));
  signing->push(code_of(501, std::nullopt));
  // No hello is sent on this connection: the refusal has to arrive unprompted.
  const int fd = connect_client();
  std::string expected;
  {
    LocalFrame frame;
    frame.set_response(kova_wire::local::refusal_response("client is not validly signed"));
    expected = *kova_wire::local::frame_bytes(frame.encode(kova_wire::Profile::Preserving));
  }
  std::string got(expected.size(), '\0');
  ASSERT_TRUE(read_exact(fd, got.data(), got.size(), 20s));
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(at_end(fd));

  signing->push(std::unexpected(std::make_error_code(std::errc::bad_file_descriptor)));
  EXPECT_EQ(outcome(connect_client()), "peer credentials unavailable");
}

TEST_F(ControlSocket, ClientLimits) {
  start(server::daemon_listener_config("TEAMA", {}, std::nullopt, false));
  for (int i = 0; i < 8; ++i) ASSERT_EQ(admit(501), "admitted") << i;
  // The eight earlier clients are still connected, so the ninth of uid 501 is over the limit,
  // while uid 502 below still has room.
  EXPECT_EQ(admit(501), "too many local clients");
  EXPECT_EQ(admit(502), "admitted");
  // One of the eight goes: its slot is back once its session has ended.
  ::shutdown(clients.front(), SHUT_RDWR);
  // Real time, because the session ends on the runtime's threads; the 20 seconds only bound a
  // hang.
  const auto until = std::chrono::steady_clock::now() + 20s;
  // Reaching 7 after one of eight leaves also shows that the refused ninth was never left in the
  // count.
  while (counts->count(501) != 7) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(admit(501), "admitted");
  // 32 in all: 501 x8, 502 x8, 503 x8, 504 x8; the 33rd is refused.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(admit(502), "admitted");
  for (int i = 0; i < 8; ++i) ASSERT_EQ(admit(503), "admitted");
  for (int i = 0; i < 8; ++i) ASSERT_EQ(admit(504), "admitted");
  // Uid 505 has no client yet, so only the total can refuse it.
  EXPECT_EQ(admit(505), "too many local clients");
}

TEST_F(ControlSocket, AcceptLoopOutlivesRunningOutOfDescriptors) {
  start(server::daemon_listener_config("", {}, std::nullopt, true));
  // The sanitizers check a type on first sight through a pipe, which they
  // cannot make while descriptors are exhausted; let them see the paths of
  // the loop (accept, admission, a clock wait, a warning) beforehand.
  EXPECT_EQ(outcome(connect_client()), "admitted");
  {
    auto nap = kova_rt::spawn(rt->executor(), kova_rt::sleep_for(clock, server::kAcceptRetryDelay), "nap");
    // Advancing before the sleep is registered would leave it waiting for a later time, so the
    // test first waits until it is pending.
    ASSERT_TRUE(clock.wait_for_pending(1));
    clock.advance(server::kAcceptRetryDelay);
    ASSERT_TRUE(kova_rt::testing::run(*rt, nap.join()).has_value());
  }
  kova_rt::log::Logger("kova_host_api::server").warn("before descriptors run out");
  // Created while descriptors are still available; connecting it later needs no new one in this
  // process.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  clients.push_back(fd);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = fd;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  rlimit tight = saved;
  // The limit is one above the highest usable number: with 20 as the highest open descriptor it
  // becomes 21. Only the soft limit changes, so it can be raised again without privileges.
  tight.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Take every descriptor still free below the limit.
  std::vector<int> fillers;
  for (int spare; (spare = ::dup(0)) >= 0;) fillers.push_back(spare);
  // Tells a full table from dup failing for another reason, such as a closed descriptor 0.
  ASSERT_EQ(errno, EMFILE);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The kernel completes the connection into the listener's backlog, so this succeeds although the
  // accept cannot.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The accept fails with EMFILE; the loop waits on the clock and retries.
  const bool waiting = clock.wait_for_pending(1);
  // Descriptors and limit are restored before `waiting` is asserted, so a failed wait does not
  // leave the process starved for later tests.
  for (int spare : fillers) ::close(spare);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(waiting);
  clock.advance(server::kAcceptRetryDelay);
  // The same connection waited in the backlog through the failed accept and is admitted on the
  // retry.
  EXPECT_EQ(outcome(fd), "admitted");
}

}  // namespace
