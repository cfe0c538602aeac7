// Which input the current click or key press came from: a watch over a
// widget tree that remembers whether the latest press, release or key event
// delivered inside it carried the viewer-injection tag. The views that must
// not act on a remote viewer's behalf ask it in their actions.
#pragma once

#include <QtCore/QObject>

class QWidget;

namespace kova_host_ui {

class InputOrigin final : public QObject {
 public:
  // Watches `root` and every widget inside it, also those added later;
  // owned by `root`.
  explicit InputOrigin(QWidget* root);
  void watch(QWidget* widget);
  // True while the event being handled (the latest one seen) was injected;
  // false again once the event loop turns.
  bool injected() const { return injected_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool injected_ = false;
};

}  // namespace kova_host_ui
