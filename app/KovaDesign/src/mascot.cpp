#include "kova_design/mascot.hpp"

#include <QtCore/QEvent>
#include <QtCore/QTimerEvent>
#include <QtGui/QWindow>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QRadialGradient>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "drawing.hpp"
#include "kova_design/resource_bundle.hpp"
#include "server_frames.hpp"

namespace kova_design {
namespace {

struct PoseInfo {
  Mascot pose;
  const char* raw;
  const char* label;
  double duration;
  double amplitude;
};

constexpr PoseInfo kPoses[] = {
    {Mascot::waving, "waving", QT_TRANSLATE_NOOP("KovaDesign", "Nixo waving hello"), 1.2, 3},
    {Mascot::connecting, "connecting", QT_TRANSLATE_NOOP("KovaDesign", "Nixo connecting"), 0.8, 4},
    {Mascot::waiting, "waiting", QT_TRANSLATE_NOOP("KovaDesign", "Nixo waiting"), 0.8, 4},
    {Mascot::happy, "happy", QT_TRANSLATE_NOOP("KovaDesign", "Nixo smiling"), 1.2, 3},
    {Mascot::thinking, "thinking", QT_TRANSLATE_NOOP("KovaDesign", "Nixo thinking"), 1.2, 3},
    {Mascot::sad, "sad", QT_TRANSLATE_NOOP("KovaDesign", "Nixo looking sorry"), 1.2, 3},
    {Mascot::sleeping, "sleeping", QT_TRANSLATE_NOOP("KovaDesign", "Nixo sleeping"), 1.6, 2},
    {Mascot::celebrating, "celebrating", QT_TRANSLATE_NOOP("KovaDesign", "Nixo celebrating"), 0.45, 6},
};

const PoseInfo& info(Mascot pose) { return kPoses[static_cast<int>(pose)]; }

struct ArtInfo {
  KovaIllustration art;
  const char* raw;
};
constexpr ArtInfo kArts[] = {
    {KovaIllustration::noDevices, "empty-devices"},
    {KovaIllustration::connectionFailed, "connection-failed"},
    {KovaIllustration::offline, "offline"},
};

const QColor kIris(91, 75, 240);
const QColor kIrisLight(167, 157, 255);
const QColor kFaceDark(36, 31, 76);
const QColor kShell(248, 247, 255);
const QColor kShellShade(226, 222, 255);
const QColor kOutline(120, 108, 226);

QPen roundPen(const QColor& color, double width) {
  QPen pen(color, width);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

void drawArm(QPainter& p, QPointF from, QPointF to) {
  p.setPen(roundPen(kOutline, 5.5));
  p.drawLine(from, to);
  p.setPen(roundPen(kShellShade, 3.5));
  p.drawLine(from, to);
}

// Nixo on a 100 × 100 grid: an antenna with a glowing tip, a rounded head
// with a dark face screen, a small body and two arms.
void drawNixo(QPainter& p, Mascot pose) {
  using detail::capsule;
  using detail::roundedRect;
  const bool sleeping = pose == Mascot::sleeping;

  // Arms behind the body.
  switch (pose) {
    case Mascot::waving:
      drawArm(p, QPointF(34, 78), QPointF(24, 86));
      drawArm(p, QPointF(66, 76), QPointF(82, 58));
      break;
    case Mascot::celebrating:
      drawArm(p, QPointF(34, 76), QPointF(18, 58));
      drawArm(p, QPointF(66, 76), QPointF(82, 58));
      break;
    case Mascot::thinking:
      drawArm(p, QPointF(34, 78), QPointF(24, 86));
      drawArm(p, QPointF(66, 78), QPointF(60, 66));
      break;
    default:
      drawArm(p, QPointF(34, 78), QPointF(25, 88));
      drawArm(p, QPointF(66, 78), QPointF(75, 88));
      break;
  }

  // Body.
  QLinearGradient bodyFill(0, 70, 0, 94);
  bodyFill.setColorAt(0, kShell);
  bodyFill.setColorAt(1, kShellShade);
  p.setPen(QPen(kOutline, 1.2));
  p.setBrush(bodyFill);
  p.drawPath(roundedRect(QRectF(33, 69, 34, 24), 10));
  p.setPen(Qt::NoPen);
  p.setBrush(kIrisLight);
  p.drawEllipse(QPointF(50, 81), 3.2, 3.2);

  // Antenna.
  p.setBrush(kOutline);
  p.drawPath(capsule(QRectF(48.5, 13, 3, 14)));
  const QColor tip = sleeping ? kIrisLight.darker(130) : kIrisLight;
  QRadialGradient glow(QPointF(50, 12), 10);
  QColor halo = tip;
  halo.setAlphaF(sleeping ? 0.2 : 0.55);
  glow.setColorAt(0, halo);
  glow.setColorAt(1, Qt::transparent);
  p.setBrush(glow);
  p.drawEllipse(QPointF(50, 12), 10, 10);
  p.setBrush(tip);
  p.drawEllipse(QPointF(50, 12), 5, 5);

  // Head and face screen.
  QLinearGradient headFill(0, 26, 0, 72);
  headFill.setColorAt(0, kShell);
  headFill.setColorAt(1, kShellShade);
  p.setPen(QPen(kOutline, 1.2));
  p.setBrush(headFill);
  p.drawPath(roundedRect(QRectF(20, 26, 60, 44), 17));
  p.setPen(Qt::NoPen);
  p.setBrush(kFaceDark);
  p.drawPath(roundedRect(QRectF(28, 34, 44, 28), 11));

  // Eyes and mouth by pose.
  const QColor eye(186, 178, 255);
  p.setBrush(eye);
  switch (pose) {
    case Mascot::happy:
    case Mascot::waving:
    case Mascot::celebrating:
      p.setBrush(Qt::NoBrush);
      p.setPen(roundPen(eye, 2.6));
      p.drawArc(QRectF(37, 41, 9, 8), 20 * 16, 140 * 16);
      p.drawArc(QRectF(54, 41, 9, 8), 20 * 16, 140 * 16);
      p.drawArc(QRectF(44, 48, 12, 8), 200 * 16, 140 * 16);
      break;
    case Mascot::sad:
      p.drawPath(capsule(QRectF(39, 44, 5, 9)));
      p.drawPath(capsule(QRectF(56, 44, 5, 9)));
      p.setPen(roundPen(eye, 2.2));
      p.setBrush(Qt::NoBrush);
      p.drawLine(QPointF(37, 41), QPointF(44, 39));
      p.drawLine(QPointF(63, 41), QPointF(56, 39));
      p.drawArc(QRectF(45, 55, 10, 6), 20 * 16, 140 * 16);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(120, 190, 255));
      p.drawEllipse(QRectF(36, 55, 3.5, 5));
      break;
    case Mascot::sleeping:
      p.setBrush(Qt::NoBrush);
      p.setPen(roundPen(eye, 2.4));
      p.drawArc(QRectF(37, 44, 9, 6), 200 * 16, 140 * 16);
      p.drawArc(QRectF(54, 44, 9, 6), 200 * 16, 140 * 16);
      p.setPen(roundPen(kOutline, 2));
      p.drawPolyline(QPolygonF({QPointF(80, 20), QPointF(87, 20), QPointF(80, 27), QPointF(87, 27)}));
      p.drawPolyline(QPolygonF({QPointF(89, 8), QPointF(94, 8), QPointF(89, 13), QPointF(94, 13)}));
      break;
    case Mascot::thinking:
      p.drawPath(capsule(QRectF(41, 40, 5, 10)));
      p.drawPath(capsule(QRectF(57, 40, 5, 10)));
      p.setPen(roundPen(eye, 2));
      p.drawLine(QPointF(45, 56), QPointF(55, 55));
      p.setPen(Qt::NoPen);
      p.setBrush(kIrisLight);
      p.drawEllipse(QPointF(84, 30), 2.5, 2.5);
      p.drawEllipse(QPointF(89, 21), 3.5, 3.5);
      p.drawEllipse(QPointF(93, 10), 5, 5);
      break;
    case Mascot::connecting:
    case Mascot::waiting:
    default:
      p.drawPath(capsule(QRectF(39, 41, 5.5, 11)));
      p.drawPath(capsule(QRectF(55.5, 41, 5.5, 11)));
      p.setPen(roundPen(eye, 2));
      p.drawLine(QPointF(46, 56.5), QPointF(54, 56.5));
      break;
  }
  p.setPen(Qt::NoPen);

  // Props.
  if (pose == Mascot::connecting) {
    p.setBrush(Qt::NoBrush);
    p.setPen(roundPen(kIris, 2.2));
    // Two waves round the antenna's tip, inside the picture's square.
    p.drawArc(QRectF(43, 5, 14, 14), 30 * 16, 120 * 16);
    p.drawArc(QRectF(40, 2, 20, 20), 40 * 16, 100 * 16);
  } else if (pose == Mascot::waiting) {
    p.setPen(QPen(kOutline, 1.6));
    p.setBrush(kShell);
    p.drawEllipse(QPointF(84, 78), 9, 9);
    p.setPen(roundPen(kIris, 1.8));
    p.drawLine(QPointF(84, 78), QPointF(84, 72));
    p.drawLine(QPointF(84, 78), QPointF(88, 80));
  } else if (pose == Mascot::celebrating) {
    const QColor confetti[] = {QColor(255, 184, 0), QColor(255, 92, 120), QColor(54, 196, 116), kIris};
    const QPointF at[] = {QPointF(12, 30), QPointF(88, 32), QPointF(20, 12), QPointF(80, 10), QPointF(8, 48),
                          QPointF(93, 48), QPointF(30, 6), QPointF(68, 5)};
    for (int i = 0; i < 8; ++i) {
      p.save();
      p.translate(at[i]);
      p.rotate(i * 37);
      p.setPen(Qt::NoPen);
      p.setBrush(confetti[i % 4]);
      p.drawRect(QRectF(-2.5, -1.2, 5, 2.4));
      p.restore();
    }
  }
}

QRectF fitted(const QRectF& box, double aspect) {
  double w = box.width();
  double h = w / aspect;
  if (h > box.height()) {
    h = box.height();
    w = h * aspect;
  }
  return QRectF(box.center().x() - w / 2, box.center().y() - h / 2, w, h);
}

void drawMonitor(QPainter& p, const QRectF& screen, const QColor& frame, const QColor& fill) {
  p.setPen(QPen(frame, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(fill);
  p.drawPath(detail::roundedRect(screen, 6));
  const double cx = screen.center().x();
  p.drawLine(QPointF(cx, screen.bottom()), QPointF(cx, screen.bottom() + 12));
  p.drawLine(QPointF(cx - 16, screen.bottom() + 12), QPointF(cx + 16, screen.bottom() + 12));
}

// The bob's offset in whole device pixels for each millisecond of one bob
// there and back, worked out once per pose and pixel ratio: a frame then
// finds when the picture next moves without evaluating the easing curve
// hundreds of times.
struct BobSteps {
  qint64 period = 1;  // milliseconds
  std::vector<qint16> steps;
  long at(qint64 ms) const { return steps[static_cast<std::size_t>(ms % period)]; }
};

const BobSteps& bobSteps(Mascot pose, double ratio) {
  // Widgets live on the main thread, and so does this cache.
  static std::map<std::pair<int, double>, BobSteps> cache;
  auto [it, added] = cache.try_emplace({static_cast<int>(pose), ratio});
  if (added) {
    BobSteps& bob = it->second;
    bob.period = std::max<qint64>(1, std::llround(2000 * mascotBobDuration(pose)));
    bob.steps.resize(static_cast<std::size_t>(bob.period));
    for (qint64 t = 0; t < bob.period; ++t)
      bob.steps[static_cast<std::size_t>(t)] =
          static_cast<qint16>(std::lround(MascotView::bobOffsetAt(pose, double(t) / double(bob.period)) * ratio));
  }
  return it->second;
}

// How far ahead frames are queued in the X server, and how long before the
// queue runs out more are queued.
constexpr qint64 kQueueAheadMs = 1000;
constexpr qint64 kQueueLeadMs = 150;

// Each frame is due at a computed time: a coarse timer firing early would
// only find the picture where it was.
void startFrameTimer(QBasicTimer& timer, int ms, QObject* receiver) { timer.start(ms, Qt::PreciseTimer, receiver); }

// An event after which the view's place or look, or that of a widget it
// sits in, may differ from when the backdrop was kept.
bool movesOrRestyles(QEvent::Type type) {
  switch (type) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::ParentChange:
    case QEvent::PaletteChange:
    case QEvent::StyleChange:
      return true;
    default:
      return false;
  }
}

}  // namespace

QString mascotRawValue(Mascot pose) { return QString::fromLatin1(info(pose).raw); }

std::optional<Mascot> mascotFromRawValue(const QString& raw) {
  for (const PoseInfo& p : kPoses)
    if (raw == QLatin1String(p.raw)) return p.pose;
  return std::nullopt;
}

const QList<Mascot>& allMascots() {
  static const QList<Mascot> all = {Mascot::waving, Mascot::connecting, Mascot::waiting, Mascot::happy,
                                    Mascot::thinking, Mascot::sad, Mascot::sleeping, Mascot::celebrating};
  return all;
}

QString mascotLabel(Mascot pose) { return designText(info(pose).label); }
double mascotBobDuration(Mascot pose) { return info(pose).duration; }
double mascotBobAmplitude(Mascot pose) { return info(pose).amplitude; }

void paintMascot(QPainter& painter, Mascot pose, const QRectF& box) {
  const QRectF area = fitted(box, 1.0);
  if (area.width() <= 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(area.topLeft());
  painter.scale(area.width() / 100.0, area.height() / 100.0);
  drawNixo(painter, pose);
  painter.restore();
}

QString illustrationRawValue(KovaIllustration art) { return QString::fromLatin1(kArts[static_cast<int>(art)].raw); }

std::optional<KovaIllustration> illustrationFromRawValue(const QString& raw) {
  for (const ArtInfo& a : kArts)
    if (raw == QLatin1String(a.raw)) return a.art;
  return std::nullopt;
}

const QList<KovaIllustration>& allIllustrations() {
  static const QList<KovaIllustration> all = {KovaIllustration::noDevices, KovaIllustration::connectionFailed,
                                              KovaIllustration::offline};
  return all;
}

double illustrationAspect(KovaIllustration) { return 1.6; }

void paintIllustration(QPainter& painter, KovaIllustration art, const QRectF& box, Appearance appearance) {
  const QRectF area = fitted(box, illustrationAspect(art));
  if (area.width() <= 0) return;
  const bool dark = appearance == Appearance::dark;
  const QColor frame = dark ? QColor(150, 140, 240) : kOutline;
  const QColor screen = dark ? QColor(42, 38, 82) : QColor(236, 234, 255);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(area.topLeft());
  painter.scale(area.width() / 160.0, area.height() / 100.0);
  // A soft floor under every picture.
  painter.setPen(Qt::NoPen);
  QColor floor = frame;
  floor.setAlphaF(0.12);
  painter.setBrush(floor);
  painter.drawEllipse(QRectF(20, 84, 120, 12));
  switch (art) {
    case KovaIllustration::noDevices: {
      QPen dashed(frame, 2.5, Qt::DashLine, Qt::RoundCap);
      painter.setPen(dashed);
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(detail::roundedRect(QRectF(40, 14, 80, 52), 8));
      painter.setPen(QPen(frame, 4, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(QPointF(80, 30), QPointF(80, 50));
      painter.drawLine(QPointF(70, 40), QPointF(90, 40));
      painter.setPen(QPen(frame, 2.5, Qt::DashLine, Qt::RoundCap));
      painter.drawLine(QPointF(64, 80), QPointF(96, 80));
      break;
    }
    case KovaIllustration::connectionFailed: {
      drawMonitor(painter, QRectF(10, 26, 50, 36), frame, screen);
      drawMonitor(painter, QRectF(100, 26, 50, 36), frame, screen);
      painter.setPen(QPen(frame, 3, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(QPointF(64, 44), QPointF(74, 44));
      painter.drawLine(QPointF(86, 44), QPointF(96, 44));
      painter.setPen(QPen(QColor(220, 53, 64), 3.5, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(QPointF(76, 36), QPointF(84, 52));
      painter.drawLine(QPointF(84, 36), QPointF(76, 52));
      break;
    }
    case KovaIllustration::offline: {
      QPainterPath cloud;
      cloud.setFillRule(Qt::WindingFill);
      cloud.addEllipse(QRectF(40, 34, 36, 32));
      cloud.addEllipse(QRectF(60, 20, 42, 42));
      cloud.addEllipse(QRectF(88, 36, 32, 30));
      cloud.addRoundedRect(QRectF(52, 46, 60, 22), 11, 11);
      painter.setPen(QPen(frame, 3));
      painter.setBrush(screen);
      painter.drawPath(cloud.simplified());
      painter.setPen(QPen(frame, 4, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(QPointF(56, 16), QPointF(108, 76));
      break;
    }
  }
  painter.restore();
}

MascotView::MascotView(Mascot pose, double size, bool labelled, QWidget* parent)
    : QWidget(parent), pose_(pose), size_(size), labelled_(labelled) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFixedSize(sizeHint());
  if (labelled_) setAccessibleName(mascotLabel(pose_));
}

MascotView::~MascotView() = default;

QSize MascotView::sizeHint() const {
  const int s = static_cast<int>(std::ceil(size_));
  return QSize(s, s);
}

double MascotView::offset() const {
  if (environment(this).reduceMotion) return 0;
  if (!up_) return mascotBobAmplitude(pose_);
  return offsetAt(phase_);
}

double MascotView::offsetAt(double phase) const { return bobOffsetAt(pose_, phase); }

double MascotView::bobOffsetAt(Mascot pose, double phase) {
  static const QEasingCurve curve = KovaAnimation::easeInOut(1).curve;
  const double amplitude = mascotBobAmplitude(pose);
  // There and back with an ease-in-out each way, from below to above.
  const double half = phase < 0.5 ? phase * 2 : 2 - phase * 2;
  return amplitude - 2 * amplitude * curve.valueForProgress(half);
}

double MascotView::glowOpacity() const {
  if (!up_) return 0.1;
  const double amplitude = mascotBobAmplitude(pose_);
  return 0.1 + 0.06 * (amplitude - offset()) / (2 * amplitude);
}

bool MascotView::isAnimating() const { return bob_.isActive(); }

int MascotView::bobRoom(Mascot pose) { return static_cast<int>(std::ceil(mascotBobAmplitude(pose))); }

int MascotView::frameInterval() const { return kShortestFrameMs; }

int MascotView::nextFrameDelay(Mascot pose, double ratio, qint64 now, long step) {
  // The bob eases in and out: near its turns the picture stands still for a
  // good part of a second. Sleep until the offset reaches the next device
  // pixel rather than waking at a fixed rate to find it has not moved.
  const BobSteps& bob = bobSteps(pose, ratio);
  constexpr int kLongest = 500;
  for (int wait = kShortestFrameMs; wait < kLongest; ++wait)
    if (bob.at(now + wait) != step) return wait;
  return kLongest;
}

int MascotView::framesPerBob(Mascot pose, double ratio) {
  const BobSteps& bob = bobSteps(pose, ratio);
  int frames = 0;
  for (qint64 t = 0; t < bob.period; ++frames) t += nextFrameDelay(pose, ratio, t, bob.at(t));
  return frames;
}

void MascotView::setUp(bool up) {
  up_ = up;
  if (up_ && isVisible()) {
    if (!bob_.isActive()) {
      // Resume where the bob was, so showing again does not jump.
      clock_.start();
      startFrameTimer(bob_, 0, this);
    }
  } else {
    cancelSchedule();
    bob_.stop();
    if (!up_) {
      phase_ = 0;
      pausedAt_ = 0;
      bobNow_ = 0;
    }
  }
  update();
}

void MascotView::tick() {
  const double period = 2000 * mascotBobDuration(pose_);
  const qint64 now = pausedAt_ + clock_.elapsed();
  phase_ = std::fmod(double(now) / period, 1.0);
  bobNow_ = now;
  // A window that is not on screen (minimised, on another desktop) needs no
  // frames; look again now and then.
  const QWindow* handle = window()->windowHandle();
  if (handle != nullptr && !handle->isExposed()) {
    cancelSchedule();
    startFrameTimer(bob_, 250, this);
    return;
  }
  if (backdrop_.isNull() && stillFor_.isValid() && stillFor_.elapsed() >= kBackdropSettleMs) captureBackdrop();
  const double ratio = devicePixelRatioF();
  if (scheduleFrames(now, ratio)) return;
  const long step = bobSteps(pose_, ratio).at(now);
  // Show a frame only for a whole device pixel, and at once: the frame is
  // due now, and a posted update would only cost another turn of the loop.
  if (step != paintedStep_) {
    lastFrameDirect_ = showDirect(static_cast<int>(step), ratio);
    if (!lastFrameDirect_) repaint();
  }
  startFrameTimer(bob_, nextFrameDelay(pose_, ratio, now, step), this);
}

void MascotView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // What is beneath may have changed while the view was away.
  dropBackdrop();
  if (!environment(this).reduceMotion) setUp(true);
}

void MascotView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  cancelSchedule();
  if (bob_.isActive()) {
    pausedAt_ += clock_.elapsed();
    bob_.stop();
  }
}

bool MascotView::event(QEvent* event) {
  if (movesOrRestyles(event->type())) {
    lookChanged_ = true;
    dropBackdrop();
  } else if (event->type() == environmentChangeEvent()) {
    lookChanged_ = true;
    dropBackdrop();
    setUp(!environment(this).reduceMotion && isVisible());
  }
  return QWidget::event(event);
}

void MascotView::timerEvent(QTimerEvent* event) {
  // The frame restarts the timer for the next one.
  if (event->timerId() != bob_.timerId()) return QWidget::timerEvent(event);
  tick();
}

bool MascotView::eventFilter(QObject* watched, QEvent* event) {
  // Qt answers an exposure by showing what it last painted, which may be an
  // older frame than the one copied onto the window since.
  if (watched == exposeWatched_ && event->type() == QEvent::Expose) update();
  // The window is about to repaint: if it might paint over the view, the
  // queued frames must not be drawn over what it paints.
  if (event->type() == QEvent::UpdateRequest && scheduledUntil_ >= 0) {
    QRect visible;
    QPoint origin;
    if (!prepareDirect(devicePixelRatioF(), &visible, &origin) || visible != scheduledArea_) cancelSchedule();
  }
  // A widget the view sits in moved, resized or changed its look: what lies
  // beneath the view is no longer the kept copy.
  if (movesOrRestyles(event->type())) dropBackdrop();
  return QWidget::eventFilter(watched, event);
}

void MascotView::captureBackdrop() {
  QWidget* top = window();
  // A see-through window shows what is behind it, which the view cannot
  // keep a copy of.
  if (top->testAttribute(Qt::WA_TranslucentBackground)) return;
  const double ratio = devicePixelRatioF();
  QPixmap backdrop(size() * ratio);
  backdrop.setDevicePixelRatio(ratio);
  // The window draws what is at the view's place; the view itself draws
  // nothing meanwhile.
  capturing_ = true;
  top->render(&backdrop, QPoint(), QRegion(QRect(mapTo(top, QPoint(0, 0)), size())),
              QWidget::DrawWindowBackground | QWidget::DrawChildren);
  capturing_ = false;
  for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
    w->installEventFilter(this);
    backdropWatched_.append(w);
    if (w == top) break;
  }
  backdrop_ = backdrop;
  frames_.clear();
  dropServerFrames();
  setAttribute(Qt::WA_OpaquePaintEvent, true);
  update();
}

void MascotView::dropBackdrop() {
  stillFor_.start();
  if (backdrop_.isNull()) return;
  for (const auto& w : std::as_const(backdropWatched_))
    if (w) w->removeEventFilter(this);
  backdropWatched_.clear();
  backdrop_ = QPixmap();
  frames_.clear();
  dropServerFrames();
  if (exposeWatched_) exposeWatched_->removeEventFilter(this);
  exposeWatched_ = nullptr;
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  // The widgets beneath paint this place again.
  update();
}

void MascotView::paintFrame(QPainter& painter, double offset, double glowOpacity) const {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF frame((width() - size_) / 2, (height() - size_) / 2, size_, size_);
  painter.translate(0, offset);
  // The glow: an accent disc scaled to 0.7, moved down by 0.12 of the size,
  // blurred by 0.18 of the size (a radial fade stands in for the blur).
  const double radius = size_ * 0.7 / 2;
  const QPointF centre = frame.center() + QPointF(0, size_ * 0.12);
  // The fade ends inside the frame, so the layout's square never shows.
  const double blur =
      std::max(0.5, std::min(size_ * 0.18, frame.bottom() - centre.y() - radius - mascotBobAmplitude(pose_)));
  QColor accent = Color::kovaAccent.resolve(this);
  QRadialGradient glow(centre, radius + blur);
  accent.setAlphaF(glowOpacity);
  glow.setColorAt(0, accent);
  glow.setColorAt(radius / (radius + blur) * 0.6, accent);
  QColor clear = accent;
  clear.setAlphaF(0);
  glow.setColorAt(1, clear);
  painter.setPen(Qt::NoPen);
  painter.setBrush(glow);
  painter.drawEllipse(centre, radius + blur, radius + blur);
  paintMascot(painter, pose_, frame);
}

const QPixmap& MascotView::frameAt(int step) {
  const double ratio = devicePixelRatioF();
  // The accent is looked up again only when the look may have changed.
  bool stale = false;
  if (lookChanged_ || frames_.isEmpty()) {
    const QRgb accent = Color::kovaAccent.resolve(this).rgba();
    stale = accent != framesAccent_;
    framesAccent_ = accent;
    lookChanged_ = false;
  }
  if (ratio != framesRatio_ || (!frames_.isEmpty() && frames_.begin()->deviceIndependentSize() != QSizeF(size()))) {
    stale = true;
    framesRatio_ = ratio;
  }
  if (stale) {
    frames_.clear();
    dropServerFrames();
  }
  // The glow brightens with the bob only while up.
  const int key = step * 2 + (up_ ? 1 : 0);
  auto found = frames_.constFind(key);
  if (found == frames_.constEnd()) {
    // Over the backdrop a frame is opaque and is copied rather than blended.
    QPixmap frame(size() * ratio);
    frame.setDevicePixelRatio(ratio);
    if (backdrop_.isNull()) frame.fill(Qt::transparent);
    QPainter p(&frame);
    if (!backdrop_.isNull()) p.drawPixmap(0, 0, backdrop_);
    const double amplitude = mascotBobAmplitude(pose_);
    const double glow = up_ ? 0.1 + 0.06 * (amplitude - step / ratio) / (2 * amplitude) : 0.1;
    paintFrame(p, step / ratio, glow);
    p.end();
    found = frames_.insert(key, frame);
  }
  return *found;
}

bool MascotView::prepareDirect(double ratio, QRect* visible, QPoint* origin) {
  if (backdrop_.isNull()) return false;
  // At a fractional ratio Qt rounds where it paints the view; leave it to Qt.
  if (ratio != std::round(ratio)) return false;
  // The part of the view its ancestors show, in the window's coordinates. A
  // widget above the view there (a later sibling of the view or of a widget
  // it sits in) would be painted over by the copy: Qt paints then. Worked
  // out from the view's place in its parent, one ancestor at a time.
  QRect area(QPoint(0, 0), size());  // in the coordinates of `w`'s parent, below
  QPoint at(0, 0);
  const QWidget* w = this;
  for (; !w->isWindow(); w = w->parentWidget()) {
    const QWidget* parent = w->parentWidget();
    area.translate(w->pos());
    at += w->pos();
    area &= QRect(QPoint(0, 0), parent->size());
    const QObjectList& siblings = parent->children();
    for (qsizetype i = siblings.indexOf(const_cast<QWidget*>(w)) + 1; i < siblings.size(); ++i) {
      if (!siblings[i]->isWidgetType()) continue;
      const auto* above = static_cast<const QWidget*>(siblings[i]);
      if (!above->isWindow() && above->isVisible() && above->geometry().intersects(area)) return false;
    }
  }
  QWindow* handle = w->windowHandle();
  if (handle == nullptr) return false;
  if (serverFrames_ && serverFrames_->window() != handle->winId()) {
    dropServerFrames();
  }
  if (!serverFrames_) {
    if (serverFramesTried_) return false;
    serverFramesTried_ = true;
    serverFrames_ = detail::ServerFrames::forWindow(handle);
    if (!serverFrames_) return false;
  }
  if (exposeWatched_ != handle) {
    if (exposeWatched_) exposeWatched_->removeEventFilter(this);
    handle->installEventFilter(this);
    exposeWatched_ = handle;
  }
  *visible = area;
  *origin = at;
  return true;
}

bool MascotView::showDirect(int step, double ratio) {
  frameAt(step);  // first: a new look drops the server's frames
  QRect visible;
  QPoint origin;
  if (!prepareDirect(ratio, &visible, &origin)) return false;
  if (!visible.isEmpty()) {
    const int scale = static_cast<int>(ratio);
    const int key = step * 2 + 1;
    if (!serverFrames_->has(key)) serverFrames_->add(key, frameAt(step).toImage());
    serverFrames_->show(key, QRect((visible.topLeft() - origin) * scale, visible.size() * scale),
                        visible.topLeft() * scale);
  }
  paintedStep_ = step;
  return true;
}

bool MascotView::scheduleFrames(qint64 now, double ratio) {
  const BobSteps& bob = bobSteps(pose_, ratio);
  frameAt(static_cast<int>(bob.at(now)));  // first: a new look drops the server's frames
  QRect visible;
  QPoint origin;
  if (!prepareDirect(ratio, &visible, &origin) || !serverFrames_->canSchedule()) {
    cancelSchedule();
    return false;
  }
  if (scheduledUntil_ >= 0 && visible != scheduledArea_) cancelSchedule();
  const int scale = static_cast<int>(ratio);
  const QRect source((visible.topLeft() - origin) * scale, visible.size() * scale);
  const QPoint target = visible.topLeft() * scale;
  const auto put = [&](long step) -> int {
    const int key = static_cast<int>(step) * 2 + 1;
    if (!serverFrames_->has(key)) serverFrames_->add(key, frameAt(static_cast<int>(step)).toImage());
    return key;
  };
  qint64 t = scheduledUntil_;
  if (t < 0) {
    // Starting: the frame due now goes up at once.
    const long step = bob.at(now);
    if (!visible.isEmpty()) serverFrames_->show(put(step), source, target);
    paintedStep_ = step;
    t = now + nextFrameDelay(pose_, ratio, now, step);
  }
  // The monotonic clock at the bob's time 0.
  const qint64 base = clock_.msecsSinceReference() - pausedAt_;
  const qint64 end = now + kQueueAheadMs;
  for (; t < end; t += nextFrameDelay(pose_, ratio, t, bob.at(t)))
    if (!visible.isEmpty()) serverFrames_->showAt(base + t, put(bob.at(t)), source, target);
  serverFrames_->send();
  scheduledUntil_ = t;
  scheduledArea_ = visible;
  lastFrameDirect_ = true;
  // Wake to queue more a little before the queue runs out.
  startFrameTimer(bob_, static_cast<int>(std::max<qint64>(0, t - now - kQueueLeadMs)), this);
  return true;
}

void MascotView::dropServerFrames() {
  cancelSchedule();
  serverFrames_.reset();
  serverFramesTried_ = false;
}

void MascotView::cancelSchedule() {
  if (scheduledUntil_ < 0) return;
  scheduledUntil_ = -1;
  if (serverFrames_) serverFrames_->cancel();
  // Qt paints the frame due now, and frames go on one by one until queued
  // again.
  update();
  if (bob_.isActive()) startFrameTimer(bob_, 0, this);
}

void MascotView::paintEvent(QPaintEvent*) {
  if (capturing_) return;
  QPainter painter(this);
  // Queued frames go up by the server's clock: paint the one due now.
  if (up_ && scheduledUntil_ >= 0) bobNow_ = pausedAt_ + clock_.elapsed();
  // While up the bob's own table gives the step (up implies motion is on).
  const int step = up_ ? static_cast<int>(bobSteps(pose_, devicePixelRatioF()).at(bobNow_))
                       : static_cast<int>(std::lround(offset() * devicePixelRatioF()));
  const QPixmap& frame = frameAt(step);
  if (!backdrop_.isNull()) painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.drawPixmap(0, 0, frame);
  paintedStep_ = step;
}

KovaSampleRemotePicture::KovaSampleRemotePicture(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void KovaSampleRemotePicture::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintSampleRemotePicture(painter, QRectF(rect()));
}

void paintSampleRemotePicture(QPainter& painter, const QRectF& rect) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
  gradient.setColorAt(0, QColor(31, 78, 140));
  gradient.setColorAt(0.5, QColor(111, 167, 216));
  gradient.setColorAt(1, QColor(232, 199, 160));
  painter.fillRect(rect, gradient);
  // Four bars, 70 wide and 46, 52, 58, 64 tall, 8 apart, centred and moved down 38.
  const double total = 4 * 70 + 3 * 8;
  double x = rect.center().x() - total / 2;
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(255, 255, 255, 191));
  for (int i = 0; i < 4; ++i) {
    const double h = 46 + 6 * i;
    painter.drawPath(detail::roundedRect(QRectF(x, rect.center().y() + 38 - h / 2, 70, h), 6));
    x += 78;
  }
  painter.restore();
}

}  // namespace kova_design
