// The seams whose Linux stand-ins need the GUI toolkit, on the offscreen
// platform: the clipboard and modal alerts.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>

#include "kova_host_kit/platform/alert.hpp"
#include "kova_host_kit/platform/clipboard.hpp"

namespace kova_host_kit {
namespace {

TEST(GuiPlatform, ClipboardHoldsExactlyTheTextPutOnIt) {
  QGuiApplication::clipboard()->setText("earlier contents");
  platform::make_clipboard()->set_text("123 456 789");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "123 456 789");
}

TEST(GuiPlatform, AnAlertShowsItsTextsAndAnswersWithTheChosenButton) {
  platform::Alert alert;
  alert.style = platform::AlertStyle::warning;
  alert.message = "End all sessions?";
  alert.informative = "Ends every session, including shells kept on this Mac, and disconnects everyone.";
  alert.buttons = {{"End All Sessions", true, false}, {"Cancel", false, true}};
  for (const std::size_t choice : {0u, 1u}) {
    std::string seen_text, seen_informative;
    std::vector<std::string> seen_buttons;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      seen_text = box->text().toStdString();
      seen_informative = box->informativeText().toStdString();
      for (auto* b : box->buttons()) seen_buttons.push_back(b->text().toStdString());
      for (auto* b : box->buttons()) {
        if (b->text().toStdString() == alert.buttons[choice].title) b->click();
      }
    });
    EXPECT_EQ(platform::make_alerts()->run_modal(alert), choice);
    EXPECT_EQ(seen_text, alert.message);
    EXPECT_EQ(seen_informative, alert.informative);
    EXPECT_EQ(seen_buttons.size(), 2u);
  }
}

// The focus starts on the default (safe) button; Space and Select do not
// press the destructive one even when it has the focus, and Return there
// gives the default answer: only a click ends sessions.
TEST(GuiPlatform, NoKeyPressesAnAlertsDestructiveButton) {
  platform::Alert alert;
  alert.style = platform::AlertStyle::warning;
  alert.message = "End all sessions?";
  alert.buttons = {{"End All Sessions", true, false}, {"Cancel", false, true}};
  bool started_on_cancel = false;
  bool still_open = false;
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    QAbstractButton* end = nullptr;
    for (auto* b : box->buttons())
      if (b->text() == QStringLiteral("End All Sessions")) end = b;
    ASSERT_NE(end, nullptr);
    started_on_cancel = box->focusWidget() != nullptr && box->focusWidget()->property("text") == QStringLiteral("Cancel");
    end->setFocus(Qt::TabFocusReason);
    const auto press = [end](int key) {
      const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QString();
      QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
      QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
      QApplication::sendEvent(end, &down);
      QApplication::sendEvent(end, &up);
      QApplication::processEvents();
    };
    press(Qt::Key_Space);
    press(Qt::Key_Select);
    still_open = box->isVisible();
    press(Qt::Key_Return);
  });
  EXPECT_EQ(platform::make_alerts()->run_modal(alert), 1u);
  EXPECT_TRUE(started_on_cancel);
  EXPECT_TRUE(still_open);
}

}  // namespace
}  // namespace kova_host_kit
