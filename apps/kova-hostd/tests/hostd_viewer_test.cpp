// kova-hostd and its agent as processes, a viewer of our own in this process:
// what the viewer is told when the daemon stops or restarts, when its agent
// crashes or hangs, and when the host already serves the most viewers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kova_net/path/path_socket.hpp"
#include "kova_net/path/udp_io_linux.hpp"
#include "kova_net/quic/quic_endpoint.hpp"
#include "kova_net/quic/quic_link.hpp"
#include "kova_net/tls/tls.hpp"
#include "kova_rt/runtime.hpp"
#include "kova_rt/task.hpp"
#include "kova_test/child_env.hpp"
#include "kova_trust/credentials/identity.hpp"
#include "kova_trust/credentials/secret_store.hpp"
#include "kova_view/viewer.hpp"
#include "kova_wire/names.hpp"

namespace hostd_viewer_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using kova::v1::CloseReason;

const std::string kHostdProgram = KOVA_HOSTD_PATH;
const std::string kAgent = KOVA_AGENT_PATH;
const std::string kWorker = KOVA_WORKER_PATH;
const std::string kPassword = "viewer-test-password";
constexpr auto kStartLimit = 60s;

std::string read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Waits for `done` within `limit`, looking every 20 ms.
template <class F>
bool eventually(F&& done, Steady::duration limit) {
  const auto until = Steady::now() + limit;
  while (!done()) {
    if (Steady::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// kova-hostd in development mode with the fake agent on a synthetic display
// and the tests' worker, in a data folder of its own; its output read by a
// thread; killed by its pid when the test ends.
class Daemon {
 public:
  explicit Daemon(const std::string& settings = "") {
    char tmpl[] = "/tmp/kova-hostd-viewer-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    owns_dir_ = true;
    const fs::path bin = dir_ / "bin";
    fs::create_directories(data());
    fs::create_directories(bin);
    fs::create_symlink(kAgent, bin / "kova-agent");
    fs::create_symlink(kWorker, bin / "kova-worker");
    std::ofstream(data() / "host.toml") << "access_mode = \"unattended\"\n" << settings;
    start();
  }
  // The daemon started again on `before`'s folders, as its supervisor
  // starts it after a restart; `before` keeps the folders.
  struct Again {};
  Daemon(Again, const Daemon& before) : dir_(before.dir_) { start(); }

 private:
  void start() {
    const fs::path data = this->data(), bin = dir_ / "bin";
    std::vector<std::string> args = {kHostdProgram,      "--dev",     "--no-lan",      "--spawn-children", "--fake-agent",
                                     "--synthetic-display", "--bin-dir", bin.string(), "--data-dir",   data.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const kova_test::ChildEnv env({{"KOVA_LOG", "info"}, {"KOVA_HOST_DEV_PASSWORD", kPassword}}, {});
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      ::execve(argv[0], argv.data(), env.envp());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard lock(m_);
        if (n <= 0) return;
        out_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
 public:
  ~Daemon() {
    if (!exit_code_) {
      // Its children are in its process group.
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
    ::close(fd_);
    std::error_code ec;
    if (owns_dir_) fs::remove_all(dir_, ec);
  }

  std::string output() const {
    std::lock_guard lock(m_);
    return out_;
  }
  // The offset of `text` in the output after `from`, once it shows.
  std::optional<std::size_t> wait_for(const std::string& text, Steady::duration limit = kStartLimit,
                                      std::size_t from = 0) {
    std::optional<std::size_t> at;
    eventually(
        [&] {
          const auto out = output();
          const auto found = out.find(text, std::min(from, out.size()));
          if (found != std::string::npos) at = found;
          return at.has_value();
        },
        limit);
    return at;
  }
  // Waits for the development host's line: its port and key digest.
  bool wait_running() {
    const auto at = wait_for("development host port=");
    if (!at || !wait_for("session=true kind=Gui")) return false;
    const auto out = output();
    std::istringstream in(out.substr(*at + std::string_view("development host port=").size()));
    in >> port;
    const auto key_at = out.find("host_key=", *at);
    if (key_at == std::string::npos) return false;
    host_key = out.substr(key_at + 9, 64);
    return port != 0;
  }
  // The agent it started.
  std::optional<pid_t> agent() const {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const auto name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto stat = read_whole(e.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      const auto cmdline = read_whole(e.path() / "cmdline");
      if (ppid == pid_ && fs::path(cmdline.substr(0, cmdline.find('\0'))).filename() == "kova-agent") {
        return static_cast<pid_t>(std::stoi(name));
      }
    }
    return std::nullopt;
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  std::optional<int> wait_exit(Steady::duration limit) {
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exit_code_;
  }

  std::uint16_t port = 0;
  std::string host_key;
  fs::path keys() const { return dir_ / "viewer-keys"; }
  fs::path data() const { return dir_ / "data"; }

 private:
  fs::path dir_;
  bool owns_dir_ = false;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  mutable std::mutex m_;
  std::string out_;
  std::optional<int> exit_code_;
};

// What the viewer saw, shared with the test's thread.
struct Seen {
  bool ready = false;
  bool ended = false;
  std::optional<kova::v1::Goodbye> goodbye;
  std::vector<std::string> notices;
  std::size_t datagrams = 0;
  std::string failure;
  std::string resume_token;  // the last SessionReady's
};

std::optional<kova_trust::crypto::Sha256Digest> parse_digest(std::string_view hex) {
  kova_trust::crypto::Sha256Digest d{};
  if (hex.size() != d.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < d.size(); ++i) {
    unsigned v = 0;
    if (std::sscanf(std::string(hex.substr(2 * i, 2)).c_str(), "%2x", &v) != 1) return std::nullopt;
    d[i] = static_cast<std::uint8_t>(v);
  }
  return d;
}

// One viewer session on a runtime of its own: logs in with the development
// password, asks for every display, then counts datagrams and keeps the
// host's notices and Goodbye until the host ends the session or the test
// lets it go (it then says goodbye itself).
class Viewer {
 public:
  // With `resume_token`, it comes back with that token alone.
  explicit Viewer(const Daemon& daemon, std::string resume_token = {}) {
    thread_ = std::thread([this, port = daemon.port, key = daemon.host_key, keys = daemon.keys(),
                           token = std::move(resume_token)] { run(port, key, keys, token); });
  }
  ~Viewer() {
    leave_ = true;
    thread_.join();
  }

  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(m_);
    return f(seen_);
  }
  bool wait_ready(Steady::duration limit = kStartLimit) {
    return eventually([&] { return with([](Seen& s) { return s.ready || s.ended; }); }, limit) &&
           with([](Seen& s) { return s.ready; });
  }
  bool wait_ended(Steady::duration limit) {
    return eventually([&] { return with([](Seen& s) { return s.ended; }); }, limit);
  }
  std::size_t datagrams() { return with([](Seen& s) { return s.datagrams; }); }
  std::optional<kova::v1::Goodbye> goodbye() { return with([](Seen& s) { return s.goodbye; }); }

 private:
  void fail(std::string why) {
    with([&](Seen& s) {
      s.failure = std::move(why);
      s.ended = true;
      return 0;
    });
  }

  void run(std::uint16_t port, std::string key_hex, fs::path keys, std::string resume_token) {
    fs::create_directories(keys);
    kova_trust::FileSecretStore store(keys);
    auto identity = kova_trust::load_identity_key(store);
    const auto host_key = parse_digest(key_hex);
    auto rt = kova_rt::Runtime::create();
    if (!identity || !host_key || !rt) return fail("viewer set-up failed");
    kova_view::ViewerOptions o;
    o.viewer_key.assign((*identity)->spki().begin(), (*identity)->spki().end());
    o.auth = kova_view::ViewerAuth::Password;
    o.secret = kPassword;
    o.resume_token = std::move(resume_token);
    o.show_displays = true;
    for (const auto f : {kova::v1::Feature::FEATURE_VIDEO, kova::v1::Feature::FEATURE_MULTI_DISPLAY,
                         kova::v1::Feature::FEATURE_SESSION_RESUME}) {
      kova::v1::FeatureVersion v;
      v.set_feature(f);
      v.set_version(1);
      o.features.push_back(v);
    }
    kova::v1::DecoderCaps h264;
    h264.set_codec(kova::v1::Codec::CODEC_H264);
    h264.add_chroma(kova::v1::Chroma::CHROMA_420);
    h264.set_max_bit_depth(8);
    h264.mutable_max_size()->set_width(3840);
    h264.mutable_max_size()->set_height(2160);
    h264.set_max_fps(60);
    h264.set_max_instances(4);
    o.decoders.push_back(h264);
    o.script = [this](std::shared_ptr<kova_net::Link> link,
                      kova_view::ViewerControl& control) -> boost::asio::awaitable<std::string> {
      return follow(std::move(link), control);
    };

    const auto any = kova_net::SocketAddr::v4(0, 0, 0, 0, 0);
    auto io = kova_net::bind_socket(std::span(&any, 1), &(*rt)->executor().context());
    if (!io) return fail("no UDP socket");
    auto sock = kova_net::PathSocket::create(std::move(*io), &(*rt)->clock());
    const auto transport = kova_net::build_quic_transport_config(1200, false);
    auto client_tls = kova_net::tls::client_config(**identity, kova_net::tls::PinnedIdentity::KovaId{"host", {*host_key}});
    auto server_tls = kova_net::tls::server_config(**identity);
    auto client = kova_net::quic::new_client_config(client_tls, transport);
    auto server = kova_net::quic::new_endpoint_config(server_tls, transport);
    auto settings = kova_net::quic::new_endpoint_settings();
    if (!client || !server || !settings) return fail("no QUIC set-up");
    auto endpoint = kova_net::quic::Endpoint::start((*rt)->executor().context(), (*rt)->clock(), sock, *settings, *server);
    const auto host = kova_net::SocketAddr::v4(127, 0, 0, 1, port);
    // The viewer's strand: its connection, link and session run there.
    const kova_rt::Strand strand = (*rt)->make_strand();
    auto report = (*rt)->block_on(strand, [](kova_rt::Runtime* rt, std::shared_ptr<kova_net::quic::Endpoint> ep,
                                     std::shared_ptr<kova_net::PathSocket> sock,
                                     std::shared_ptr<const kova_net::quic::ClientConfig> config, kova_net::SocketAddr to,
                                     kova_view::ViewerOptions o) -> boost::asio::awaitable<kova_view::ViewerReport> {
      kova_view::ViewerReport r;
      auto ex = co_await boost::asio::this_coro::executor;
      auto driver = ep->connect(config, to, {}, *ex.target<kova_rt::Strand>());
      if (!driver) {
        r.failure = "cannot connect";
        co_return r;
      }
      if (auto up = co_await (*driver)->established(); !up) {
        r.failure = "connection failed: " + up.error().text();
        co_return r;
      }
      auto link = kova_net::QuicLink::create(*driver, sock, std::nullopt, kova_net::RouteKind::DirectLan);
      r = co_await kova_view::run_viewer(link, rt->clock(), std::move(o));
      const std::uint8_t none = 0;
      link->close(0, std::span(&none, 0));
      co_return r;
    }(rt->get(), endpoint, sock, *client, host, std::move(o)));
    const std::uint8_t none = 0;
    endpoint->close(0, std::span(&none, 0));
    (*rt)->block_on(endpoint->shutdown());
    with([&](Seen& s) {
      if (!s.goodbye && report.goodbye) s.goodbye = report.goodbye;
      if (report.ready) s.resume_token = report.ready->resume_token();
      if (s.failure.empty()) s.failure = report.failure;
      s.ended = true;
      return 0;
    });
  }

  static boost::asio::awaitable<void> count(std::shared_ptr<kova_net::Link> link, Viewer* self) {
    for (;;) {
      auto d = co_await link->read_datagram();
      if (!d) co_return;
      self->with([](Seen& s) { return ++s.datagrams; });
    }
  }

  boost::asio::awaitable<std::string> follow(std::shared_ptr<kova_net::Link> link, kova_view::ViewerControl& control) {
    with([](Seen& s) { return s.ready = true; });
    auto counter = kova_rt::spawn(co_await boost::asio::this_coro::executor, count(link, this), "test-datagrams");
    while (!leave_) {
      auto m = co_await control.next(250ms);
      if (!m) {
        if (m.error().find("closed") != std::string::npos) break;
        continue;  // nothing within the wait
      }
      if (m->has_goodbye()) {
        with([&](Seen& s) { return s.goodbye = m->goodbye(), 0; });
        break;
      }
      if (m->has_notice()) with([&](Seen& s) { return s.notices.push_back(m->notice().text().code()), 0; });
    }
    (void)co_await counter.shutdown();
    co_return std::string();
  }

  std::mutex m_;
  Seen seen_;
  std::atomic<bool> leave_{false};
  std::thread thread_;
};

// Datagrams keep coming: more than now within `limit`.
bool video_flows(Viewer& v, Steady::duration limit = 20s) {
  const std::size_t now = v.datagrams();
  return eventually([&] { return v.datagrams() > now; }, limit);
}

// The agent crashes: the session stays and its video comes back with the
// restarted agent. Then the daemon stops: SIGTERM says it shuts down, SIGHUP
// that it restarts (the viewer may come back), before the session closes.
TEST(HostdViewer, CrashKeepsTheSessionAndAStopSaysWhy) {
  struct Case {
    int signal;
    CloseReason reason;
    const char* code;
    bool retry;
  };
  for (const auto& c : {Case{SIGTERM, CloseReason::CLOSE_REASON_HOST_SHUTDOWN, "host.shutdown", false},
                        Case{SIGHUP, CloseReason::CLOSE_REASON_HOST_RESTARTING, "host.restarting", true}}) {
    SCOPED_TRACE(c.code);
    Daemon daemon;
    ASSERT_TRUE(daemon.wait_running()) << daemon.output();
    Viewer viewer(daemon);
    ASSERT_TRUE(viewer.wait_ready()) << viewer.with([](Seen& s) { return s.failure; }) << daemon.output();
    ASSERT_TRUE(video_flows(viewer)) << daemon.output();

    if (c.signal == SIGTERM) {
      const auto agent = daemon.agent();
      ASSERT_TRUE(agent);
      const auto before = daemon.output().size();
      ASSERT_EQ(::kill(*agent, SIGKILL), 0);
      const auto readmitted = daemon.wait_for("session=true kind=Gui", kStartLimit, before);
      ASSERT_TRUE(readmitted) << daemon.output();
      EXPECT_TRUE(video_flows(viewer)) << daemon.output().substr(before);
      EXPECT_FALSE(viewer.goodbye()) << viewer.goodbye()->text().code();
    }

    daemon.signal(c.signal);
    ASSERT_TRUE(viewer.wait_ended(10s)) << daemon.output();
    const auto bye = viewer.goodbye();
    ASSERT_TRUE(bye) << viewer.with([](Seen& s) { return s.failure; });
    EXPECT_EQ(bye->reason(), c.reason);
    EXPECT_EQ(bye->text().code(), c.code);
    EXPECT_EQ(bye->retry(), c.retry);
    EXPECT_EQ(daemon.wait_exit(10s), std::optional<int>(0)) << daemon.output();
  }
}

// An agent that stops answering: the viewer hears of it, the agent is ended
// and started again, the session's video comes back, and the viewer hears
// that the picture is back. The times of each step are printed.
TEST(HostdViewer, HungAgentIsNoticedAndReplaced) {
  Daemon daemon;
  ASSERT_TRUE(daemon.wait_running()) << daemon.output();
  Viewer viewer(daemon);
  ASSERT_TRUE(viewer.wait_ready()) << daemon.output();
  ASSERT_TRUE(video_flows(viewer)) << daemon.output();
  const auto agent = daemon.agent();
  ASSERT_TRUE(agent);
  const auto before = daemon.output().size();
  const auto told = [&](const std::string& code) {
    return viewer.with([&](Seen& s) { return std::find(s.notices.begin(), s.notices.end(), code) != s.notices.end(); });
  };
  const auto since = [](Steady::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count());
  };
  const auto stopped_at = Steady::now();
  ASSERT_EQ(::kill(*agent, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return told("host.capture_failed: the agent is not responding"); }, 15s))
      << daemon.output().substr(before);
  const auto notice_ms = since(stopped_at);
  EXPECT_FALSE(told("host.capture_restarted"));
  // The stall is counted from the agent's last message, which may come a
  // little before the stop: the daemon's own count of the silence is what
  // must have reached the 1.5 s rule.
  const auto stalled = daemon.wait_for("agent not responding", 5s, before);
  ASSERT_TRUE(stalled) << daemon.output().substr(before);
  const std::string line = daemon.output().substr(*stalled, daemon.output().find('\n', *stalled) - *stalled);
  const auto at = line.find("silent_ms=");
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_GE(std::stol(line.substr(at + 10)), 1500) << line;
  const auto ended = daemon.wait_for("agent not responding: ending it", 15s, before);
  ASSERT_TRUE(ended) << daemon.output().substr(before);
  ASSERT_TRUE(daemon.wait_for("session=true kind=Gui", kStartLimit, *ended)) << daemon.output().substr(before);
  const auto replaced_ms = since(stopped_at);
  EXPECT_NE(daemon.agent(), agent);
  EXPECT_TRUE(video_flows(viewer)) << daemon.output().substr(before);
  const auto video_ms = since(stopped_at);
  EXPECT_TRUE(eventually([&] { return told("host.capture_restarted"); }, 10s)) << daemon.output().substr(before);
  std::printf("hung agent: notice at %lld ms, replaced at %lld ms, video at %lld ms, told at %lld ms\n", notice_ms,
              replaced_ms, video_ms, since(stopped_at));
  EXPECT_FALSE(viewer.goodbye());
  daemon.signal(SIGTERM);
  EXPECT_TRUE(viewer.wait_ended(10s));
  EXPECT_EQ(daemon.wait_exit(10s), std::optional<int>(0)) << daemon.output();
}

// SIGHUP restarts the daemon and tells the viewer it may come back: after the
// restart the viewer comes back with its token alone and carries on without
// logging in again. What the new daemon knew of the session lay in the data
// folder for this user alone, without the token itself.
TEST(HostdViewer, ViewerResumesAcrossARestart) {
  Daemon daemon;
  ASSERT_TRUE(daemon.wait_running()) << daemon.output();
  std::string token;
  {
    Viewer viewer(daemon);
    ASSERT_TRUE(viewer.wait_ready()) << daemon.output();
    daemon.signal(SIGHUP);
    ASSERT_TRUE(viewer.wait_ended(10s)) << daemon.output();
    const auto bye = viewer.goodbye();
    ASSERT_TRUE(bye) << viewer.with([](Seen& s) { return s.failure; });
    EXPECT_EQ(bye->reason(), CloseReason::CLOSE_REASON_HOST_RESTARTING);
    EXPECT_TRUE(bye->retry());
    token = viewer.with([](Seen& s) { return s.resume_token; });
    ASSERT_EQ(token.size(), 32u);
  }
  ASSERT_EQ(daemon.wait_exit(10s), std::optional<int>(0)) << daemon.output();
  const fs::path kept = daemon.data() / "resume-sessions";
  ASSERT_TRUE(fs::is_regular_file(kept)) << daemon.output();
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_whole(kept).find(token), std::string::npos) << "the token lies in the file as it is";

  Daemon again(Daemon::Again{}, daemon);
  ASSERT_TRUE(again.wait_running()) << again.output();
  EXPECT_FALSE(fs::exists(kept)) << "the kept sessions serve once";
  Viewer back(again, token);
  // A viewer the host did not take back would wait for an answer for as
  // long as its patience lasts (40 s).
  ASSERT_TRUE(back.wait_ready(15s)) << back.with([](Seen& s) { return s.failure; }) << again.output();
  EXPECT_NE(again.output().find("resumed=yes"), std::string::npos) << again.output();
  EXPECT_TRUE(video_flows(back)) << again.output();
  again.signal(SIGTERM);
  EXPECT_TRUE(back.wait_ended(10s));
  EXPECT_EQ(again.wait_exit(10s), std::optional<int>(0)) << again.output();
}

// With max_viewers = 1 a second viewer is refused with a reason it can show;
// once the first has left, the next one is admitted.
TEST(HostdViewer, MaxViewersRefusesTheOneTooMany) {
  Daemon daemon("max_viewers = 1\n");
  ASSERT_TRUE(daemon.wait_running()) << daemon.output();
  auto first = std::make_unique<Viewer>(daemon);
  ASSERT_TRUE(first->wait_ready()) << daemon.output();
  {
    Viewer second(daemon);
    EXPECT_FALSE(second.wait_ready());
    const auto bye = second.goodbye();
    ASSERT_TRUE(bye) << second.with([](Seen& s) { return s.failure; });
    EXPECT_EQ(bye->reason(), CloseReason::CLOSE_REASON_POLICY);
    EXPECT_EQ(bye->text().code(), "host.max_viewers");
    EXPECT_EQ(bye->text().fallback(), "This Mac already has the most viewers it allows (1).");
    EXPECT_FALSE(bye->retry());
  }
  first.reset();  // says goodbye; its slot is free once its session has ended
  bool admitted = false;
  for (int attempt = 0; attempt < 10 && !admitted; ++attempt) {
    Viewer next(daemon);
    admitted = next.wait_ready();
    if (!admitted) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(admitted) << daemon.output();
}

}  // namespace
}  // namespace hostd_viewer_test
