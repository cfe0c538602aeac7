// kova-viewer --window: the host's display in a Qt window, live, scaled to
// the window, with a status line (frame rate, latency from the picture's
// time bar, losses and repairs). The window's pointer, buttons, wheel and
// keys go to the host as input batches; Ctrl+Alt+Esc lets go of the
// keyboard, a click on the picture takes it again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QEvent>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "kova_view/live_input.hpp"
#include "kova_view/video_receiver.hpp"

class QTimer;

namespace kova_viewer {

// The newest decoded picture, handed from the session's strand to the
// window's thread; the window is woken once per picture it has not taken.
class PictureFeed {
 public:
  // On the session's strand.
  void put(const kova_view::DecodedPicture& picture);

  struct Taken {
    QImage image;
    std::uint8_t stream = 0;
    std::uint64_t pictures = 0;        // decoded so far
    std::vector<double> latencies_ms;  // of the pictures since the last take
    kova_view::VideoReport totals;
  };
  // On the window's thread: the newest picture, if one came since the last take.
  std::optional<Taken> take();

  // On the receiver's thread: `wake` runs there, queued, when a picture comes.
  void set_receiver(QObject* receiver, std::function<void()> wake);

 private:
  std::mutex m_;
  std::optional<Taken> latest_;
  std::uint64_t pictures_ = 0;
  std::vector<double> latencies_;
  // A child of the receiver that runs `wake` on the event below.
  QPointer<QObject> waker_;
  // The next wake-up, made on the receiver's thread (by set_receiver and
  // take) and only posted from the strand: nothing made on the strand
  // crosses through Qt's queue, whose hand-over a race checker cannot see.
  std::unique_ptr<QEvent> wake_event_;
  bool woken_ = false;
};

// The picture: drawn scaled into the widget with its proportions kept, and
// the source of the input.
class ScreenView : public QWidget {
 public:
  ScreenView(std::shared_ptr<kova_view::LiveInput> input, QWidget* parent = nullptr);

  void show_picture(const QImage& image);
  const QImage& picture() const { return image_; }
  // Where the picture is drawn, in the widget's coordinates.
  QRect picture_rect() const;
  bool has_keyboard() const { return keyboard_; }
  std::function<void()> on_keyboard_change;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void point_at(const QPointF& at);
  void take_keyboard();
  void let_go_of_keyboard();

  std::shared_ptr<kova_view::LiveInput> input_;
  QImage image_;
  bool keyboard_ = false;
};

class ViewerWindow : public QWidget {
 public:
  ViewerWindow(std::shared_ptr<kova_view::LiveInput> input, std::shared_ptr<PictureFeed> feed,
               const QString& title);
  ~ViewerWindow() override;

  ScreenView& view() { return *view_; }
  QString status_text() const { return status_->text(); }
  std::uint64_t pictures_shown() const { return shown_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void take_picture();
  void update_status();

  std::shared_ptr<kova_view::LiveInput> input_;
  std::shared_ptr<PictureFeed> feed_;
  ScreenView* view_;
  QLabel* status_;
  QTimer* status_timer_;
  bool sized_ = false;
  std::uint64_t shown_ = 0;
  // For the status line: pictures decoded at the last update and since.
  std::uint64_t pictures_at_update_ = 0;
  std::uint64_t pictures_ = 0;
  std::vector<double> latencies_;
  kova_view::VideoReport totals_;
  std::optional<std::int64_t> last_update_ms_;
};

// Why no window can open here (no display, or one that does not answer),
// asked before the session starts; empty when one can.
std::string window_display_problem();

// Runs `session` (which blocks until the session ends) on a thread of its
// own while the window shows its pictures; closing the window finishes the
// session's stay. The session's status is returned; 2 when there is no
// display to open the window on.
int run_window(int argc, char** argv, const std::string& title, std::shared_ptr<kova_view::LiveInput> input,
               std::shared_ptr<PictureFeed> feed, const std::function<int()>& session);

}  // namespace kova_viewer
