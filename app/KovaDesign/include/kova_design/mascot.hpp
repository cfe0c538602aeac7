// The mascot Nixo in its poses, the situation illustrations, the bobbing
// mascot view, and a drawn stand-in for a remote screen picture. All of it is
// drawn as vector shapes by the module itself.
#pragma once

#include <QtCore/QBasicTimer>
#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtGui/QPixmap>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>

#include "kova_design/tokens.hpp"

class QPainter;
class QTimer;
class QWindow;

namespace kova_design {
namespace detail {
class ServerFrames;
}

enum class Mascot { waving, connecting, waiting, happy, thinking, sad, sleeping, celebrating };

QString mascotRawValue(Mascot pose);
std::optional<Mascot> mascotFromRawValue(const QString& raw);
const QList<Mascot>& allMascots();
// The pose's description, in the design module's texts.
QString mascotLabel(Mascot pose);
double mascotBobDuration(Mascot pose);   // seconds, one way
double mascotBobAmplitude(Mascot pose);  // points
// The pose's picture ("mascot-<raw value>") drawn into `box` (aspect kept).
void paintMascot(QPainter& painter, Mascot pose, const QRectF& box);

enum class KovaIllustration { noDevices, connectionFailed, offline };

QString illustrationRawValue(KovaIllustration art);
std::optional<KovaIllustration> illustrationFromRawValue(const QString& raw);
const QList<KovaIllustration>& allIllustrations();
// Width over height of an illustration's picture.
double illustrationAspect(KovaIllustration art);
// The picture ("art-<raw value>") fitted into `box`, aspect kept.
void paintIllustration(QPainter& painter, KovaIllustration art, const QRectF& box, Appearance appearance);

// A pose at `size` × `size` on a soft accent glow, bobbing up and down
// (unless reduce motion is on) without ever changing its layout. The bob
// runs only while the view is shown, and repaints only when the picture
// reaches the next device pixel. Once what lies beneath it has stood still
// for a moment, the view keeps a copy of it and paints its frames opaque
// over that copy, so the widgets beneath do not repaint with every frame; a
// move or resize of the view or of any widget it sits in, or a change of
// palette, style or appearance, drops the copy until all is still again.
// Over a kept copy on X11 the frames are kept in the X server too, and
// copied straight onto the window while nothing of the window is drawn over
// the view: queued there a second ahead, each held back until its time,
// where the server can (see detail::ServerFrames). Anything that repaints
// the window over the view, moves it or hides it takes the queue back
// first; Qt paints the view as usual whenever it repaints that place.
class MascotView : public QWidget {
  Q_OBJECT
 public:
  MascotView(Mascot pose, double size, bool labelled, QWidget* parent = nullptr);
  ~MascotView() override;

  Mascot pose() const { return pose_; }
  bool isUp() const { return up_; }
  // The current vertical offset (negative is up) and glow opacity.
  double offset() const;
  double glowOpacity() const;
  // Whether the bob's frame timer runs, and the shortest time between two
  // of its frames in milliseconds.
  bool isAnimating() const;
  int frameInterval() const;
  // The shortest time between two frames: at most 20 a second. Only the
  // fast bounce of a celebration moves more than a device pixel a frame at
  // that rate (two or three at its quickest), which reads as a bounce still;
  // every frame is a copy the X server makes, and a faster rate would
  // cost it more than the rest of the app at idle.
  static constexpr int kShortestFrameMs = 50;
  // The frames one bob there and back takes at a device pixel ratio: one
  // for each device pixel the picture moves, at most 20 a second.
  static int framesPerBob(Mascot pose, double ratio);
  // Milliseconds from `now` (the bob's time) until the picture, showing
  // `step` device pixels of offset, next moves: at least kShortestFrameMs,
  // at most 500.
  static int nextFrameDelay(Mascot pose, double ratio, qint64 now, long step);
  // The offset in points at `phase` (0..1 over one bob there and back):
  // from the amplitude below to the amplitude above and back, easing in
  // and out each way.
  static double bobOffsetAt(Mascot pose, double phase);
  // Whether the frames are painted over a kept copy of what lies beneath.
  bool hasBackdrop() const { return !backdrop_.isNull(); }
  // Whether the last frame went straight to the window (see the class
  // comment) rather than through a repaint, and whether frames are queued
  // in the X server.
  bool lastFrameDirect() const { return lastFrameDirect_; }
  bool framesQueued() const { return scheduledUntil_ >= 0; }
  // The room in points the bob takes above and below the square: a view
  // placed by hand (not in a layout) may be made that much taller on each
  // side, the picture staying centred, so that no end of the bob is cut off.
  static int bobRoom(Mascot pose);
  // How long what lies beneath must stand still before it is copied.
  static constexpr int kBackdropSettleMs = 1500;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  void captureBackdrop();
  void dropBackdrop();
  void setUp(bool up);
  void tick();
  // The whole frame at `step` device pixels of offset, drawn once.
  const QPixmap& frameAt(int step);
  // Puts the frame at `step` straight onto the window, if it can.
  bool showDirect(int step, double ratio);
  // Where in its window the view can be drawn straight onto it (empty when
  // nowhere), its origin there, and the server's frames made ready; false
  // when it cannot.
  bool prepareDirect(double ratio, QRect* visible, QPoint* origin);
  // Queues the frames of the coming second in the X server, from `now`
  // (the bob's time) or from where the last queue ended; false when it
  // cannot.
  bool scheduleFrames(qint64 now, double ratio);
  // Takes back the queued frames and lets Qt paint again.
  void cancelSchedule();
  // Takes the queue back and lets go of the frames kept in the server (a
  // new look, a new window or no backdrop); they are made again when due.
  void dropServerFrames();
  double offsetAt(double phase) const;
  Mascot pose_;
  double size_;
  bool labelled_;
  bool up_ = false;
  double phase_ = 0;  // 0..1 over one bob there and back
  qint64 bobNow_ = 0;  // the bob's time at the last frame, in milliseconds
  long paintedStep_ = 0;  // the offset in device pixels last painted
  QBasicTimer bob_;  // one event a frame, no signal
  QElapsedTimer clock_;
  qint64 pausedAt_ = 0;  // the bob's time when the view was hidden
  // Whole frames (glow and pose) by offset in device pixels: the bob
  // repeats a handful of them, each drawn once.
  QHash<int, QPixmap> frames_;
  QRgb framesAccent_ = 0;
  bool lookChanged_ = true;  // palette, style or appearance changed since the last paint
  double framesRatio_ = 0;
  // What lies beneath the view in its window (see the class comment), the
  // widgets it was seen through, and since when nothing beneath has moved.
  QPixmap backdrop_;
  QList<QPointer<QWidget>> backdropWatched_;
  QElapsedTimer stillFor_;
  bool capturing_ = false;
  // The frames kept in the X server while there is a backdrop, and the
  // window whose exposures make the view repaint meanwhile.
  std::unique_ptr<detail::ServerFrames> serverFrames_;
  bool serverFramesTried_ = false;
  QPointer<QWindow> exposeWatched_;
  bool lastFrameDirect_ = false;
  // The bob's time up to which frames are queued in the server (-1: none),
  // and where in the window they are drawn.
  qint64 scheduledUntil_ = -1;
  QRect scheduledArea_;
  void paintFrame(QPainter& painter, double offset, double glowOpacity) const;
};

// A drawn placeholder of a remote screen: a diagonal gradient with four pale
// bars below the middle. Takes all the space it is given.
class KovaSampleRemotePicture : public QWidget {
  Q_OBJECT
 public:
  explicit KovaSampleRemotePicture(QWidget* parent = nullptr);
  QSize sizeHint() const override { return QSize(400, 200); }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

void paintSampleRemotePicture(QPainter& painter, const QRectF& rect);

}  // namespace kova_design
