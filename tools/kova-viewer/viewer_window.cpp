/*
 * Moves decoded pictures from the session's thread to a Qt window and carries the window's mouse
 * and key events back to the session's input. The feed holds one picture under a mutex and posts a
 * wake-up event; the window answers by taking that picture, passing it to the view for painting
 * and keeping the figures for its status line. The view turns widget coordinates into fractions of
 * the drawn picture before passing them on. The run function ties both lifetimes together: the
 * session and the window can each end first, and the session thread is joined while the
 * application object still exists.
 */
#include "viewer_window.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "key_usage.hpp"

// Under LeakSanitizer: the D-Bus connection that Qt's platform plugin keeps
// to the end of the process is the system library's, not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace kova_viewer {

namespace {

constexpr int kStatusEveryMs = 500;

// The window's buttons by the numbers of the input batches.
std::optional<std::uint32_t> button_number(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton: return 0;
    case Qt::RightButton: return 1;
    case Qt::MiddleButton: return 2;
    case Qt::BackButton: return 3;
    case Qt::ForwardButton: return 4;
    default: return std::nullopt;
  }
}

// Further modifiers do not prevent the match: Ctrl+Alt+Shift+Esc counts too.
bool release_chord(const QKeyEvent* e) {
  const auto mods = e->modifiers();
  return e->key() == Qt::Key_Escape && (mods & Qt::ControlModifier) && (mods & Qt::AltModifier);
}

constexpr auto kPictureCame = static_cast<QEvent::Type>(QEvent::User + 1);

// Runs the feed's wake-up on its receiver's thread.
class FeedWaker final : public QObject {
 public:
  FeedWaker(std::function<void()> wake, QObject* parent) : QObject(parent), wake_(std::move(wake)) {}

  bool event(QEvent* e) override {
    // Other events must reach the base class, which also carries out the deleteLater() that
    // set_receiver uses to retire a waker.
    if (e->type() != kPictureCame) return QObject::event(e);
    wake_();
    return true;
  }

 private:
  std::function<void()> wake_;
};

// Takes a copy because sorting reorders it. With an even count the upper middle value is the
// result: 10, 20, 30, 40 gives v[2] = 30.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// --- PictureFeed ---

void PictureFeed::put(const kova_view::DecodedPicture& picture) {
  // The product is computed in size_t, so large dimensions do not wrap at 32 bits and let a short
  // buffer pass. A rejected picture is not counted and wakes nobody.
  if (picture.width == 0 || picture.height == 0 ||
      picture.bgra.size() < std::size_t{picture.width} * picture.height * 4) {
    return;
  }
  // 32-bit RGB in memory order B, G, R, X on this (little-endian) machine:
  // the decoded rows as they are.
  QImage image(static_cast<int>(picture.width), static_cast<int>(picture.height), QImage::Format_RGB32);
  const std::size_t row = std::size_t{picture.width} * 4;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    std::memcpy(image.scanLine(static_cast<int>(y)), picture.bgra.data() + y * row, row);
  }
  // The rows are copied before the lock is taken, so take() on the window's thread does not wait
  // for the copying.
  std::lock_guard lock(m_);
  ++pictures_;
  if (picture.latency_ms) latencies_.push_back(*picture.latency_ms);
  Taken t;
  t.image = std::move(image);
  t.stream = picture.stream;
  t.pictures = pictures_;
  if (picture.totals != nullptr) t.totals = *picture.totals;
  // An untaken picture is replaced, but its count and latency stay. If three pictures come before
  // a take, the first posts the event, the other two find woken_ set, and take() returns the third
  // picture with pictures raised by 3 and the latencies of all three that had one.
  latest_ = std::move(t);
  if (!woken_ && waker_ && wake_event_) {
    woken_ = true;
    QCoreApplication::postEvent(waker_.data(), wake_event_.release());
  }
}

std::optional<PictureFeed::Taken> PictureFeed::take() {
  // Made before locking to keep the allocation out of the locked section; if the spare event is
  // still there, this one is simply freed.
  auto next = std::make_unique<QEvent>(kPictureCame);
  std::lock_guard lock(m_);
  // Cleared in the same locked section that empties latest_, so a picture put right after this
  // take posts a new wake-up instead of being left unnoticed.
  woken_ = false;
  if (!wake_event_) wake_event_ = std::move(next);
  if (!latest_) return std::nullopt;
  std::optional<Taken> t = std::move(latest_);
  latest_.reset();
  t->latencies_ms = std::move(latencies_);
  latencies_.clear();
  return t;
}

// A null receiver or an empty wake detaches the feed: put() goes on storing pictures but posts
// nothing. The new waker is a child of the receiver, so this has to run on the receiver's thread.
void PictureFeed::set_receiver(QObject* receiver, std::function<void()> wake) {
  QObject* waker = receiver && wake ? new FeedWaker(std::move(wake), receiver) : nullptr;
  auto next = std::make_unique<QEvent>(kPictureCame);
  std::lock_guard lock(m_);
  if (waker_) waker_->deleteLater();
  waker_ = waker;
  if (!wake_event_) wake_event_ = std::move(next);
  // An event posted to the former waker may never be delivered, so the next put() must be free to
  // wake the new one.
  woken_ = false;
}

// --- ScreenView ---

ScreenView::ScreenView(std::shared_ptr<kova_view::LiveInput> input, QWidget* parent)
    : QWidget(parent), input_(std::move(input)) {
  // Without tracking, Qt reports moves only while a button is held, and the host's pointer would
  // not follow a plain hover.
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  // Qt no longer clears the background, so paintEvent has to cover the whole widget; its black
  // fill does that and also forms the bars beside the picture.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(160, 90);
}

void ScreenView::show_picture(const QImage& image) {
  image_ = image;
  update();
}

// Centres the largest rectangle with the picture's proportions: 1920x1080 in a 960x600 widget
// gives 960x540 at y = (600 - 540) / 2 = 30. Before the first picture it is the whole widget.
QRect ScreenView::picture_rect() const {
  if (image_.isNull()) return rect();
  const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
  return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void ScreenView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  if (image_.isNull()) {
    p.setPen(Qt::gray);
    p.drawText(rect(), Qt::AlignCenter, tr("Waiting for the host's picture..."));
    return;
  }
  const QRect target = picture_rect();
  if (target.size() != image_.size()) p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(target, image_);
}

void ScreenView::point_at(const QPointF& at) {
  const QRect r = picture_rect();
  if (r.width() <= 0 || r.height() <= 0) return;
  // Positions become fractions of the drawn picture. With that 960x540 rectangle at y = 30, the
  // point (480, 300) gives 0.5 and (300 - 30) / 540 = 0.5. A point on the black bars falls outside
  // 0 to 1 and is passed on unchanged.
  input_->pointer((at.x() - r.x()) / r.width(), (at.y() - r.y()) / r.height());
}

void ScreenView::mouseMoveEvent(QMouseEvent* event) {
  point_at(event->position());
}

void ScreenView::mousePressEvent(QMouseEvent* event) {
  // The click that takes the keyboard is also sent to the host. The position goes ahead of the
  // button, so that the press applies where the pointer is now.
  if (!keyboard_) take_keyboard();
  point_at(event->position());
  if (const auto n = button_number(event->button())) input_->button(*n, true);
}

void ScreenView::mouseReleaseEvent(QMouseEvent* event) {
  point_at(event->position());
  if (const auto n = button_number(event->button())) input_->button(*n, false);
}

void ScreenView::wheelEvent(QWheelEvent* event) {
  point_at(event->position());
  // A wheel step is 120 eighths of a degree and scrolls one line; a touch
  // pad reports pixels. Positive is up and left, as on the host.
  const QPoint pixels = event->pixelDelta();
  if (!pixels.isNull()) {
    input_->scroll(static_cast<float>(pixels.x()), static_cast<float>(pixels.y()), kova_view::ScrollUnit::Pixel);
  } else {
    const QPoint steps = event->angleDelta();
    // Finer wheels report parts of a step: an angle of 30 becomes 0.25 lines.
    input_->scroll(static_cast<float>(steps.x()) / 120.0f, static_cast<float>(steps.y()) / 120.0f,
                   kova_view::ScrollUnit::Line);
  }
  event->accept();
}

void ScreenView::keyPressEvent(QKeyEvent* event) {
  if (!keyboard_) {
    QWidget::keyPressEvent(event);
    return;
  }
  // Checked before sending, so this Esc press stays local. Ctrl and Alt have usually gone out as
  // presses already; let_go_of_keyboard releases them, since their own release events are ignored
  // once keyboard_ is false.
  if (release_chord(event)) {
    let_go_of_keyboard();
    return;
  }
  input_->key(usage_for_key(event->key(), event->nativeScanCode()), true, event->isAutoRepeat());
}

void ScreenView::keyReleaseEvent(QKeyEvent* event) {
  // A held key repeats as release and press pairs: only the presses go on.
  if (!keyboard_ || event->isAutoRepeat()) return;
  input_->key(usage_for_key(event->key(), event->nativeScanCode()), false);
}

void ScreenView::focusOutEvent(QFocusEvent* event) {
  // Keys held when the focus leaves would never see their release.
  input_->release_keys();
  QWidget::focusOutEvent(event);
}

bool ScreenView::focusNextPrevChild(bool) {
  return false;  // Tab is a key for the host
}

void ScreenView::take_keyboard() {
  // Set before the callback, because the status line it refreshes reads has_keyboard().
  keyboard_ = true;
  setFocus(Qt::MouseFocusReason);
  grabKeyboard();
  if (on_keyboard_change) on_keyboard_change();
}

void ScreenView::let_go_of_keyboard() {
  keyboard_ = false;
  releaseKeyboard();
  input_->release_keys();
  if (on_keyboard_change) on_keyboard_change();
}

// --- ViewerWindow ---

ViewerWindow::ViewerWindow(std::shared_ptr<kova_view::LiveInput> input, std::shared_ptr<PictureFeed> feed,
                           const QString& title)
    : input_(std::move(input)), feed_(std::move(feed)) {
  setWindowTitle(title);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  view_ = new ScreenView(input_, this);
  status_ = new QLabel(this);
  status_->setTextFormat(Qt::PlainText);
  status_->setContentsMargins(8, 3, 8, 3);
  status_->setFixedHeight(status_->sizeHint().height());
  layout->addWidget(view_, 1);
  layout->addWidget(status_, 0);
  view_->on_keyboard_change = [this] { update_status(); };
  status_timer_ = new QTimer(this);
  connect(status_timer_, &QTimer::timeout, this, [this] { update_status(); });
  status_timer_->start(kStatusEveryMs);
  update_status();
  resize(960, 540 + status_->sizeHint().height());
  // Comes last because take_picture uses the view and the status label, which must exist by then.
  feed_->set_receiver(this, [this] { take_picture(); });
}

// Detaches under the feed's mutex before the window's members go, so a put() still running on the
// session's thread cannot post to a waker that is being destroyed with the window.
ViewerWindow::~ViewerWindow() { feed_->set_receiver(nullptr, {}); }

void ViewerWindow::closeEvent(QCloseEvent* event) {
  input_->finish();
  QWidget::closeEvent(event);
}

void ViewerWindow::take_picture() {
  auto taken = feed_->take();
  if (!taken) return;
  input_->show_stream(taken->stream);
  // Done for the first picture alone, so later pictures leave a size chosen by the user as it is.
  // With 1920x1080 available the limit is 1728x972: a 2560x1440 picture is scaled down to that,
  // while 1280x720 keeps its size. The status line's height is added below.
  if (!sized_) {
    // The picture at its own size where the screen has room, else scaled.
    sized_ = true;
    QSize room = taken->image.size();
    if (const QScreen* s = screen()) room = room.boundedTo(s->availableGeometry().size() * 9 / 10);
    const QSize fitted = taken->image.size().scaled(room, Qt::KeepAspectRatio);
    resize(fitted.width(), fitted.height() + status_->sizeHint().height());
  }
  view_->show_picture(taken->image);
  ++shown_;
  // The feed's count includes pictures replaced before they were taken, so the frame rate measures
  // decoding, whereas shown_ counts pictures handed to the view.
  pictures_ = taken->pictures;
  latencies_.insert(latencies_.end(), taken->latencies_ms.begin(), taken->latencies_ms.end());
  totals_ = taken->totals;
}

// Each call closes one measuring interval and starts the next, also when a keyboard change
// triggers it between timer ticks. 15 new pictures over 500 ms give 15 * 1000 / 500 = 30.0 fps; if
// the clock has not advanced, the rate shows as 0.
void ViewerWindow::update_status() {
  const std::int64_t now = QDateTime::currentMSecsSinceEpoch();
  double fps = 0;
  if (last_update_ms_ && now > *last_update_ms_) {
    fps = static_cast<double>(pictures_ - pictures_at_update_) * 1000.0 / static_cast<double>(now - *last_update_ms_);
  }
  QString text;
  if (pictures_ == 0) {
    text = tr("waiting for the first picture");
  } else {
    text = tr("%1 fps   latency %2   lost %3   repaired %4 (parity %5, resend %6)   %7x%8")
               .arg(fps, 0, 'f', 1)
               .arg(latencies_.empty() ? tr("-") : tr("%1 ms").arg(median(latencies_), 0, 'f', 0))
               .arg(totals_.frames_lost)
               .arg(totals_.repaired_by_parity + totals_.repaired_by_resend)
               .arg(totals_.repaired_by_parity)
               .arg(totals_.repaired_by_resend)
               .arg(totals_.width)
               .arg(totals_.height);
  }
  text += view_->has_keyboard() ? tr("   |   Ctrl+Alt+Esc releases the keyboard")
                                : tr("   |   click the picture to type on the host");
  status_->setText(text);
  latencies_.clear();
  pictures_at_update_ = pictures_;
  last_update_ms_ = now;
}

int run_window(int argc, char** argv, const std::string& title, std::shared_ptr<kova_view::LiveInput> input,
               std::shared_ptr<PictureFeed> feed, const std::function<int()>& session) {
  // Asked before QApplication is built, because Qt aborts the process when its platform plugin
  // cannot reach a display.
  if (const auto problem = window_display_problem(); !problem.empty()) {
    std::fprintf(stderr, "kova-viewer: %s\n", problem.c_str());
    return 2;
  }
  // The session connects while the window opens; once it is over (the host
  // ended it, or the window was closed), it ends the window's loop.
  std::mutex m;
  QApplication* shown = nullptr;  // under m; set while the loop runs
  bool over = false;              // under m
  std::atomic<int> status{1};
  std::thread running([&] {
    status = session();
    std::lock_guard lock(m);
    over = true;
    // Queued, so that quit() runs on the application's own thread rather than on this one.
    if (shown != nullptr) QMetaObject::invokeMethod(shown, [app = shown] { app->quit(); }, Qt::QueuedConnection);
  });
  {
    QApplication app(argc, argv);
    ViewerWindow window(input, feed, QString::fromStdString(title));
    window.show();
    bool ended = false;
    {
      // Reading over and publishing shown under one lock leaves no gap: either the session has
      // already ended and the loop is skipped, or its thread will find shown set and post the
      // quit.
      std::lock_guard lock(m);
      ended = over;
      if (!ended) shown = &app;
    }
    if (!ended) app.exec();
    // When the window ended the loop, the session may still be running; it is told to finish
    // first, since the join below waits until it returns.
    input->finish();
    // Joined inside this block because the thread may still use shown, which points to app.
    // Afterwards the window is destroyed before app, as Qt requires of widgets.
    running.join();
  }
  return status.load();
}

}  // namespace kova_viewer
