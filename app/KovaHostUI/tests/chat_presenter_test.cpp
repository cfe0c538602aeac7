// The chat panels: one per session, opened by a viewer's line unless the
// main window shows that chat, placed at the top right and cascading, shown
// again after closing, closed with their session; names stay plain text.
#include "kova_host_ui/chat_presenter.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QSettings>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <filesystem>

#include "fake_local_api.hpp"
#include "fake_platform.hpp"
#include "kova_host_kit/host_model.hpp"
#include "manual_clock.hpp"
#include "test_application.hpp"

namespace kova_host_ui {
namespace {

namespace lv1 = kova::local::v1;
using kova_host_kit::HostModel;

QCoro::Task<HostModel::Connected> chat_never_connects() {
  co_return HostModel::Connected{std::unexpected(kova_host_kit::LocalAPIError::unavailable("test"))};
}

lv1::SessionSummary connection(const std::string& id, const std::string& name) {
  lv1::SessionSummary s;
  s.set_session(id);
  s.set_viewer_name(name);
  s.set_purpose(kova::v1::SessionPurpose::SESSION_PURPOSE_DESKTOP);
  return s;
}

struct ChatPresenterTest : ::testing::Test {
  std::filesystem::path file =
      std::filesystem::path(::testing::TempDir()) / ("kova-chat-panels-" + std::to_string(::getpid()) + ".ini");
  QSettings store{QString::fromStdString(file.string()), QSettings::IniFormat};
  kova_host_kit::testing::ManualClock clock;
  std::unique_ptr<HostModel> model;
  std::set<std::string> visible;  // sessions whose chat the main window shows
  std::unique_ptr<ChatPresenter> presenter;

  ChatPresenterTest() {
    test_application();
    model = std::make_unique<HostModel>([] { return chat_never_connects(); },
                                        std::make_shared<kova_host_kit::testing::FakeAdminAuthorizer>(), store, clock,
                                        clock);
    model->set_api(std::make_shared<kova_host_kit::testing::FakeLocalAPI>());
    model->set_chat_available(true);
    model->set_sessions({connection("conn-a", "<b>x</b><img src=file:///etc/passwd>"), connection("conn-b", "Bo")});
    presenter = std::make_unique<ChatPresenter>(*model, [this](const std::string& id) { return visible.contains(id); });
  }
  ~ChatPresenterTest() override {
    presenter.reset();
    model.reset();
    std::filesystem::remove(file);
  }

  void say(const std::string& session, bool from_viewer) {
    lv1::SessionChat c;
    c.set_session(session);
    c.set_text("hello");
    c.set_from_viewer(from_viewer);
    model->receive_chat(c);
    QCoreApplication::processEvents();
  }
  static QRect area() { return QGuiApplication::primaryScreen()->availableGeometry(); }
};

TEST_F(ChatPresenterTest, AViewerLineOpensThePanelUnlessTheChatIsInView) {
  visible.insert("conn-a");
  say("conn-a", true);
  EXPECT_EQ(presenter->panel_count(), 0u);
  say("conn-b", false);  // the person's own line never opens one
  EXPECT_EQ(presenter->panel_count(), 0u);
  visible.clear();

  say("conn-a", true);
  ChatPanel* a = presenter->panel("conn-a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->isVisible());
  // Shown without taking focus (the offscreen platform activates every
  // window it shows, so only the request can be checked here).
  EXPECT_TRUE(a->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(a->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(a->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(a->pos(), QPoint(area().right() + 1 - ChatPanel::kWidth - 16, area().top() + 16));
  // The name stands as it came, never as markup.
  EXPECT_EQ(a->windowTitle(), QStringLiteral("Chat with <b>x</b><img src=file:///etc/passwd>"));
  for (auto* label : a->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();

  a->grab().save(QStringLiteral(KOVA_PICTURES_DIR "/chat-panel.png"), "PNG");  // for review by eye

  // A second session's panel cascades below and left of the first.
  say("conn-b", true);
  ChatPanel* b = presenter->panel("conn-b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->pos(), a->pos() + QPoint(-28, 28));
  EXPECT_EQ(presenter->panel_count(), 2u);

  // Closed by its button, the same panel returns on the next line, placed anew.
  b->close();
  a->close();
  say("conn-b", true);
  EXPECT_EQ(presenter->panel("conn-b"), b);
  EXPECT_TRUE(b->isVisible());
  EXPECT_EQ(b->pos(), QPoint(area().right() + 1 - ChatPanel::kWidth - 16, area().top() + 16));
}

TEST_F(ChatPresenterTest, AnEndedSessionTakesItsPanelAlong) {
  say("conn-a", true);
  say("conn-b", true);
  QPointer<ChatPanel> a = presenter->panel("conn-a");
  ASSERT_TRUE(a);
  model->set_sessions({connection("conn-b", "Bo")});
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(a);
  EXPECT_EQ(presenter->panel("conn-a"), nullptr);
  EXPECT_NE(presenter->panel("conn-b"), nullptr);

  presenter->show("gone");  // unknown: nothing
  EXPECT_EQ(presenter->panel_count(), 1u);
}

}  // namespace
}  // namespace kova_host_ui
