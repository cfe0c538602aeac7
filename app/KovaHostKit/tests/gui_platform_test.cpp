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

// Checks the real clipboard and alert seams against the toolkit's own state. The clipboard test
// reads back through QGuiApplication what the seam wrote. The alert tests face a call that blocks
// until the box is answered, so each first queues a zero-delay timer; it runs inside the box's own
// event loop, finds the active modal widget, and reads it or presses a button. What it saw is
// checked once run_modal() has returned.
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
    // Must be queued before run_modal(), which does not return until something answers the box.
    // Capturing by reference works because these locals outlive that call.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      seen_text = box->text().toStdString();
      seen_informative = box->informativeText().toStdString();
      for (auto* b : box->buttons()) seen_buttons.push_back(b->text().toStdString());
      for (auto* b : box->buttons()) {
        // Matched by title, not by position, since the box may order its buttons differently from
        // `alert.buttons`; the answer is still the index in `alert.buttons`.
        if (b->text().toStdString() == alert.buttons[choice].title) b->click();
      }
    });
    EXPECT_EQ(platform::make_alerts()->run_modal(alert), choice);
    EXPECT_EQ(seen_text, alert.message);
    EXPECT_EQ(seen_informative, alert.informative);
    EXPECT_EQ(seen_buttons.size(), 2u);
  }
}

// The focus starts on the default (safe) button, where Return gives the
// default answer; the destructive button takes Space, Select and Return
// only once it has the focus.
TEST(GuiPlatform, OnlyTheFocusedDestructiveButtonTakesAKey) {
  platform::Alert alert;
  alert.style = platform::AlertStyle::warning;
  alert.message = "End all sessions?";
  alert.buttons = {{"End All Sessions", true, false}, {"Cancel", false, true}};
  const struct {
    const char* focus;  // null: where the box put it
    int key;
    std::size_t answer;
  } cases[] = {
      {nullptr, Qt::Key_Return, 1},           {nullptr, Qt::Key_Space, 1},
      {"End All Sessions", Qt::Key_Space, 0}, {"End All Sessions", Qt::Key_Select, 0},
      {"End All Sessions", Qt::Key_Return, 0}, {"End All Sessions", Qt::Key_Enter, 0},
  };
  for (const auto& c : cases) {
    bool started_on_cancel = false;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      // Read before setFocus() below moves the focus, or the destructive rows would not show where
      // it began.
      started_on_cancel =
          box->focusWidget() != nullptr && box->focusWidget()->property("text") == QStringLiteral("Cancel");
      // With no title in the row, the key goes to the widget the box itself focused.
      QWidget* to = box->focusWidget();
      for (auto* b : box->buttons())
        if (c.focus && b->text() == QString::fromLatin1(c.focus)) to = b;
      ASSERT_NE(to, nullptr);
      to->setFocus(Qt::TabFocusReason);
      // A Space key event carries its character as text; the other keys are sent without any.
      const QString text = c.key == Qt::Key_Space ? QStringLiteral(" ") : QString();
      QKeyEvent down(QEvent::KeyPress, c.key, Qt::NoModifier, text);
      QKeyEvent up(QEvent::KeyRelease, c.key, Qt::NoModifier, text);
      QApplication::sendEvent(to, &down);
      QApplication::sendEvent(to, &up);
      QApplication::processEvents();
      // Keeps a key that was not taken from blocking the test for good. Rejecting answers 1 here,
      // so the rows that expect 0 pass only if the destructive button took the key.
      if (box->isVisible()) box->reject();  // unanswered: the last button
    });
    EXPECT_EQ(platform::make_alerts()->run_modal(alert), c.answer) << (c.focus ? c.focus : "Cancel") << " " << c.key;
    EXPECT_TRUE(started_on_cancel);
  }
}

}  // namespace
}  // namespace kova_host_kit
