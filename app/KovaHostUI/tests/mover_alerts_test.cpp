/*
 * Runs the alerts' question and notice against real modal message boxes. Both calls block until a
 * button is pressed, so each test queues the press first: a zero timer fires inside the box's own
 * event loop, notes its texts and clicks. Once the call has returned, the answer and the noted
 * texts are checked.
 */
#include "kova_host_ui/mover_alerts.hpp"

#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include "test_application.hpp"

namespace kova_host_ui {
namespace {

// Presses the button titled `title` (the first one when empty) of the modal alert once it is up, and
// records the alert's texts and button order.
struct AlertPresser {
  QStringList seen;
  void press(const QString& title) {
    // The timer keeps a pointer to this object, so the presser has to live until the blocking
    // alert call has returned.
    QTimer::singleShot(0, [this, title] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // A failed assertion here leaves only the lambda, not the test around it.
      ASSERT_NE(box, nullptr);
      seen << box->text() << box->informativeText();
      for (QAbstractButton* b : box->buttons()) seen << b->text();
      for (QAbstractButton* b : box->buttons()) {
        if (title.isEmpty() || b->text() == title) {
          b->click();
          break;
        }
      }
    });
  }
};

TEST(MoverAlerts, TheAnswerIsTheFirstButtonOnly) {
  test_application();
  MoverAlerts alerts;
  const kova_host_kit::AlertText question{"Move to Applications?", "Kova runs from the Applications folder."};
  for (const auto& [press, expected] : {std::pair{"Move to Applications", true}, std::pair{"Not Now", false}}) {
    AlertPresser presser;
    presser.press(press);
    EXPECT_EQ(alerts.ask(question, "Move to Applications", "Not Now"), expected) << press;
    // Guards the two index reads below when no box was found.
    ASSERT_GE(presser.seen.size(), 2);
    EXPECT_EQ(presser.seen[0], "Move to Applications?");
    EXPECT_EQ(presser.seen[1], "Kova runs from the Applications folder.");
    EXPECT_TRUE(presser.seen.contains("Move to Applications"));
    EXPECT_TRUE(presser.seen.contains("Not Now"));
  }

  AlertPresser presser;
  presser.press({});  // its one button
  alerts.tell({"Couldn\u2019t move Kova", "Drag it to the Applications folder in Finder, then open it from there."});
  // value() gives an empty string when nothing was recorded, so a missing box fails the comparison
  // instead of reading out of range.
  EXPECT_EQ(presser.seen.value(0), "Couldn\u2019t move Kova");
}

}  // namespace
}  // namespace kova_host_ui
