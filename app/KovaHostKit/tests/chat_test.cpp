// Chat in the model: lines per session with their limits, unread counts,
// sending, and conversations that go with their session.
#include <unistd.h>

#include <gtest/gtest.h>

#include <QSettings>
#include <filesystem>

#include "fake_local_api.hpp"
#include "kova_host_kit/chat_opener.hpp"
#include "kova_host_kit/host_model.hpp"
#include "manual_clock.hpp"
#include "qt_loop.hpp"

namespace kova_host_kit {
namespace {

namespace lv1 = kova::local::v1;

// The default time is 1'700'000'000 s in milliseconds. Passing 0 stands for a line without a time.
lv1::SessionChat line(std::string connection, std::string text, bool from_viewer, std::int64_t unix_ms = 1'700'000'000'000) {
  lv1::SessionChat c;
  c.set_session(std::move(connection));
  c.set_text(std::move(text));
  c.set_from_viewer(from_viewer);
  c.set_unix_ms(unix_ms);
  return c;
}

// Sets up a model with one known desktop session, conn-a, and a fake API put in directly, so no
// connection loop is needed. Member order matters: file_ comes before store_, which is built from
// it, and model_ comes last, so that it is destroyed before the store and the clock it was given.
class ChatTest : public ::testing::Test {
 protected:
  ChatTest() : store_(QString::fromStdString(file_.string()), QSettings::IniFormat) {
    model_ = std::make_unique<HostModel>(nullptr, nullptr, store_, clock_, clock_);
    lv1::LocalSnapshot snapshot;
    lv1::SessionSummary a;
    a.set_session("conn-a");
    a.set_purpose(kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP);
    snapshot.add_sessions(a);
    model_->apply(snapshot);
    // The API and the chat flag are set by hand here because no connection is made that would set
    // them.
    model_->set_api(api_);
    model_->set_chat_available(true);
  }
  ~ChatTest() override { std::filesystem::remove(file_); }

  std::filesystem::path file_ =
      std::filesystem::path(::testing::TempDir()) / ("kova-chat-" + std::to_string(::getpid()) + ".ini");
  QSettings store_;
  testing::ManualClock clock_;
  std::shared_ptr<testing::FakeLocalAPI> api_ = std::make_shared<testing::FakeLocalAPI>();
  std::unique_ptr<HostModel> model_;
};

TEST_F(ChatTest, LinesAreKeptPerSessionWithinTheLimit) {
  // A line for a session the model does not know is dropped and uses up no id, so the next id
  // stays at 0.
  model_->receive_chat(line("unknown", "lost", true));
  EXPECT_TRUE(model_->chats().empty());
  EXPECT_EQ(model_->next_chat_id(), 0);

  // One line more than the limit of 200: the oldest, "0", is dropped and "1" becomes the first.
  // Ids keep counting regardless of what was dropped, so the last line, "200", has id 201.
  for (int i = 0; i < 201; ++i) model_->receive_chat(line("conn-a", std::to_string(i), false));
  const auto& lines = model_->chats().at("conn-a");
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front().text, "1");
  EXPECT_EQ(lines.back().id, 201);
  EXPECT_EQ(lines.back().date, std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  const auto before = std::chrono::system_clock::now();
  // A time of 0 is replaced by the current system time, hence the comparison with a moment taken
  // just before.
  model_->receive_chat(line("conn-a", "now", false, 0));
  EXPECT_GE(model_->chats().at("conn-a").back().date, before);
}

TEST_F(ChatTest, ViewerLinesCountAsUnreadAndCallTheHandler) {
  std::vector<std::string> opened;
  model_->on_viewer_chat = [&](const std::string& id) { opened.push_back(id); };
  model_->receive_chat(line("conn-a", "hi", true));
  model_->receive_chat(line("conn-a", "there?", true));
  model_->receive_chat(line("conn-a", "yes", false));
  // Only the two viewer lines count. The person's own reply neither adds to the count nor clears
  // it.
  EXPECT_EQ(model_->unread().at("conn-a"), 2);
  EXPECT_EQ(opened, (std::vector<std::string>{"conn-a", "conn-a"}));
  EXPECT_EQ(model_->unread_total(), 2);
  // Reading removes the session's entry instead of leaving a zero, so unread() ends up empty.
  model_->mark_read("conn-a");
  EXPECT_EQ(model_->unread_total(), 0);
  EXPECT_TRUE(model_->unread().empty());

  // The conversation goes with its session.
  lv1::LocalEvent removed;
  removed.mutable_session_removed()->set_session("conn-a");
  // This line comes before the removal so that both the chats and the unread counts have an entry
  // to lose.
  model_->receive_chat(line("conn-a", "bye", true));
  model_->apply(removed, clock_.now());
  EXPECT_TRUE(model_->chats().empty());
  EXPECT_TRUE(model_->unread().empty());
}

// Checks what reaches the API after trimming and cutting, and that a text or session that cannot
// be sent makes send_chat return false without any request.
TEST_F(ChatTest, SendingTrimsCutsAndRefusesWhatCannotGo) {
  EXPECT_EQ(testing::run_task(model_->send_chat("  hello \n", "conn-a")), std::optional(true));
  ASSERT_EQ(api_->requests.size(), 1u);
  EXPECT_EQ(api_->requests[0].send_chat().text(), "hello");
  EXPECT_EQ(api_->requests[0].send_chat().session(), "conn-a");

  EXPECT_EQ(testing::run_task(model_->send_chat("   ", "conn-a")), std::optional(false));
  // An ideographic space, a no-break space and a line separator are blank too, so trimming has to
  // know Unicode spaces and not just ASCII ones.
  EXPECT_EQ(testing::run_task(model_->send_chat("\u3000\u00a0\u2028", "conn-a")), std::optional(false));
  EXPECT_EQ(testing::run_task(model_->send_chat("\u3000h\u00e9\u2028", "conn-a")), std::optional(true));
  EXPECT_EQ(api_->requests.back().send_chat().text(), "h\u00e9");
  EXPECT_EQ(testing::run_task(model_->send_chat("hi", "nobody")), std::optional(false));
  // Just the two accepted texts made a request; the two blank ones and the unknown session never
  // got as far as the API.
  EXPECT_EQ(api_->requests.size(), 2u);

  // 2500 characters of two bytes make 5000 bytes. The limit is 4096 bytes, which here is exactly
  // 2048 characters.
  std::string two_byte;
  for (int i = 0; i < 2500; ++i) two_byte += "\u00e9";
  EXPECT_EQ(testing::run_task(model_->send_chat(two_byte, "conn-a")), std::optional(true));
  EXPECT_EQ(api_->requests.back().send_chat().text(), two_byte.substr(0, 4096));
  // The leading one-byte letter shifts every pair, so byte 4096 would be the first half of a
  // character. The cut moves back to 1 + 2 * 2047 = 4095.
  EXPECT_EQ(HostModel::truncated_chat_text("a" + two_byte).size(), 4095u);  // no half character

  lv1::LocalResponse refused;
  refused.mutable_error()->set_code(lv1::LocalErrorCode::LOCAL_ERROR_BAD_REQUEST);
  refused.mutable_error()->mutable_text()->set_fallback("chat text");
  // The queued answer is what the next call gets. An error answer makes the send fail, and its
  // fallback text becomes last_error.
  api_->answers.push_back(refused);
  EXPECT_EQ(testing::run_task(model_->send_chat("x", "conn-a")), std::optional(false));
  EXPECT_EQ(model_->last_error(), "chat text");
}

// A viewer line opens the session's panel unless its chat is already shown;
// the person's own lines open nothing.
TEST_F(ChatTest, AViewerLineOpensThePanelUnlessTheChatIsShown) {
  bool visible = false;
  std::vector<std::string> shown;
  {
    // The opener asks for visibility on each viewer line, through a reference to the local flag,
    // so switching the flag between lines changes the outcome: only the first line opens the
    // panel.
    ChatOpener opener(*model_, [&](const std::string&) { return visible; },
                      [&](const std::string& id) { shown.push_back(id); });
    model_->receive_chat(line("conn-a", "hello", true));
    model_->receive_chat(line("conn-a", "mine", false));
    visible = true;
    model_->receive_chat(line("conn-a", "again", true));
  }
  EXPECT_EQ(shown, std::vector<std::string>{"conn-a"});
  // The opener takes its handler off the model when it is destroyed; one left behind could be
  // called with the opener gone.
  EXPECT_FALSE(model_->on_viewer_chat);
}

}  // namespace
}  // namespace kova_host_kit
