// A blocking client of the daemon's control socket (the local API the app
// speaks), bounded in real time: requests and their responses, and the
// events the daemon pushes, kept until a test looks for them.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "kova/local/v1/local.kova.hpp"
#include "kova_wire/local/frame.hpp"

namespace kova_e2e {

namespace lv1 = kova::local::v1;

class LocalClient {
 public:
  explicit LocalClient(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~LocalClient() { ::close(fd_); }
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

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

  // The response to request `id`, keeping the events before it.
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

  // Says hello (offering chat and kova sessions) and subscribes to
  // `topics`; the daemon's hello answer.
  std::optional<lv1::LocalHelloResult> open(std::vector<lv1::LocalTopic> topics) {
    lv1::LocalRequest hello;
    hello.set_id(next_id_++);
    hello.mutable_hello()->set_major_(1);
    for (const auto f : {lv1::LocalFeature::LOCAL_FEATURE_CHAT, lv1::LocalFeature::LOCAL_FEATURE_SESSIONS}) {
      lv1::LocalFeatureVersion v;
      v.set_feature(f);
      v.set_version(1);
      hello.mutable_hello()->add_features(v);
    }
    auto welcomed = call(hello);
    if (!welcomed || !welcomed->has_hello()) return std::nullopt;
    lv1::LocalRequest subscribe;
    subscribe.set_id(next_id_++);
    for (const auto t : topics) subscribe.mutable_subscribe()->add_topics(t);
    auto subscribed = call(subscribe);
    if (!subscribed || subscribed->has_error()) return std::nullopt;
    return welcomed->hello();
  }

  // A request with the next id.
  lv1::LocalRequest request() {
    lv1::LocalRequest r;
    r.set_id(next_id_++);
    return r;
  }

  // The first event, kept or coming within `limit`, that `pick` takes; the
  // events it passes over stay kept.
  std::optional<lv1::LocalEvent> wait_event(const std::function<bool(const lv1::LocalEvent&)>& pick,
                                            Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    for (std::size_t seen = 0;;) {
      for (; seen < events_.size(); ++seen) {
        if (pick(events_[seen])) {
          auto e = events_[seen];
          events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(seen));
          return e;
        }
      }
      if (Clock::now() >= deadline) return std::nullopt;
      auto frame = next(deadline - Clock::now());
      if (!frame) {
        if (Clock::now() >= deadline) return std::nullopt;
        continue;
      }
      if (frame->has_event()) events_.push_back(frame->event());
    }
  }

  // The first pending approval shown, in an approval event or a snapshot.
  std::optional<lv1::PendingApproval> wait_approval(Clock::duration limit) {
    auto e = wait_event(
        [](const lv1::LocalEvent& e) {
          return e.has_approval() || (e.has_snapshot() && !e.snapshot().approvals().empty());
        },
        limit);
    if (!e) return std::nullopt;
    return e->has_approval() ? e->approval() : e->snapshot().approvals()[0];
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::uint64_t next_id_ = 1;
  kova_wire::local::FrameReader reader_{kova_wire::local::kFrameLimit};
  std::vector<lv1::LocalEvent> events_;
};

}  // namespace kova_e2e
