// A remembered approval end to end: the person at the host accepts a viewer
// through the local control socket, and the device grant it leaves behind
// admits that viewer again after the daemon has been restarted.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>

#include "e2e_support.hpp"
#include "kova/local/v1/local.kova.hpp"
#include "kova_trust/records/grants.hpp"
#include "kova_wire/local/approval.hpp"
#include "kova_wire/local/frame.hpp"

namespace {

using namespace kova_e2e;
namespace lv1 = kova::local::v1;

// A blocking client of the daemon's control socket, bounded in real time.
class ControlClient {
 public:
  explicit ControlClient(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~ControlClient() { ::close(fd_); }
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  bool connected() const { return connected_; }

  bool send(lv1::LocalRequest request) {
    lv1::LocalFrame frame;
    frame.set_request(std::move(request));
    auto bytes = kova_wire::local::frame_bytes(frame.encode(kova_wire::Profile::Preserving));
    if (!bytes) return false;
    std::string_view left = *bytes;
    while (!left.empty()) {
      const ssize_t n = ::send(fd_, left.data(), left.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next frame, or nullopt at the end of the stream or after `limit`.
  std::optional<lv1::LocalFrame> next(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto payload = reader_.next();
      if (!payload) return std::nullopt;
      if (*payload) {
        auto frame = lv1::LocalFrame::decode(**payload, kova_wire::Profile::Preserving);
        if (!frame) return std::nullopt;
        return std::move(*frame);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      reader_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }

  // The response to request `id`, skipping the events before it.
  std::optional<lv1::LocalResponse> call(lv1::LocalRequest request, Clock::duration limit = 20s) {
    const auto id = request.id();
    if (!send(std::move(request))) return std::nullopt;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto frame = next(deadline - Clock::now());
      if (!frame) return std::nullopt;
      if (frame->has_event()) events_.push_back(frame->event());
      if (frame->has_response() && frame->response().id() == id) return frame->response();
    }
    return std::nullopt;
  }

  // The first pending approval shown, in an approval event or a snapshot.
  std::optional<lv1::PendingApproval> wait_approval(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      for (const auto& e : events_) {
        if (e.has_approval()) return e.approval();
        if (e.has_snapshot() && !e.snapshot().approvals().empty()) return e.snapshot().approvals()[0];
      }
      events_.clear();
      if (Clock::now() >= deadline) return std::nullopt;
      auto frame = next(deadline - Clock::now());
      if (!frame) return std::nullopt;
      if (frame->has_event()) events_.push_back(frame->event());
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  kova_wire::local::FrameReader reader_{kova_wire::local::kFrameLimit};
  std::vector<lv1::LocalEvent> events_;
};

struct ApprovalHost : HostFiles {
  ApprovalHost() { std::ofstream(data / "host.toml") << "access_mode = \"approval\"\n"; }

  std::vector<std::string> viewer_args(const DevHost& h, const std::string& how, const fs::path& key_dir) const {
    return {kViewer.string(), "--host", fmt::format("127.0.0.1:{}", h.port), "--host-key", h.key, "--keys",
            key_dir.string(), how};
  }
};

// In approval mode: a viewer asks, the console user's client accepts with
// "remember", the viewer gets its session; after SIGTERM and a restart on the
// same data folder the viewer's key alone admits it, while another key is
// refused its grant.
TEST(DaemonE2e, RememberedApprovalAdmitsByGrantAfterRestart) {
  NEED(kHostd, kAgent, kViewer);
  ApprovalHost f;
  f.with_agent();
  {
    Process hostd(f.hostd_args());
    ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
    ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
    const auto host = dev_host(hostd.output());
    ASSERT_TRUE(host);

    ControlClient app(f.data / "run" / "control.sock");
    ASSERT_TRUE(app.connected()) << hostd.output();
    lv1::LocalRequest hello;
    hello.set_id(1);
    hello.mutable_hello()->set_major_(1);
    const auto welcomed = app.call(hello);
    ASSERT_TRUE(welcomed && welcomed->has_hello()) << hostd.output();
    const auto& caps = welcomed->hello().capabilities();
    ASSERT_NE(std::find(caps.begin(), caps.end(), lv1::LocalCapability::LOCAL_CAPABILITY_APPROVAL_UI), caps.end())
        << "the test's client is not the console frontend\n" << hostd.output();
    const std::string boot_id = welcomed->hello().daemon_boot_id();
    lv1::LocalRequest subscribe;
    subscribe.set_id(2);
    subscribe.mutable_subscribe()->add_topics(lv1::LocalTopic::LOCAL_TOPIC_APPROVAL);
    const auto subscribed = app.call(subscribe);
    ASSERT_TRUE(subscribed && !subscribed->has_error()) << hostd.output();

    Process viewer(f.viewer_args(*host, "--approval", f.keys));
    const auto pending = app.wait_approval(kStartLimit);
    ASSERT_TRUE(pending) << viewer.output() << hostd.output();
    kova::v1::Permissions chosen;
    chosen.set_view(true);
    chosen.set_control(true);
    // The prompt must have been on screen for a moment before an accept counts.
    std::optional<lv1::LocalResponse> decided;
    for (std::uint64_t id = 3; id < 40; ++id) {
      lv1::LocalRequest decide;
      decide.set_id(id);
      decide.set_decide_approval(kova_wire::local::make_decision(*pending, boot_id, true, chosen, true));
      decided = app.call(decide);
      if (!decided || !decided->has_error() || decided->error().text().code() != "local.error.approval_too_early") break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(decided) << hostd.output();
    ASSERT_FALSE(decided->has_error()) << decided->error().text().fallback() << "\n" << hostd.output();

    ASSERT_EQ(viewer.wait_exit(kStartLimit), 0) << viewer.output() << hostd.output();
    EXPECT_NE(viewer.output().find("SessionReady"), std::string::npos) << viewer.output();
    // One grant, limited to the user who answered and to what was chosen.
    const auto bytes = slurp(f.data / "grants.bin");
    const auto grants = kova_trust::grants::decode_grants_file(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(grants && grants->size() == 1u) << hostd.output();
    EXPECT_EQ(grants->front().user, ::getuid());
    kova_trust::grants::Permissions expected;
    expected.view = expected.control = true;
    EXPECT_EQ(grants->front().permissions, expected);
    expect_orderly_stop(hostd);
  }

  Process hostd(f.hostd_args());
  ASSERT_TRUE(hostd.wait_for("development host", kStartLimit)) << hostd.output();
  ASSERT_TRUE(hostd.wait_for(kAgentAdmitted, kStartLimit)) << hostd.output();
  const auto host = dev_host(hostd.output());
  ASSERT_TRUE(host);
  const auto granted = run(f.viewer_args(*host, "--grant", f.keys), 60s);
  EXPECT_EQ(granted.code, 0) << granted.out << hostd.output();
  EXPECT_NE(granted.out.find("SessionReady"), std::string::npos) << granted.out;

  const auto stranger = run(f.viewer_args(*host, "--grant", f.tmp.path() / "other-keys"), 60s);
  EXPECT_EQ(stranger.code, 1) << stranger.out << hostd.output();
  EXPECT_EQ(stranger.out.find("SessionReady"), std::string::npos) << stranger.out;
  EXPECT_NE(stranger.out.find("authentication refused"), std::string::npos) << stranger.out;
  expect_orderly_stop(hostd);
}

}  // namespace
