// Help for when the host is missing from a privacy list: a collapsed
// disclosure with a small looping picture of the app being dragged into the
// list and switched on, one line of instruction and "Show in Finder".
#pragma once

#include <functional>

#include <QtWidgets/QWidget>

class QAbstractButton;
class QTimer;

namespace kova_host_ui {

// The item "Show in Finder" selects: the helper bundle inside the app
// bundle at `bundle_path` when it exists, else the app bundle itself.
QString add_to_list_reveal_path(const QString& bundle_path);
// Opens the folder holding `path` in the desktop's file manager (the
// workspace's reveal); a failure is logged.
void reveal_in_file_manager(const QString& path);

class AddToListAnimation : public QWidget {
  Q_OBJECT
 public:
  enum class Phase { start, lift, drop, on };
  // `reduce_motion` holds it still for good; otherwise it follows the
  // environment's reduce motion, also while shown.
  explicit AddToListAnimation(bool reduce_motion, QWidget* parent = nullptr);
  // The phase shown: the last, still, under reduce motion.
  Phase phase() const { return reduced() ? Phase::on : phase_; }
  // The next phase, back to start after on (what the timer does).
  void advance_phase();
  static bool dropped(Phase p) { return p == Phase::drop || p == Phase::on; }
  static bool lifted(Phase p) { return p == Phase::lift; }
  // How long each phase lasts before the next begins.
  static int hold_ms(Phase p);
  QSize sizeHint() const override { return {200, 96}; }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // `reduce_motion`, or the environment's, followed while shown.
  bool reduced() const;

  bool reduce_motion_;
  bool still_;
  Phase phase_;
  QTimer* timer_;
};

class AddToListHelp : public QWidget {
  Q_OBJECT
 public:
  using Reveal = std::function<void(const QString& path)>;
  // `bundle_path`: the running app's bundle (the program itself on Linux).
  AddToListHelp(QString bundle_path, Reveal reveal = reveal_in_file_manager, bool reduce_motion = false,
                QWidget* parent = nullptr);
  bool expanded() const;
  void set_expanded(bool on);
  QAbstractButton* disclosure() const { return disclosure_; }
  QAbstractButton* reveal_button() const { return reveal_button_; }
  AddToListAnimation* animation() const { return animation_; }

 protected:
  bool event(QEvent* event) override;

 private:
  // The label's ink follows the appearance.
  void update_ink();
  QString bundle_path_;
  Reveal reveal_;
  QAbstractButton* disclosure_;
  QWidget* body_;
  AddToListAnimation* animation_;
  QAbstractButton* reveal_button_;
};

}  // namespace kova_host_ui
