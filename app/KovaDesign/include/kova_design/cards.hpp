// The card surface and what is built on it: the icon badge, the action card
// (badge, title, subtitle and a caller's control, which moves under the
// texts when the width runs out), the accent ring drawn just outside a view,
// and the shared layout constants.
#pragma once

#include <QtWidgets/QWidget>

#include <optional>

#include "kova_design/tokens.hpp"

class QBoxLayout;
class QSpacerItem;

namespace kova_design {

class KovaText;

struct KovaMetrics {
  static constexpr double cardRadius = 16;
  static constexpr double cardBorder = 1;
  static constexpr double cardBorderIncreasedContrast = 2;
  static constexpr double iconBadgeSize = 40;
  static constexpr double sidebarIdealWidth = 224;
  static constexpr double emphasisScale = 1.6;
  static constexpr double statusDotSize = 8;
  static constexpr double compactGap = 8;
  static constexpr double homeMaxContentWidth = 1440;
  static constexpr double tileMinimumWidth = 160;
  static constexpr double rowHeight = 44;
  static constexpr double accentRing = 3;
  static constexpr double accentRingEmphasized = 4;
};

// The card surface behind a content: the surface colour with a border drawn
// inside the edge (the stroke colour at 1, or the border colour at 2 with
// increased contrast). No padding, shadow or clipping.
class KovaCard : public QWidget {
  Q_OBJECT
 public:
  explicit KovaCard(double radius = KovaMetrics::cardRadius, QWidget* parent = nullptr);

  double radius() const { return radius_; }
  // The border in the current environment: its colour and width.
  ColorToken borderColor() const;
  double borderWidth() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double radius_;
};

// kovaCard(radius:): `content` on a card of its own size.
KovaCard* kovaCard(QWidget* content, double radius = KovaMetrics::cardRadius, QWidget* parent = nullptr);

// A symbol in the on-accent colour on a disc of `tint`, 40 across.
class KovaIconBadge : public QWidget {
  Q_OBJECT
 public:
  KovaIconBadge(const QString& symbol, ColorToken tint, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString symbol_;
  ColorToken tint_;
  double size_ = KovaMetrics::iconBadgeSize;
};

class KovaActionCard : public KovaCard {
  Q_OBJECT
 public:
  // `action` (may be null) becomes the card's trailing control.
  KovaActionCard(const QString& symbol, ColorToken tint, const QString& title,
                 std::optional<QString> subtitle = std::nullopt, QWidget* action = nullptr,
                 QWidget* parent = nullptr);

  // At the accessibility text sizes the badge is left out.
  void setAccessibilityTextSize(bool on);
  bool isNarrow() const { return narrow_; }
  QSize minimumSizeHint() const override;
  KovaIconBadge* badge() const { return badge_; }
  QWidget* action() const { return action_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void arrange(int width);
  KovaIconBadge* badge_;
  QWidget* leading_;
  QWidget* action_;
  QBoxLayout* arrangement_;
  QSpacerItem* spacer_;
  bool narrow_ = false;
};

// The rectangle the accent ring covers around a view of `bounds`: w + 1
// outside each edge, w being 4 when emphasized and 3 otherwise.
QRectF kovaAccentRingRect(const QRectF& bounds, bool emphasized);

// kovaAccentRing(_:emphasized:cornerRadius:): a ring just outside `target`,
// drawn by a sibling that follows the target; it changes nothing about the
// target's own look or size.
class KovaAccentRing : public QWidget {
  Q_OBJECT
 public:
  KovaAccentRing(QWidget* target, bool shown, bool emphasized, double cornerRadius);

  void setShown(bool shown);
  bool isShown() const { return shown_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void follow();
  QWidget* target_;
  bool shown_;
  bool emphasized_;
  double cornerRadius_;
};

}  // namespace kova_design
