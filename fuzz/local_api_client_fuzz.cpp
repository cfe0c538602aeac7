// Bytes from the control socket as the app's local API client takes them:
// after a valid hello answer, the input arrives on the socket while three
// requests wait. The client must end cleanly (never crash, never hang), and
// each frame body on its own goes through the frame decoder.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QCoreApplication>
#include <QEventLoop>

#include "kova/local/v1/local.kova.hpp"
#include "kova_host_kit/local_api_client.hpp"
#include "kova_host_kit/local_framing.hpp"

namespace {

namespace lv1 = kova::local::v1;
using kova_host_kit::LocalAPIClient;

// Time never moves here: nothing waits for it.
class StillClock final : public kova_host_kit::platform::ContinuousClock {
 public:
  kova_host_kit::platform::ContinuousTime now() const override { return {}; }
  TimerId schedule(kova_host_kit::platform::ContinuousTime, std::function<void()> fire) override {
    timers_.emplace(++next_, std::move(fire));
    return next_;
  }
  void cancel(TimerId id) override { timers_.erase(id); }
  // Fires whatever is left, so nothing waits forever.
  void fire_all() {
    while (!timers_.empty()) {
      auto node = timers_.extract(timers_.begin());
      node.mapped()();
    }
  }

 private:
  TimerId next_ = 0;
  std::map<TimerId, std::function<void()>> timers_;
};

QCoreApplication& app() {
  static int argc = 1;
  static char name[] = "local_api_client_fuzz";
  static char* argv[] = {name, nullptr};
  static QCoreApplication a(argc, argv);
  return a;
}

template <class T>
QCoro::Task<void> keep(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(task));
}

QCoro::Task<void> drain(std::shared_ptr<kova_host_kit::EventStream> events) {
  while (co_await events->next()) {
  }
}

void pump_until(const std::function<bool()>& done) {
  for (int i = 0; i < 100000 && !done(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
  }
  if (!done()) std::abort();  // the client hung on this input
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  app();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Every chunk the input announces, through the decoder alone.
  for (std::string_view rest = input; rest.size() >= 4;) {
    const std::uint32_t n = kova_host_kit::LocalFraming::body_length(reinterpret_cast<const unsigned char*>(rest.data()));
    rest.remove_prefix(4);
    const std::size_t take = std::min<std::size_t>(n, rest.size());
    if (auto frame = kova_host_kit::LocalFraming::decode(rest.substr(0, take))) {
      if (!kova_host_kit::LocalFraming::encode(*frame) && frame->encoded_size(kova_wire::Profile::Preserving) <= 65536) {
        std::abort();
      }
    }
    rest.remove_prefix(take);
  }

  // The whole input on a live client.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  lv1::LocalFrame hello;
  hello.mutable_response()->set_id(1);
  hello.mutable_response()->mutable_hello()->set_major_(1);
  std::string bytes = *kova_host_kit::LocalFraming::encode(hello);
  bytes.append(input);
  // Larger inputs than the socket buffer are not worth a writer thread.
  if (bytes.size() > 100000) bytes.resize(100000);
  if (::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::shutdown(fds[1], SHUT_WR);

  StillClock clock;
  {
    auto socket = kova_host_kit::LocalConnection::adopt(fds[0]);
    if (!socket) std::abort();
    auto connected = std::make_shared<std::optional<LocalAPIClient::Connected>>();
    auto connecting = keep(LocalAPIClient::connect(std::move(*socket), "KovaHost/fuzz", clock), connected);
    pump_until([&] { return connected->has_value(); });
    if (auto& client = (*connected)->result) {
      auto client_ptr = *client;
      auto draining = drain(client_ptr->events());
      using Answer = std::expected<lv1::LocalResponse, kova_host_kit::LocalAPIError>;
      std::vector<std::shared_ptr<std::optional<Answer>>> answers;
      std::vector<QCoro::Task<void>> calls;
      for (int i = 0; i < 3; ++i) {
        answers.push_back(std::make_shared<std::optional<Answer>>());
        lv1::LocalRequest request;
        request.mutable_get_snapshot();
        calls.push_back(keep(client_ptr->call(std::move(request)), answers.back()));
      }
      // The peer has closed its side, so the client ends by itself.
      pump_until([&] { return client_ptr->close_reason().has_value(); });
      clock.fire_all();
      for (auto& a : answers) {
        if (!a->has_value()) std::abort();  // a waiter left unanswered
      }
    }
  }
  clock.fire_all();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ::close(fds[1]);
  return 0;
}
