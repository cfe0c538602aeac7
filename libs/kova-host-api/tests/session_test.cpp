// One client session on a real socket pair with a scripted handler and a
// manual clock: hello and id rules, read limits, ignored frames, the cap on
// requests in flight, the reply time limit, the first subscription, the end.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kova_host_api/server.hpp"
#include "kova_test/rt.hpp"
#include "local_client.hpp"

namespace {

using namespace local_test;
namespace server = kova_host_api::server;
using kova::local::v1::LocalErrorCode;
using namespace std::chrono_literals;

class ClientSession : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server::Socket end(rt->executor());
    end.assign(boost::asio::local::stream_protocol(), fds[0]);
    client = fds[1];
    server::LocalPeer peer{"app", "TEAM", 501, 4242, 7};
    session = kova_rt::spawn(rt->executor(), server::serve_local_client(std::move(end), peer, handler, clock),
                             "session");
  }
  void TearDown() override {
    ::close(client);
    session = {};
    rt.reset();
  }

  void greet() {
    ASSERT_TRUE(send_request(client, hello(1)));
    auto r = read_response(client);
    ASSERT_TRUE(r && r->has_hello());
  }
  bool session_ends() { return kova_rt::testing::run(*rt, session.join()).has_value(); }

  kova_rt::ManualClock clock;
  std::unique_ptr<kova_rt::Runtime> rt = kova_rt::testing::make_runtime(2);
  std::shared_ptr<ScriptedHandler> handler = std::make_shared<ScriptedHandler>(clock);
  int client = -1;
  kova_rt::JoinHandle<void> session;
};

TEST_F(ClientSession, HelloFirstOnceAndIncreasingIds) {
  const struct {
    LocalRequest request;
    std::uint64_t id;
    const char* error;  // nullptr: the handler's answer
    LocalErrorCode code;
  } steps[] = {
      {snapshot(0), 0, "request ids must increase", LocalErrorCode::LOCAL_ERROR_BAD_REQUEST},
      {snapshot(3), 3, "hello first, once", LocalErrorCode::LOCAL_ERROR_BAD_REQUEST},
      {hello(3), 3, "request ids must increase", LocalErrorCode::LOCAL_ERROR_BAD_REQUEST},  // 3 was used
      {hello(4, 2), 4, "local API major 1 required", LocalErrorCode::LOCAL_ERROR_UNSUPPORTED},
      {hello(5), 5, nullptr, {}},
      {hello(6), 6, "hello first, once", LocalErrorCode::LOCAL_ERROR_BAD_REQUEST},
      {snapshot(6), 6, "request ids must increase", LocalErrorCode::LOCAL_ERROR_BAD_REQUEST},
      {snapshot(7), 7, nullptr, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.id);
    ASSERT_TRUE(send_request(client, step.request));
    auto r = read_response(client);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id(), step.id);
    if (step.error) {
      ASSERT_TRUE(r->has_error());
      EXPECT_EQ(r->error().code(), step.code);
      EXPECT_EQ(fallback(*r), step.error);
      EXPECT_EQ(r->error().text().code(), "");
    } else {
      EXPECT_FALSE(r->has_error());
    }
  }
}

TEST_F(ClientSession, HelloOverTheHelloLimitEndsTheSession) {
  LocalRequest big = hello(1);
  big.mutable_hello()->set_client_version(std::string(5000, 'v'));
  ASSERT_TRUE(send_request(client, big));
  EXPECT_TRUE(session_ends());
  EXPECT_TRUE(at_end(client));
}

TEST_F(ClientSession, LargeRequestAfterTheHello) {
  greet();
  LocalRequest big;
  big.set_id(2);
  big.mutable_disconnect()->set_session(std::string(60000, 's'));
  ASSERT_TRUE(send_request(client, big));
  auto r = read_response(client);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id(), 2u);
  EXPECT_TRUE(r->has_snapshot());
}

TEST_F(ClientSession, MalformedFramesAreIgnoredWithoutAnswer) {
  greet();
  LocalFrame with_request;
  with_request.set_request(snapshot(2));
  LocalFrame with_response;
  with_response.mutable_response()->set_id(2);
  // Request and response in one frame; a request with two calls; a lone
  // response; bytes that are no frame at all.
  ASSERT_TRUE(send_payload(client, with_request.encode(kova_wire::Profile::Preserving) +
                                       with_response.encode(kova_wire::Profile::Preserving)));
  ASSERT_TRUE(send_payload(client, std::string("\x0a\x06\x08\x02\x62\x00\x62\x00", 8)));
  ASSERT_TRUE(send_payload(client, with_response.encode(kova_wire::Profile::Preserving)));
  ASSERT_TRUE(send_payload(client, std::string("\xff\xff\xff", 3)));
  // None of them used id 2 or drew an answer.
  ASSERT_TRUE(send_request(client, snapshot(2)));
  auto r = read_response(client);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id(), 2u);
  EXPECT_TRUE(r->has_snapshot());
  EXPECT_EQ(handler->entered.load(), 1);
}

TEST_F(ClientSession, SixteenInFlightThenBusy) {
  greet();
  handler->mode = ScriptedHandler::Mode::Gated;
  for (std::uint64_t id = 2; id <= 17; ++id) ASSERT_TRUE(send_request(client, snapshot(id)));
  ASSERT_TRUE(handler->wait_entered(16));
  ASSERT_TRUE(send_request(client, snapshot(18)));
  auto busy = read_response(client);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->id(), 18u);
  EXPECT_EQ(busy->error().code(), LocalErrorCode::LOCAL_ERROR_BUSY);
  EXPECT_EQ(fallback(*busy), "too many outstanding requests");

  handler->gate.notify_one();
  auto done = read_response(client);
  ASSERT_TRUE(done && done->has_snapshot());
  EXPECT_GE(done->id(), 2u);
  EXPECT_LE(done->id(), 17u);
  // Its slot is free again.
  ASSERT_TRUE(send_request(client, snapshot(19)));
  EXPECT_TRUE(handler->wait_entered(17));
}

TEST_F(ClientSession, HandlerThatNeverAnswersTimesOutAndFreesItsSlot) {
  greet();
  handler->mode = ScriptedHandler::Mode::Never;
  for (std::uint64_t id = 2; id <= 17; ++id) ASSERT_TRUE(send_request(client, snapshot(id)));
  ASSERT_TRUE(handler->wait_entered(16));
  ASSERT_TRUE(clock.wait_for_pending(32));  // each handler's sleep and each reply deadline
  clock.advance(4999ms);
  EXPECT_TRUE(quiet_for(client, 50ms));
  clock.advance(1ms);
  std::set<std::uint64_t> ids;
  for (int i = 0; i < 16; ++i) {
    auto r = read_response(client);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error().code(), LocalErrorCode::LOCAL_ERROR_BUSY);
    EXPECT_EQ(fallback(*r), "daemon did not answer in time");
    ids.insert(r->id());
  }
  EXPECT_EQ(ids.size(), 16u);
  handler->mode = ScriptedHandler::Mode::Answer;
  ASSERT_TRUE(send_request(client, snapshot(18)));
  auto r = read_response(client);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id(), 18u);
  EXPECT_TRUE(r->has_snapshot());
}

TEST_F(ClientSession, FailedHandlerFreesItsSlotWithoutAnswer) {
  greet();
  handler->mode = ScriptedHandler::Mode::Fail;
  for (std::uint64_t id = 2; id <= 17; ++id) ASSERT_TRUE(send_request(client, snapshot(id)));
  ASSERT_TRUE(handler->wait_entered(16));
  handler->mode = ScriptedHandler::Mode::Answer;
  // The failures are collected as the session gets to them; a request may
  // meet a full set once or twice, never for good.
  std::uint64_t id = 18;
  for (; id < 200; ++id) {
    ASSERT_TRUE(send_request(client, snapshot(id)));
    auto r = read_response(client);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id(), id);  // no answer for a failed request
    if (r->has_snapshot()) break;
  }
  EXPECT_LT(id, 200u);
}

TEST_F(ClientSession, FirstSubscribeIsAnsweredBeforeItsFirstEvent) {
  greet();
  ASSERT_TRUE(send_request(client, subscribe(2)));
  auto answer = read_frame(client);
  ASSERT_TRUE(answer && answer->has_response());
  EXPECT_EQ(answer->response().id(), 2u);
  auto first = read_frame(client);
  ASSERT_TRUE(first && first->has_event());
  EXPECT_EQ(first->event().sequence(), 1u);
  EXPECT_FALSE(first->has_scope());
}

TEST_F(ClientSession, ClosingEndsTheSessionAndDropsAnswersInFlight) {
  greet();
  handler->mode = ScriptedHandler::Mode::Gated;
  ASSERT_TRUE(send_request(client, snapshot(2)));
  ASSERT_TRUE(handler->wait_entered(1));
  ::shutdown(client, SHUT_WR);
  EXPECT_TRUE(session_ends());
  handler->gate.notify_one();
  EXPECT_TRUE(at_end(client));  // end of input, no answer before it
}

// A client that sends requests and never reads: once the answers waiting
// for it reach their bound the session takes no more of its requests, so the
// client's writes stall instead of the daemon queuing answers without end.
// When it reads, every request it sent has its one answer.
TEST_F(ClientSession, ClientThatNeverReadsIsSlowedNotQueuedWithoutEnd) {
  greet();
  ASSERT_EQ(::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK), 0);
  constexpr std::uint64_t kFirst = 2;
  constexpr std::uint64_t kEnough = 1'000'000;  // far beyond what the buffers and the bound hold
  std::uint64_t next_id = kFirst;
  std::string pending;  // the rest of a frame the socket did not take
  bool stalled = false;
  while (next_id < kFirst + kEnough && !stalled) {
    if (pending.empty()) {
      LocalFrame f;
      f.set_request(snapshot(next_id++));
      pending = *kova_wire::local::frame_bytes(f.encode(kova_wire::Profile::Preserving), 1u << 30);
    }
    const ssize_t n = ::send(client, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n > 0) {
      pending.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    pollfd p{client, POLLOUT, 0};
    stalled = ::poll(&p, 1, 2000) == 0;  // the session stopped reading
  }
  ASSERT_TRUE(stalled) << "the session read " << next_id - kFirst << " requests of a client that never reads";
  const std::uint64_t sent = next_id - kFirst;

  std::vector<std::uint64_t> answered;
  std::thread reader([&] {
    while (answered.size() < sent) {
      auto r = read_response(client);
      if (!r) return;
      answered.push_back(r->id());
    }
  });
  ASSERT_EQ(::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) & ~O_NONBLOCK), 0);
  EXPECT_TRUE(write_all(client, pending));
  reader.join();
  ASSERT_EQ(answered.size(), sent);
  std::sort(answered.begin(), answered.end());
  for (std::uint64_t i = 0; i < sent; ++i) ASSERT_EQ(answered[i], kFirst + i);
}

TEST_F(ClientSession, OverflowSendsTheNoticeThenEndOfInput) {
  greet();
  ASSERT_TRUE(send_request(client, subscribe(2)));
  ASSERT_TRUE(read_frame(client));  // the answer
  ASSERT_TRUE(read_frame(client));  // the first event
  {
    std::lock_guard lock(handler->m);
    for (std::uint64_t s = 2; s < 42; ++s) {
      LocalEvent e;
      e.set_sequence(s);
      e.set_daemon_boot_id(std::string(60000, 'b'));
      if (!handler->events->try_send(std::move(e))) break;  // the forwarder already overflowed
    }
  }
  // The client reads nothing until the forwarder has overflowed: it then
  // ends and lets go of the subscription.
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    {
      std::lock_guard lock(handler->m);
      if (handler->events->is_closed()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(1ms);
  }
  std::size_t events = 0;
  std::optional<LocalResponse> notice;
  while (auto frame = read_frame(client)) {
    if (frame->has_event()) {
      ++events;
      continue;
    }
    notice = frame->response();
    break;
  }
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->id(), 0u);
  EXPECT_EQ(notice->error().code(), LocalErrorCode::LOCAL_ERROR_RESYNC_REQUIRED);
  EXPECT_LT(events, 40u);
  // After the notice nothing more: a request gets no answer, the session ends.
  (void)send_request(client, snapshot(3));
  EXPECT_TRUE(at_end(client));
  EXPECT_TRUE(session_ends());
}

}  // namespace
