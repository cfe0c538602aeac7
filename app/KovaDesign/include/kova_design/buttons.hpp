// The three button looks: primary (filled with the accent), secondary (quiet
// fill with a hairline border) and bar (a round icon-only button for floating
// bars). The owner keeps the title, action, role, enabled state and control
// size; the look reads those and nothing else, and adds no shortcut or tool
// tip of its own. Where the platform would draw its keyboard focus ring the
// look draws one itself, visible on every fill.
#pragma once

#include <QtWidgets/QAbstractButton>

#include "kova_design/tokens.hpp"

class QPainter;
class QVariantAnimation;

namespace kova_design {

enum class ButtonRole { none, cancel, destructive };
enum class ControlSize { mini, small, regular, large, extraLarge };

// Label colour, fill and border of a primary or secondary button.
struct KovaButtonLook {
  ColorToken label;
  ColorToken fill;
  bool border;
};
KovaButtonLook kovaButtonLook(bool prominent, bool destructive, bool enabled);
// Vertical padding and minimum height: only the large size enlarges.
double kovaButtonVerticalPadding(ControlSize size);
double kovaButtonMinimumHeight(ControlSize size);
// The label's lines in `width`: wrapped at words, at most two, the second
// cut with an ellipsis when more would follow.
QStringList kovaButtonLabelLines(const QString& text, const QFont& font, int width);

// The keyboard's focus ring of a control whose face is `bounds` with corners
// of `radius`: a 2-point line in the tint just inside the bounds, so that no
// neighbour covers it. On a coloured fill a tint ring would vanish into the
// fill (the accent is the tint): there `onFill` is the label's colour, and
// the ring is drawn in it a little further in.
void drawFocusRing(QPainter& painter, const QWidget* widget, const QRectF& bounds, double radius,
                   const QColor& onFill = QColor());

class KovaButton : public QAbstractButton {
  Q_OBJECT
 public:
  enum class Style { primary, secondary, bar };

  KovaButton(const QString& title, Style style, QWidget* parent = nullptr);
  // A bar button: its title is only its accessible name; `symbol` is drawn.
  KovaButton(const QString& title, const QString& symbol, QWidget* parent = nullptr);
  ~KovaButton() override;

  Style style() const { return style_; }
  // A label of title and icon: `symbol` drawn before the title, in the
  // label's colour (the bar button's symbol is its whole face).
  void setSymbol(const QString& symbol);
  const QString& symbol() const { return symbol_; }
  void setRole(ButtonRole role);
  ButtonRole role() const { return role_; }
  bool isDestructive() const { return role_ == ButtonRole::destructive; }
  void setFullWidth(bool fullWidth);
  void setControlSize(ControlSize size);
  ControlSize controlSize() const { return size_; }

  bool hovering() const { return hovering_; }
  // 0 at rest, 1 fully pressed (the spring may overshoot a little).
  double pressAmount() const { return pressAmount_; }
  double scale() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  void animatePress(bool down);
  void animateHover(bool on);
  void paintBody(QPainter& painter);
  void paintBar(QPainter& painter);

  Style style_;
  QString symbol_;
  ButtonRole role_ = ButtonRole::none;
  ControlSize size_ = ControlSize::regular;
  bool fullWidth_ = false;
  bool hovering_ = false;
  double pressAmount_ = 0;
  double hoverAmount_ = 0;
  QVariantAnimation* pressAnimation_;
  QVariantAnimation* hoverAnimation_;
};

}  // namespace kova_design
