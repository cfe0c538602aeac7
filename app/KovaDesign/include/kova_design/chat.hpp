// One chat line as a bubble on the side of whoever wrote it, with its time
// beneath, and the round send button beside the message field.
#pragma once

#include <QtCore/QDateTime>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

namespace kova_design {

class KovaText;

// The time of day of `when` in `locale`: hour and minutes, with the
// locale's AM/PM marker where it uses one.
QString chatTimeText(const QDateTime& when, const QLocale& locale);

class KovaChatBubble : public QWidget {
  Q_OBJECT
 public:
  KovaChatBubble(const QString& text, bool mine, std::optional<QDateTime> date = std::nullopt,
                 QWidget* parent = nullptr);

  KovaText* messageText() const { return message_; }
  KovaText* timeText() const { return time_; }
  QWidget* column() const { return column_; }

 private:
  KovaText* message_;
  KovaText* time_ = nullptr;
  QWidget* column_;
};

class KovaChatSendButton : public QAbstractButton {
  Q_OBJECT
 public:
  KovaChatSendButton(bool enabled, std::function<void()> action, QWidget* parent = nullptr);

  QSize sizeHint() const override { return QSize(33, 33); }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  std::function<void()> action_;
};

}  // namespace kova_design
