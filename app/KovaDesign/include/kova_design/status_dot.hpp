// The connection state of a device or session: the four states with their
// labels and colours, the small drawn dot (the connecting arc spins), and
// the labelled dot in a capsule.
#pragma once

#include <QtCore/QList>
#include <QtCore/QElapsedTimer>
#include <QtWidgets/QWidget>

#include <optional>

#include "kova_design/tokens.hpp"

class QTimer;

namespace kova_design {

enum class KovaStatus { online, offline, connecting, connected };

QString statusRawValue(KovaStatus status);
// Exact, case-sensitive match of the four raw values.
std::optional<KovaStatus> statusFromRawValue(const QString& raw);
const QList<KovaStatus>& allStatuses();
QString statusLabel(KovaStatus status);
ColorToken statusColor(KovaStatus status);

// Line widths of a dot of diameter `size`: rings, track and arc, and the
// connected ring.
double statusLineWidth(double size);
double statusConnectedRingWidth(double size);

class StatusDot : public QWidget {
  Q_OBJECT
 public:
  StatusDot(KovaStatus status, bool showsLabel, QWidget* parent = nullptr);

  KovaStatus status() const { return status_; }
  void setStatus(KovaStatus status);
  bool isSpinning() const { return spinning_; }
  double rotation() const { return rotation_; }
  // The spin's frame interval in milliseconds: a frame per pixel of travel
  // at the arc's rim, at most about 12 a second.
  int frameInterval() const;
  double dotSize() const { return size_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void updateSpin();
  KovaStatus status_;
  bool showsLabel_;
  double size_ = 8;
  bool spinning_ = false;
  double rotation_ = 0;
  QTimer* spin_;
  QElapsedTimer spinClock_;
};

// A labelled dot in a bordered capsule; without a status it is hidden and
// takes no space.
class KovaStatusBadge : public QWidget {
  Q_OBJECT
 public:
  explicit KovaStatusBadge(std::optional<KovaStatus> status, QWidget* parent = nullptr);

  void setStatus(std::optional<KovaStatus> status);
  StatusDot* dot() const { return dot_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  StatusDot* dot_;
  bool hiddenForNoStatus_ = false;
};

}  // namespace kova_design
