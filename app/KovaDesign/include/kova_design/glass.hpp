// Glass surfaces: the translucent material behind floating controls (or a
// solid surface when transparency is unwanted), the capsule bar of controls
// on it, and the stored place of the floating keyboard button.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

#include <optional>

#include "kova_design/tokens.hpp"

class QBoxLayout;

namespace kova_design {

// How a glass surface is drawn: solid when reduce transparency or
// kovaSolidGlass is on; the system glass where the platform has it (this one
// has none); otherwise the translucent material.
enum class GlassLook { solid, systemGlass, material };
GlassLook glassLook(const KovaEnvironment& environment, bool systemGlassAvailable = false);

struct GlassStyle {
  QColor fill;
  double borderWidth;     // of kovaStroke, inside the edge; 0 for none
  double shadowOpacity;   // black, radius 12, 4 down
};
GlassStyle glassStyle(GlassLook look, Appearance appearance);

// A surface behind its children in a rounded rectangle of `cornerRadius`
// (or a capsule); it adds no padding and keeps its content's size.
class KovaGlass : public QWidget {
  Q_OBJECT
 public:
  enum class Shape { roundedRect, capsule };

  explicit KovaGlass(double cornerRadius, QWidget* parent = nullptr);  // kovaGlass(cornerRadius:)
  KovaGlass(Shape shape, QWidget* parent = nullptr);                    // kovaGlass(in:)

  GlassLook look() const { return glassLook(environment(this)); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void applyShadow();
  Shape shape_;
  double radius_;
};

// A capsule bar of controls on glass, in a row or a column.
class KovaGlassBar : public KovaGlass {
  Q_OBJECT
 public:
  KovaGlassBar(Qt::Orientation axis, double spacing, QWidget* parent = nullptr);

  void addControl(QWidget* control);
  // A thin rule between groups of controls, `length` long across the bar.
  void addDivider(double length);

 private:
  Qt::Orientation axis_;
  QBoxLayout* controls_;
};

// Where the round floating keyboard button sits: at the left or right edge
// of a content area, `height` along the free vertical range (0 top, 1 bottom).
struct KeyboardButtonPlacement {
  enum class Side { left, right };

  static constexpr double buttonSize = 48;
  static constexpr double edgeInset = 12;
  static constexpr double topInset = 64;
  static constexpr double bottomInset = 72;

  Side side = Side::right;
  double height = 0;

  KeyboardButtonPlacement() = default;
  // Stores the height clamped to 0...1; assigning `height` later does not clamp.
  KeyboardButtonPlacement(Side side, double height);
  // The placement whose button lies nearest `point` in `area`.
  static KeyboardButtonPlacement nearest(QPointF point, const QRectF& area);

  // The y values the button's centre may take: [lower, upper].
  static std::pair<double, double> verticalRange(const QRectF& area);
  QPointF center(const QRectF& area) const;

  // {"side":"left"|"right","height":<number>}; reading needs both keys, any
  // other side fails, the height is read back as stored.
  QByteArray toJson() const;
  static std::optional<KeyboardButtonPlacement> fromJson(const QByteArray& json);

  friend bool operator==(const KeyboardButtonPlacement&, const KeyboardButtonPlacement&) = default;
};

}  // namespace kova_design
