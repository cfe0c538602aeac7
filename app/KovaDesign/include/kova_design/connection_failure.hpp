// What a person reads when a connection to a remote device fails or ends:
// the reason text (a protocol code or a free error text) classified into a
// kind with its title, hint, action and raw details; and the small view that
// shows such details with a copy button.
#pragma once

#include <QtWidgets/QWidget>

class QToolButton;

namespace kova_design {

struct ConnectionFailure {
  enum class Kind {
    unreachable,
    declined,
    noAnswer,
    screenPermission,
    otherPermission,
    invalidID,
    service,
    lockedOut,
    busy,
    notAllowed,
    hostRestarting,
    hostEnded,
    ended,
    appUnavailable,
    unknown,
  };
  enum class Action { tryAgain, askAgain, reconnect, ok };

  Kind kind = Kind::unknown;
  QString title;
  QString hint;  // empty when there is none
  Action action = Action::reconnect;
  QString details;  // the reason as handed in, for unknown failures only

  // Classifies `reason` and words it with the remote device's display name.
  ConnectionFailure(const QString& reason, const QString& deviceName);

  static Kind classify(const QString& reason);
  static QString appUnavailableMessage();
  static bool retries(Action action);

  // The title, or the title, one space and the hint.
  QString message() const;
  QString actionTitle() const;

  friend bool operator==(const ConnectionFailure&, const ConnectionFailure&) = default;
};

// A "Details" disclosure with the raw text and a "Copy Details" button that
// puts the text on the clipboard and then reads "Copied".
class ConnectionFailureDetails : public QWidget {
  Q_OBJECT
 public:
  explicit ConnectionFailureDetails(const QString& text, QWidget* parent = nullptr);

  bool isExpanded() const;
  void setExpanded(bool expanded);
  bool copied() const { return copied_; }
  // Presses the copy button.
  void copy();
  QString copyButtonTitle() const;

 private:
  QString text_;
  bool copied_ = false;
  QWidget* body_;
  QToolButton* toggle_;
  QToolButton* copyButton_;
};

}  // namespace kova_design
