// The local API client against the scripted daemon on a real Unix socket,
// on the manual clock: hello, ids, the limit of waiting requests, time-outs,
// error answers, events and resync, the client's end, and secret wiping.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "kova_host_kit/local_api_client.hpp"
#include "kova_test/fake_daemon.hpp"
#include "manual_clock.hpp"
#include "qt_loop.hpp"

namespace kova_host_kit {
namespace {

namespace lv1 = kova::local::v1;
using Answer = kova_test::FakeDaemon::Answer;
using CallCase = lv1::LocalRequest::CallCase;
using testing::run_task;
using testing::run_until;
using Call = testing::Started<std::expected<lv1::LocalResponse, LocalAPIError>>;
using namespace std::chrono_literals;

lv1::LocalRequest snapshot_request() {
  lv1::LocalRequest r;
  r.mutable_get_snapshot();
  return r;
}

lv1::LocalResponse error_response(lv1::LocalErrorCode code, std::string fallback, std::string text_code = {}) {
  lv1::LocalResponse r;
  r.mutable_error()->set_code(code);
  r.mutable_error()->mutable_text()->set_fallback(std::move(fallback));
  r.mutable_error()->mutable_text()->set_code(std::move(text_code));
  return r;
}

lv1::LocalEvent event(std::uint64_t sequence) {
  lv1::LocalEvent e;
  e.set_sequence(sequence);
  e.set_settings_revision(sequence * 10);
  return e;
}

class LocalApiClientTest : public ::testing::Test {
 protected:
  LocalApiClientTest() {
    std::filesystem::create_directories(dir_);
    EXPECT_TRUE(daemon_.listen(path_));
    daemon_.set_scheduler([this](std::chrono::nanoseconds d, std::function<void()> fire) {
      clock_.schedule(clock_.now() + d, std::move(fire));
    });
  }
  ~LocalApiClientTest() override {
    if (client_) client_->close();
    testing::pump();
    std::filesystem::remove_all(dir_);
  }

  std::expected<std::shared_ptr<LocalAPIClient>, LocalAPIError> connect() {
    auto connected = run_task(LocalAPIClient::connect(path_, "KovaHost/1.2", clock_, PeerRule::own_user()));
    if (!connected) return std::unexpected(LocalAPIError::protocol("connect did not finish"));
    if (connected->result) client_ = *connected->result;
    return std::move(connected->result);
  }
  std::shared_ptr<LocalAPIClient> connected() {
    auto c = connect();
    EXPECT_TRUE(c) << debug_text(c.error());
    return c ? *c : nullptr;
  }
  // Lets the receive loop take in what the daemon sent by now.
  void settle() {
    testing::pump();
    std::this_thread::sleep_for(5ms);
    testing::pump();
  }

  std::filesystem::path dir_ = std::filesystem::path(::testing::TempDir()) / ("kova-api-" + std::to_string(::getpid()));
  std::string path_ = (dir_ / "control.sock").string();
  testing::ManualClock clock_;
  kova_test::FakeDaemon daemon_;
  std::shared_ptr<LocalAPIClient> client_;
};

TEST_F(LocalApiClientTest, HelloComesFirstWithIdOneThenIdsIncrease) {
  auto client = connected();
  ASSERT_TRUE(client);
  auto answer = run_task(client->call(snapshot_request()));
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE((*answer)->has_snapshot());

  const auto requests = daemon_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].id(), 1u);
  const auto& hello = requests[0].hello();
  EXPECT_EQ(hello.major_(), 1u);
  EXPECT_EQ(hello.minor_(), 0u);
  EXPECT_EQ(hello.client_version(), "KovaHost/1.2");
  ASSERT_EQ(hello.features_size(), 3u);
  EXPECT_EQ(hello.features()[0].feature(), lv1::LocalFeature::LOCAL_FEATURE_CHAT);
  EXPECT_EQ(hello.features()[2].feature(), lv1::LocalFeature::LOCAL_FEATURE_ACCOUNT);
  EXPECT_EQ(hello.features()[2].version(), 2u);
  EXPECT_EQ(requests[1].id(), 2u);
  EXPECT_EQ(client->hello().daemon_boot_id(), std::string(16, '\x42'));
}

TEST_F(LocalApiClientTest, AHelloNotAcceptedFailsConnectAndLeavesNothingOpen) {
  lv1::LocalResponse major2;
  major2.mutable_hello()->set_major_(2);
  lv1::LocalResponse mutation;
  mutation.mutable_mutation();
  const struct {
    Answer answer;
    LocalAPIError error;
  } cases[] = {
      {Answer::respond(major2), LocalAPIError::protocol("daemon did not accept hello")},
      {Answer::respond(mutation), LocalAPIError::protocol("daemon did not accept hello")},
      {Answer::respond(error_response(lv1::LocalErrorCode::LOCAL_ERROR_UNSUPPORTED, "local API major 1 required")),
       LocalAPIError::daemon(5, "local API major 1 required")},
      {Answer::of(Answer::Kind::Close), LocalAPIError::closed()},
      {Answer::of(Answer::Kind::Garbage), LocalAPIError::protocol("malformed frame")},
  };
  for (const auto& c : cases) {
    daemon_.script(CallCase::kHello, c.answer);
    auto connected = connect();
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), c.error) << debug_text(connected.error());
    EXPECT_TRUE(run_until([&] { return daemon_.open_connections() == 0; }));
  }
}

TEST_F(LocalApiClientTest, TheSeventeenthWaitingCallIsRefusedAtOnce) {
  auto client = connected();
  ASSERT_TRUE(client);
  daemon_.script(CallCase::kGetSnapshot, Answer::later(1s));
  for (int i = 1; i < 16; ++i) daemon_.script(CallCase::kGetSnapshot, Answer::of(Answer::Kind::Silent));
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < 16; ++i) calls.push_back(std::make_unique<Call>(client->call(snapshot_request())));
  EXPECT_EQ(client->waiting(), 16u);

  Call seventeenth(client->call(snapshot_request()));
  ASSERT_TRUE(seventeenth.ready());
  EXPECT_EQ(seventeenth.wait()->error(), LocalAPIError::busy());
  ASSERT_TRUE(daemon_.wait_requests(17));  // hello and the sixteen; nothing of the refused one

  clock_.advance(1s);  // the first answer arrives
  ASSERT_TRUE(calls[0]->wait()->has_value());
  auto accepted = run_task(client->call(snapshot_request()));
  EXPECT_TRUE(accepted && *accepted);
  client->close();
  for (int i = 1; i < 16; ++i) EXPECT_EQ(calls[i]->wait()->error(), LocalAPIError::closed());
}

TEST_F(LocalApiClientTest, ACallWithoutAnswerTimesOutAfterFiveSecondsAndTheLateAnswerIsDropped) {
  auto client = connected();
  ASSERT_TRUE(client);
  daemon_.script(CallCase::kGetSnapshot, Answer::later(6s));
  Call call(client->call(snapshot_request()));
  ASSERT_TRUE(daemon_.wait_requests(2));
  clock_.advance(5s - 1ms);
  settle();
  EXPECT_FALSE(call.ready());
  clock_.advance(1ms);
  EXPECT_EQ(call.wait()->error(), LocalAPIError::timed_out());

  clock_.advance(1s);  // the answer comes late
  settle();
  EXPECT_FALSE(client->close_reason());
  auto next = run_task(client->call(snapshot_request()));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->id(), 3u);
}

TEST(LocalApiError, DaemonErrorAnswersMapByCode) {
  using C = lv1::LocalErrorCode;
  const struct {
    lv1::LocalResponse response;
    std::optional<LocalAPIError> error;
  } cases[] = {
      {error_response(C::LOCAL_ERROR_FORBIDDEN, "not your session"), LocalAPIError::refused("not your session")},
      {error_response(C::LOCAL_ERROR_BUSY, "too many"), LocalAPIError::busy()},
      {error_response(C::LOCAL_ERROR_RESYNC_REQUIRED, "event queue overflow"), LocalAPIError::resync_required()},
      {error_response(C::LOCAL_ERROR_CONFLICT, "settings changed"), LocalAPIError::daemon(3, "settings changed")},
      {error_response(C::LOCAL_ERROR_STALE, "", "local.error.session_ended"),
       LocalAPIError::daemon(2, "local.error.session_ended")},
      {error_response(static_cast<C>(99), "new"), LocalAPIError::daemon(99, "new")},
      {[] {
         lv1::LocalResponse r;
         r.mutable_error()->set_code(C::LOCAL_ERROR_UNSPECIFIED);
         return r;
       }(),
       LocalAPIError::daemon(0, "")},
      {[] {
         lv1::LocalResponse r;
         r.mutable_mutation();
         return r;
       }(),
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_api_error(c.response), c.error);
}

TEST_F(LocalApiClientTest, AnErrorAnswerComesBackAsAResponse) {
  auto client = connected();
  ASSERT_TRUE(client);
  daemon_.script(CallCase::kDisconnect,
                 Answer::respond(error_response(lv1::LocalErrorCode::LOCAL_ERROR_FORBIDDEN, "not your session")));
  lv1::LocalRequest request;
  request.mutable_disconnect()->set_session(std::string(16, 's'));
  auto answer = run_task(client->call(request));
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(local_api_error(**answer), LocalAPIError::refused("not your session"));
  EXPECT_FALSE(client->close_reason());
}

// Events reach the stream in order; an unsolicited answer ends the client
// after them, failing waiting calls with its reason.
TEST_F(LocalApiClientTest, EventsThenAnUnsolicitedAnswerEndTheClient) {
  lv1::LocalResponse resync = error_response(lv1::LocalErrorCode::LOCAL_ERROR_RESYNC_REQUIRED, "event queue overflow");
  lv1::LocalResponse plain;
  plain.mutable_mutation();
  const struct {
    lv1::LocalResponse unsolicited;
    LocalAPIError reason;
  } cases[] = {{resync, LocalAPIError::resync_required()}, {plain, LocalAPIError::closed()}};
  for (const auto& c : cases) {
    auto client = connected();
    ASSERT_TRUE(client);
    daemon_.script(CallCase::kGetSnapshot, Answer::of(Answer::Kind::Silent));
    Call waiting(client->call(snapshot_request()));
    daemon_.push_event(event(1));
    daemon_.push_event(event(2));
    daemon_.push_response(c.unsolicited);
    EXPECT_EQ(waiting.wait()->error(), c.reason);
    EXPECT_EQ(client->close_reason(), c.reason);

    auto events = client->events();
    std::vector<std::uint64_t> seen;
    auto drain = [](std::shared_ptr<EventStream> s, std::vector<std::uint64_t>* out) -> QCoro::Task<bool> {
      while (auto e = co_await s->next()) out->push_back(e->sequence());
      co_return true;
    };
    EXPECT_TRUE(run_task(drain(events, &seen)));
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(run_task(client->call(snapshot_request()))->error(), c.reason);
    client->close();  // keeps the first reason
    EXPECT_EQ(client->close_reason(), c.reason);
    EXPECT_TRUE(run_until([&] { return daemon_.open_connections() == 0; }));
  }
}

TEST_F(LocalApiClientTest, ClosingAnswersEveryWaiterAndStopsTheReceiveLoop) {
  auto client = connected();
  ASSERT_TRUE(client);
  for (int i = 0; i < 3; ++i) daemon_.script(CallCase::kGetSnapshot, Answer::of(Answer::Kind::Silent));
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(std::make_unique<Call>(client->call(snapshot_request())));
  daemon_.push_event(event(7));
  ASSERT_TRUE(run_until([&] { return client->events()->buffered() == 1; }));
  client->close();
  for (auto& call : calls) {
    ASSERT_TRUE(call->ready());
    EXPECT_EQ(call->wait()->error(), LocalAPIError::closed());
  }
  EXPECT_EQ(client->close_reason(), LocalAPIError::closed());
  EXPECT_EQ(run_task(client->call(snapshot_request()))->error(), LocalAPIError::closed());
  auto events = client->events();
  EXPECT_TRUE(events->finished());
  EXPECT_EQ(events->buffered(), 1u);  // still delivered, then the end
  EXPECT_TRUE(run_until([&] { return daemon_.open_connections() == 0; }));

  // The loop has stopped: the client goes with its last holder.
  std::weak_ptr<LocalAPIClient> weak = client;
  client.reset();
  client_.reset();
  testing::pump();
  EXPECT_TRUE(weak.expired());
}

TEST_F(LocalApiClientTest, ReadFailuresEndTheClientWithTheirError) {
  const struct {
    Answer answer;
    LocalAPIError reason;
  } cases[] = {
      {Answer::of(Answer::Kind::Garbage), LocalAPIError::protocol("malformed frame")},
      {Answer::of(Answer::Kind::Oversize), LocalAPIError::protocol("frame of 70000 bytes")},
      {Answer::of(Answer::Kind::Close), LocalAPIError::closed()},
  };
  for (const auto& c : cases) {
    auto client = connected();
    ASSERT_TRUE(client);
    daemon_.script(CallCase::kGetSnapshot, c.answer);
    auto answer = run_task(client->call(snapshot_request()));
    EXPECT_EQ(answer->error(), c.reason);
    EXPECT_EQ(client->close_reason(), c.reason);
    EXPECT_TRUE(client->events()->finished());
  }
}

TEST_F(LocalApiClientTest, ARequestTooLargeToSendFailsClosedAfterOneSecondWhileOthersGoOn) {
  auto client = connected();
  ASSERT_TRUE(client);
  lv1::LocalRequest huge;
  huge.mutable_send_chat()->set_text(std::string(70000, 'x'));
  Call call(client->call(huge));
  auto other = run_task(client->call(snapshot_request()));
  EXPECT_TRUE(other && *other);
  clock_.advance(1s - 1ms);
  EXPECT_FALSE(call.ready());
  clock_.advance(1ms);
  EXPECT_EQ(call.wait()->error(), LocalAPIError::closed());
  EXPECT_FALSE(client->close_reason());
  for (const auto& r : daemon_.requests()) EXPECT_FALSE(r.has_send_chat());
}

// The secret of a write_secret request is zero once it has been written,
// and also when it could not be sent; the caller's copy shares the field.
TEST_F(LocalApiClientTest, TheSecretOfAWriteIsWipedOnSuccessAndFailure) {
  auto client = connected();
  ASSERT_TRUE(client);
  auto zeroed = [](const std::string& s) { return std::all_of(s.begin(), s.end(), [](char c) { return c == 0; }); };
  const std::string secret = "correct horse battery staple";
  lv1::LocalRequest request;
  request.mutable_write_secret()->set_utf8_secret(secret);
  const lv1::LocalRequest callers_copy = request;
  auto answer = run_task(client->call(request));
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE(zeroed(callers_copy.write_secret().utf8_secret()));
  EXPECT_EQ(daemon_.requests().back().write_secret().utf8_secret(), secret);

  lv1::LocalRequest short_one;
  short_one.mutable_write_secret()->set_utf8_secret("pw");
  const lv1::LocalRequest short_copy = short_one;
  client->close();
  EXPECT_EQ(run_task(client->call(short_one))->error(), LocalAPIError::closed());
  EXPECT_TRUE(zeroed(short_copy.write_secret().utf8_secret()));
}

TEST_F(LocalApiClientTest, ConnectingWhereNothingListensIsUnavailable) {
  auto connected = run_task(
      LocalAPIClient::connect((dir_ / "nothing.sock").string(), "KovaHost/1", clock_, PeerRule::own_user()));
  ASSERT_TRUE(connected);
  ASSERT_FALSE(connected->result);
  EXPECT_EQ(connected->result.error(), LocalAPIError::unavailable(std::strerror(ENOENT)));
}

}  // namespace
}  // namespace kova_host_kit

namespace kova_host_kit {
namespace {

// Requests made while received frames are handled wait for the reader to
// run dry and then leave together; none is left behind.
QCoro::Task<int> answer_each_event(std::shared_ptr<LocalAPIClient> client, int events) {
  int answered = 0;
  for (int i = 0; i < events; ++i) {
    if (!co_await client->events()->next()) co_return answered;
    lv1::LocalRequest r;
    r.mutable_get_snapshot();
    auto answer = co_await client->call(std::move(r));
    if (answer) ++answered;
  }
  co_return answered;
}

TEST_F(LocalApiClientTest, RequestsMadeWhileHandlingEventsAreAllSent) {
  auto client = connected();
  ASSERT_TRUE(client);
  testing::Started<int> follower(answer_each_event(client, 20));
  for (std::uint64_t i = 1; i <= 20; ++i) daemon_.push_event(event(i));
  EXPECT_EQ(follower.wait(), 20);
  EXPECT_EQ(daemon_.requests().size(), 21u);
}

}  // namespace
}  // namespace kova_host_kit
